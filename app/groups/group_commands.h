// Making a group, changing a group's own settings and leaving a group: the
// constructor new_group, the interface commands create_group, rename_group,
// leave_group, set_group_clipboard and set_group_agents, and the leave
// notices sent to the members of a group this device leaves.
//
// The commands are short and synchronous: they change the configuration
// under its lock, save it once the lock is released, emit "state-changed"
// and answer at once. The
// only network work, the leave notices, runs in detached tasks.
//
// Thread safety: any thread. The configuration lock is held only around the
// search and the change (the file is written after it is released), never
// while events are emitted or other modules run; the chat's removal takes
// only the chat module's own lock.
//
// Errors: none of the commands has an error answer of its own (an unknown
// group id still saves and emits). A leave notice that cannot be delivered
// is dropped silently.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/commands/commands.h"
#include "app/groups/groups.h"
#include "app/runtime/runtime.h"
#include "app/storage/records.h"
#include "core/protocol/frame.h"
#include "core/text/unicode.h"

namespace qf::app::groups {

// A group name keeps at most this many characters; an empty one gets the
// default.
inline constexpr std::size_t kMaxGroupNameChars = text::kMaxLabelChars;
inline constexpr std::string_view kDefaultGroupName = "Мои устройства";

// The name trimmed of Unicode white space at both ends and cut to its first
// 40 characters; empty when nothing is left.
std::string clean_group_name(std::string_view name);

// A new group (random UUID v4 id, random 32-byte key in standard Base64,
// clipboard and agents on, no members, created now, the name cleaned or
// "Мои устройства"), appended to the configuration and saved; then
// "state-changed". Always succeeds.
storage::Group new_group(AppHandle app, std::string_view name);

// The reply frame ack {ok: false, error: text} with an empty payload.
proto::Frame error_ack(std::string_view text);

// Sends one leave notice to one target and drops the outcome.
asio::awaitable<void> leave_send_task(AppHandle app, SendTarget target, msg::Message message);

// Leaves the group: a contact chat goes to the accounts module; a direct
// group is only hidden; any other group is removed with its chat, and each
// of its member devices is sent a leave notice sealed with its key.
void leave_group(AppHandle app, std::string_view group_id);

// Sets the flag of the first group with this id (nothing when none has it),
// saves in any case, emits "state-changed".
void set_group_clipboard(AppHandle app, std::string_view group_id, bool enabled);
void set_group_agents(AppHandle app, std::string_view group_id, bool enabled);

// Renames the first group with this id to the cleaned name, saves and emits;
// a name that cleans to nothing changes, saves and emits nothing.
void rename_group(AppHandle app, std::string_view group_id, std::string_view name);

// create_group {name} -> the new group's id; rename_group {groupId, name},
// leave_group {groupId}, set_group_clipboard / set_group_agents
// {groupId, enabled} -> null; open_direct {deviceId} -> the id of the
// personal chat with that device (made, or shown again when hidden), or the
// error text of open_direct_group.
commands::CommandOutcome create_group_command(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome rename_group_command(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome leave_group_command(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome set_group_clipboard_command(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome set_group_agents_command(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome open_direct_command(commands::CommandEnv& env, const commands::Args& args);

}  // namespace qf::app::groups
