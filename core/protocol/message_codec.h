// Reading and writing a Message as the JSON section of a frame.
//
// Writing is byte-exact: compact, "type" first, fields in declaration order,
// absent optionals as null except the three record fields that are left out
// (DeviceInfo.dh when empty, ClipMeta.files when empty, ChatMeta.react_to when
// none). Text that is not valid UTF-8 is written with U+FFFD in place of each
// bad sequence, so no peer refuses the frame for it.
//
// Reading runs two passes: the first reads the whole text as JSON, finds the
// tag anywhere among the keys (or first in an array) and keeps every other
// entry; the second builds the variant's fields from what was kept. Faults of
// the first pass (and "trailing characters") carry a position; field faults do
// not. Error texts reach peers inside "bad header: {}" and are fixed to the
// letter.
//
// Every function here is pure: no shared state, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/protocol/message.h"
#include "core/result.h"

namespace qf::msg {

// A decoding failure: the fixed text and, for faults found while the JSON text
// itself was read, where (line counts line feeds from 1; column counts bytes).
struct DecodeError {
  std::string message;
  bool has_position = false;
  std::size_t line = 0;
  std::size_t column = 0;

  // The message, followed by " at line L column C" when there is a position.
  std::string text() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// Decodes one JSON section into a Message.
Result<Message, DecodeError> deserialize_message(std::string_view json);

// Appends the encoding of `message` to `out`. Never fails for any Message; the
// result mirrors the writer interface the frame code expects.
Result<void> serialize_message(const Message& message, std::string& out);

// Entries of an object being written into `out`; `first` is true until the
// object has its first entry. These let other writers (the interface's state
// reply) produce a device and a port exactly as peers see them.
Result<void> serialize_message_tag(std::string& out, bool& first, std::string_view tag);
Result<void> serialize_port_field(std::string& out, bool& first, std::uint16_t port);
Result<void> serialize_device_info(std::string& out, bool& first, std::string_view key,
                                   const DeviceInfo& device);

// The variant index of a decoded tag: exact bytes, case-sensitive.
std::optional<std::size_t> match_message_tag(std::string_view tag);

// Appends `text` as a JSON string: quote, backslash and controls escaped
// (\b \t \n \f \r, else \u00xx in lower case), everything else raw, and each
// invalid UTF-8 sequence replaced by U+FFFD.
void append_json_string(std::string& out, std::string_view text);

}  // namespace qf::msg
