// libFuzzer target for the settings document ("config.json"), a file a
// damaged disk or another program may have changed. Properties beyond "no
// crash, no sanitizer report": a refusal is an error value with a text; an
// accepted document is written as text that reads back as the same settings,
// and writing that again gives the same bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/storage/config.h"
#include "fuzz/fuzz_support.h"

using qf::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = qf::app::storage::deserialize_config(text);
  if (!config) {
    check(!config.error().detail().empty(), "a refusal has a text");
    return 0;
  }
  const std::string out = qf::app::storage::serialize_config(*config);
  auto back = qf::app::storage::deserialize_config(out);
  check(back.has_value() && *back == *config, "the written document reads back as the same settings");
  check(qf::app::storage::serialize_config(*back) == out, "writing is stable");
  return 0;
}
