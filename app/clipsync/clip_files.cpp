// The file list of a received clip and the names its files get: pure
// functions over what the sender wrote, apart from the receiving steps so
// that the fuzz targets drive them without the rest of the device.
#include <set>
#include <string>

#include "app/clipsync/incoming_clip.h"
#include "app/storage/file_name.h"

namespace qf::app::clipsync {

std::string sanitize_file_name(std::string_view name) {
  const auto cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  return storage::clean_file_name(name, storage::FileNameRule{
                                            .keep = storage::NameChars::kAllButReserved,
                                            .max_chars = kMaxReceivedNameChars,
                                            .max_bytes = kMaxReceivedNameBytes,
                                            .trim_ends = true,
                                        });
}

std::vector<std::string> unique_file_names(const std::vector<msg::ClipFile>& files) {
  std::vector<std::string> names;
  std::set<std::string> taken;
  names.reserve(files.size());
  for (const auto& file : files) {
    const std::string safe = sanitize_file_name(file.name);
    std::string name = safe;
    for (std::size_t n = 2; taken.count(name) != 0; ++n) name = std::to_string(n) + " " + safe;
    taken.insert(name);
    names.push_back(std::move(name));
  }
  return names;
}

bool file_list_fits(const std::vector<msg::ClipFile>& files, std::uint64_t payload_size) {
  if (files.empty() || files.size() > kMaxReceivedFiles) return false;
  std::uint64_t total = 0;
  for (const auto& file : files) {
    if (__builtin_add_overflow(total, file.size, &total)) return false;
  }
  return total <= kMaxReceivedFileBytes && total == payload_size;
}

}  // namespace qf::app::clipsync
