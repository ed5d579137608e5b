#include "app/device/peer_commands.h"

#include "app/transport/transport.h"

namespace qf::app {

asio::awaitable<commands::CommandOutcome> add_peer_command(commands::CommandEnv& env, commands::Args args) {
  auto peer = co_await transport::add_peer(env.app->net, args.text("address"));
  if (!peer) co_return commands::command_error(std::move(peer.error()));
  co_return commands::reply_json(serialize_peer(*peer));
}

}  // namespace qf::app
