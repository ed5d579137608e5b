// How the records carried in messages map to JSON: one description per
// record, driving the writer, the object and array readers and every fault
// text. Shared by the message codec and by anyone who stores these records in
// the same form (e.g. chat items).
//
// Texts are written as valid UTF-8 whatever the bytes held (a bad sequence
// becomes U+FFFD), so a text from a file or host name never makes a strict
// peer refuse the frame.
//
// The descriptions are built on first use and immutable; any thread may use
// them.
#pragma once

#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/protocol/records.h"

namespace qf::msg {

// A text field: reads a JSON string ("invalid type: …, expected a string"),
// writes it with invalid UTF-8 repaired.
json::Codec<std::string> text_codec();
json::Codec<std::optional<std::string>> optional_text_codec();
json::Codec<std::vector<std::string>> text_list_codec();

const json::Record<DeviceInfo>& device_info_record();
const json::Record<ClipFile>& clip_file_record();
const json::Record<ClipMeta>& clip_meta_record();
const json::Record<AgentMeta>& agent_meta_record();
const json::Record<ChatMeta>& chat_meta_record();
// A list of chat items, grown element by element as they are read, so that
// a short hostile header cannot make room for a great many items at once.
json::Codec<std::vector<ChatMeta>> chat_meta_list_codec();

}  // namespace qf::msg
