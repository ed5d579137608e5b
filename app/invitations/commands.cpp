// The interface commands of invitations, joins and nearby pairing.
#include "app/invitations/invitation_commands.h"

#include "app/invitations/invitations.h"

namespace qf::app::invitations {

using commands::Args;
using commands::CommandEnv;
using commands::CommandOutcome;

// Forwards interface commands to the invitation operations and maps their results: a failed Result
// becomes a command error, a success becomes JSON, text or null. Opening and cancelling finish
// synchronously; the other three are coroutines that take Args by value, while env is a reference,
// read before the operation is awaited.
CommandOutcome invite_to_group_command(CommandEnv& env, const Args& args) {
  auto invite = open_invite(*env.app, args.text("groupId"));
  if (!invite) return commands::command_error(invite.error());
  return commands::reply_json(serialize_invite_code(*invite));
}

CommandOutcome cancel_invite_command(CommandEnv& env, const Args&) {
  AppHandle app = *env.app;
  close_invite(app);
  // close_invite emits nothing, so this command has to announce the change itself.
  emit_state_changed(app.shell);
  return commands::reply_null();
}

asio::awaitable<CommandOutcome> join_group_command(CommandEnv& env, Args args) {
  auto joined = co_await join_by_code(*env.app, args.text("code"));
  if (!joined) co_return commands::command_error(joined.error());
  co_return commands::reply_text(joined->name);
}

asio::awaitable<CommandOutcome> nearby_ask_command(CommandEnv& env, Args args) {
  auto asked = co_await nearby_ask(*env.app, args.text("deviceId"));
  if (!asked) co_return commands::command_error(asked.error());
  co_return commands::reply_text(*asked);
}

asio::awaitable<CommandOutcome> nearby_answer_command(CommandEnv& env, Args args) {
  auto answered = co_await nearby_answer(*env.app, args.text("deviceId"), args.flag("accept"));
  if (!answered) co_return commands::command_error(answered.error());
  // An empty inner optional is a refusal, not an error; test it before the double dereference.
  if (!*answered) co_return commands::reply_null();
  co_return commands::reply_text(**answered);
}

}  // namespace qf::app::invitations
