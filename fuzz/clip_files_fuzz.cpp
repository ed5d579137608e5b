// libFuzzer target for the file list of a received clip: its meta record as
// a sender writes it, the sum of the file sizes against the payload, and the
// names the files get in the clip's folder. The input is the meta record's
// JSON. Properties beyond "no crash, no sanitizer report":
//  - an accepted record is written as text that reads back the same;
//  - file_list_fits accepts exactly 1 to 20 files whose sizes add up, without
//    wrapping, to the payload size and to at most the byte limit;
//  - every name made for the folder is a plain file name: not empty, not "."
//    or "..", no "/" or "\", no control character, valid UTF-8, within the
//    byte limit (plus its "N " prefix), and no two are the same.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "app/clipsync/incoming_clip.h"
#include "core/json/json.h"
#include "core/protocol/records_codec.h"
#include "fuzz/fuzz_support.h"

using qf::fuzz::check;
namespace clipsync = qf::app::clipsync;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto& record = qf::msg::clip_meta_record();
  auto meta = record.parse(text);
  if (!meta) return 0;
  auto back = record.parse(record.to_compact(*meta));
  check(back.has_value() && *back == *meta, "the written record reads back the same");

  const auto& files = meta->files;
  unsigned __int128 sum = 0;
  for (const auto& f : files) sum += f.size;
  const bool sane = !files.empty() && files.size() <= clipsync::kMaxReceivedFiles &&
                    sum <= clipsync::kMaxReceivedFileBytes;
  const auto payload = static_cast<std::uint64_t>(sum);
  check(clipsync::file_list_fits(files, payload) == sane, "the list fits exactly when its sum is the payload");
  check(!clipsync::file_list_fits(files, payload + 1), "a payload of another size never fits");
  if (!sane || files.empty()) return 0;

  auto names = clipsync::unique_file_names(files);
  check(names.size() == files.size(), "one name a file");
  std::set<std::string> seen;
  for (const std::string& name : names) {
    check(!name.empty() && name != "." && name != "..", "a name is a file name");
    check(name.find_first_of("/\\") == std::string::npos, "a name has no folder separator");
    for (unsigned char c : name) check(c >= 0x20 && c != 0x7f, "a name has no control character");
    check(qf::json::is_valid_utf8(name), "a name is valid UTF-8");
    check(name.size() <= clipsync::kMaxReceivedNameBytes + 4, "a name is within the byte limit");
    check(seen.insert(name).second, "no two names are the same");
  }
  return 0;
}
