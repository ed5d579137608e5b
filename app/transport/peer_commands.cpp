/*
 * Runs add_peer on the "address" argument and replies with the peer as JSON, or with its error
 * text as a command error.
 */
#include "app/transport/peer_commands.h"

#include "app/lib/app_setup.h"
#include "app/transport/transport.h"

namespace qf::app::transport {

asio::awaitable<commands::CommandOutcome> add_peer_command(commands::CommandEnv& env, commands::Args args) {
  auto peer = co_await add_peer(env.app->net(), args.text("address"));
  if (!peer) co_return commands::command_error(std::move(peer.error()));
  co_return commands::reply_json(serialize_peer(*peer));
}

}  // namespace qf::app::transport
