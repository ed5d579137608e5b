#include "app/device/peer_commands.h"

#include <optional>
#include <string>

#include "app/netcheck/firewall.h"
#include "app/runtime/blocking.h"
#include "app/transport/transport.h"
#include "core/log/log.h"

namespace qf::app {
namespace {

netcheck::FirewallStatus read_status_job() { return netcheck::read_firewall_status(); }

Result<netcheck::FirewallStatus> fix_job() { return netcheck::fix_firewall(); }

}  // namespace

asio::awaitable<commands::CommandOutcome> add_peer_command(commands::CommandEnv& env, commands::Args args) {
  auto peer = co_await transport::add_peer(env.app->net, args.text("address"));
  if (!peer) co_return commands::command_error(std::move(peer.error()));
  co_return commands::reply_json(serialize_peer(*peer));
}

commands::CommandOutcome remove_peer_command(commands::CommandEnv& env, const commands::Args& args) {
  transport::remove_peer(env.app->net, args.text("id"));
  return commands::reply_null();
}

asio::awaitable<commands::CommandOutcome> net_probe_command(commands::CommandEnv& env, commands::Args) {
  auto result = co_await transport::net_probe(env.app->net);
  co_return commands::reply_json(transport::serialize_net_probe(result));
}

asio::awaitable<commands::CommandOutcome> net_check_command(commands::CommandEnv& env, commands::Args) {
  // PowerShell (where there is one) blocks: the job runs on the blocking
  // pool. A job that ended abnormally still gets an answer: the empty
  // status.
  bool failed = false;
  netcheck::FirewallStatus status;
  try {
    status = co_await on_blocking_pool(env.app->runtime, read_status_job);
  } catch (...) {
    failed = true;
  }
  if (failed) {
    log::get("netcheck").warn("firewall status job ended abnormally");
    status = netcheck::empty_firewall_status();
  }
  co_return commands::reply_json(netcheck::serialize_firewall_status(status));
}

asio::awaitable<commands::CommandOutcome> net_fix_command(commands::CommandEnv& env, commands::Args) {
  // A job that ends abnormally throws here; the dispatcher answers with the
  // exception's own text.
  auto fixed = co_await on_blocking_pool(env.app->runtime, fix_job);
  if (!fixed) co_return commands::command_error(fixed.error().detail());
  co_return commands::reply_json(netcheck::serialize_firewall_status(*fixed));
}

}  // namespace qf::app
