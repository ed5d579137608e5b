/*
 * Adapts commands to the calls module: named arguments go in, and what comes back is wrapped as an
 * error, null, text or JSON outcome.
 */
#include <utility>

#include "app/calls/call_commands.h"
#include "app/calls/calls.h"
#include "core/json/json.h"

namespace qf::app::calls {

asio::awaitable<commands::CommandOutcome> call_signal_command(commands::CommandEnv& env, commands::Args args) {
  auto sent = co_await calls::call_signal(*env.app, args.text("group"), args.text("to"), args.text("callId"),
                                          args.text("kind"), args.text("data"));
  if (!sent) co_return commands::command_error(std::move(sent.error()));
  co_return commands::reply_null();
}

asio::awaitable<commands::CommandOutcome> call_ice_servers_command(commands::CommandEnv& env, commands::Args) {
  // No error branch is needed: call_ice_servers turns a failure into an empty list.
  co_return commands::reply_json(co_await calls::call_ice_servers(*env.app));
}

commands::CommandOutcome call_audio_command(commands::CommandEnv&, const commands::Args&) { return commands::reply_text(""); }

commands::CommandOutcome call_diag_command(commands::CommandEnv& env, const commands::Args& args) {
  append_call_diag(env.app->state, args.text("line"));
  return commands::reply_null();
}

commands::CommandOutcome take_pending_ring_command(commands::CommandEnv& env, const commands::Args&) {
  // Taking empties the slot, so a ring is handed out once: a repeated call replies null until
  // another ring arrives, as does one made pending_ring_life or more after the ring came in.
  auto ring = calls::take_pending_ring(env.app->state, env.app->options.timings.pending_ring_life);
  if (!ring) return commands::reply_null();
  return commands::reply_json(serialize_call_signal_event(*ring));
}

}  // namespace qf::app::calls
