// libFuzzer target for the clipboard history file ("history.json").
// Properties beyond "no crash, no sanitizer report": a refusal is an error
// value with a text; an accepted list is written (in the file's pretty form
// and compact) as text that reads back as the same list.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/clipsync/history.h"
#include "fuzz/fuzz_support.h"

using qf::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto& codec = qf::app::clipsync::history_list_codec();
  auto entries = codec.parse(text);
  if (!entries) {
    check(!entries.error().display().empty(), "a refusal has a text");
    return 0;
  }
  for (const std::string& out : {qf::app::clipsync::serialize_history(*entries), codec.to_compact(*entries)}) {
    auto back = codec.parse(out);
    check(back.has_value() && *back == *entries, "the written list reads back as the same list");
  }
  return 0;
}
