// libFuzzer target for the message codec (the JSON section of a frame).
// Properties beyond "no crash, no sanitizer report":
//  - a refusal is an error value with a display text;
//  - an accepted message is written by serialize_message as text that reads
//    back as the same message, and writing that again gives the same bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/protocol/message_codec.h"
#include "fuzz/fuzz_support.h"

using qf::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = qf::msg::deserialize_message(text);
  if (!message) {
    check(!message.error().display().empty(), "a refusal has a display text");
    return 0;
  }
  std::string out;
  check(qf::msg::serialize_message(*message, out).has_value(), "an accepted message is written");
  auto back = qf::msg::deserialize_message(out);
  check(back.has_value() && *back == *message, "the written text reads back as the same message");
  std::string again;
  check(qf::msg::serialize_message(*back, again).has_value() && again == out, "writing is stable");
  return 0;
}
