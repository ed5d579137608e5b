// libFuzzer target for the invitation record a joining device opens (after
// its seal): the group and the inviting device. Properties beyond "no crash,
// no sanitizer report": a refusal is an error value with a text; an accepted
// record is written as text that reads back as the same record, and writing
// that again gives the same bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/invitations/invitations.h"
#include "fuzz/fuzz_support.h"

using qf::fuzz::check;
namespace inv = qf::app::invitations;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = inv::deserialize_invitation(text);
  if (!record) {
    check(!record.error().empty(), "a refusal has a text");
    return 0;
  }
  const std::string out = inv::serialize_invitation(*record);
  auto back = inv::deserialize_invitation(out);
  check(back.has_value() && *back == *record, "the written record reads back as the same record");
  check(inv::serialize_invitation(*back) == out, "writing is stable");
  return 0;
}
