// The interface commands of invitations, joins and nearby pairing: the
// bodies the command table plugs in (see app/invitations/invitations.h for
// what they do). Each answers the error text of the operation unchanged.
#pragma once

#include <asio/awaitable.hpp>

#include "app/commands/commands.h"

namespace qf::app::invitations {

// "groupId": the interface view of the new invitation.
commands::CommandOutcome invite_to_group_command(commands::CommandEnv& env, const commands::Args& args);
// Closes the open invitation (if any) and emits "state-changed"; null.
commands::CommandOutcome cancel_invite_command(commands::CommandEnv& env, const commands::Args& args);
// "code": the joined group's name.
asio::awaitable<commands::CommandOutcome> join_group_command(commands::CommandEnv& env, commands::Args args);
// "deviceId": the asked device's name.
asio::awaitable<commands::CommandOutcome> nearby_ask_command(commands::CommandEnv& env, commands::Args args);
// "deviceId", "accept": the joined group's name, or null on refusal.
asio::awaitable<commands::CommandOutcome> nearby_answer_command(commands::CommandEnv& env, commands::Args args);

}  // namespace qf::app::invitations
