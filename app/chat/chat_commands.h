// The interface's chat commands: posting a text or a file, the chat view,
// reactions and read marks. The bodies only read their arguments and turn
// the chat module's results into replies.
//
// Thread safety: synchronous bodies, run one at a time on the main thread.
//
// Errors: the texts of send_chat_message; send_chat_file also "нет данных
// файла" (the body is not raw bytes) and "нет группы" (no usable
// "x-group-id" header).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/commands/commands.h"

namespace qf::app::chat {

// The value of a raw-body request header: only visible ASCII and tabs
// (anything else counts as absent), "%" with two hex digits decoded, every
// other byte kept, the result read as UTF-8 with bad sequences replaced.
std::optional<std::string> decode_request_header(std::optional<std::string_view> raw_value);

// The decoded header of the call (see decode_request_header).
std::optional<std::string> request_header(const commands::Args& args, std::string_view name);

namespace command_bodies {
// send_chat_text {groupId, text}, react_chat {groupId, id, emoji},
// mark_chat_read {groupId} -> null; send_chat_file (raw body, headers
// "x-group-id", "x-file-name", "x-caption") -> null; get_chat {groupId} ->
// the items with their reactions.
commands::CommandOutcome send_chat_text(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome send_chat_file(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome get_chat(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome react_chat(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome mark_chat_read(commands::CommandEnv& env, const commands::Args& args);
}  // namespace command_bodies

}  // namespace qf::app::chat
