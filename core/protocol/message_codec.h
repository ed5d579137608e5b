// Reading and writing a Message as the JSON section of a frame.
//
// Writing is byte-exact: compact, "type" first, fields in declaration order,
// absent optionals as null except three record fields that are left out
// (DeviceInfo.dh when empty, ClipMeta.files when empty, ChatMeta.react_to when
// none); every field with a read default is still written. Text that is not
// valid UTF-8 is written with U+FFFD in place of each bad sequence.
//
// Reading runs two passes. The first reads the whole text as JSON, finds the
// tag anywhere among the keys (or first in an array) and keeps every other
// entry as a BufferedValue; the second builds the variant's fields from what
// was kept. Faults of the first pass and "trailing characters" carry a
// position; field faults do not. The order: syntax anywhere, then the tag,
// then the fields, then trailing characters. The texts reach peers inside
// "bad header: {}" and are fixed to the letter.
//
// Every function here is pure: no shared state, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/protocol/message.h"
#include "core/result.h"

namespace qf::msg {

// One JSON value read in full by the first pass and kept for the second.
using BufferedValue = json::Value;
// The decoder's error; display() is the text peers see.
using DecodeError = json::DecodeError;

// What deserialize_message does with the texts it copies on the way (the
// values it reads whole before it knows the message's kind, and a message
// it gave up on half-way) before it frees them: nothing, or overwrite them
// with zeros, for text nobody has checked yet (wipe_message_texts).
enum class ReadCopies { kFree, kWipe };

// Decodes one JSON section into a Message.
json::Decoded<Message> deserialize_message(std::string_view json, ReadCopies copies = ReadCopies::kFree);

// Appends the encoding of `message` to `out`. No Message makes it fail; the
// result is kept so that the frame encoder's "bad header" path stays in one
// place should the writer ever gain a failure.
Result<void> serialize_message(const Message& message, std::string& out);

// Entries of an object that `w` is writing. They let other writers (the
// interface's state reply: "me" then "port") produce a device and a port
// exactly as peers see them.
void serialize_message_tag(json::Writer& w, std::string_view tag);
void serialize_port_field(json::Writer& w, std::uint16_t port);
void serialize_device_info(json::Writer& w, std::string_view key, const DeviceInfo& device);

// Overwrites every text `message` holds with zeros, lengths kept: for a
// message read from bytes nobody has checked yet (an envelope opened while
// it arrives), before it is let go.
void wipe_message_texts(Message& message);

// The variant index of a decoded tag: whole string, exact bytes.
std::optional<std::size_t> match_message_tag(std::string_view tag);

}  // namespace qf::msg
