/*
 * Turns clipboard content into a short string that the watcher compares with the last one it kept,
 * so equal content counts as a repeat. Text and pictures are hashed from their bytes in memory.
 * For a file list only paths and file metadata are hashed, so no file is opened, but each call
 * examines the disk again.
 */
#include "app/clipboard/content.h"

#include <sys/stat.h>

#include <string>

#include "core/crypto/sha256.h"
#include "core/text/unicode.h"

namespace qf::app::clipboard {
namespace {

struct FileStamp {
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;
};

// Size and last-write time, links followed; zeros when the path cannot be
// examined.
FileStamp stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  FileStamp s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  // A time before 1970 stays 0, since a negative value cast to unsigned would become huge. 12 s
  // and 345,678,901 ns give 12345.
  if (st.st_mtim.tv_sec >= 0) {
    s.mtime_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                 static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  }
  return s;
}

}  // namespace

std::string display_path(const std::filesystem::path& path) { return text::to_valid_utf8(path.native()); }

std::string clip_content_id(const ClipContent& content) {
  if (const auto* t = std::get_if<ClipText>(&content)) return "t:" + crypto::sha256_hex(t->text);
  if (const auto* i = std::get_if<ClipPicture>(&content)) {
    return "i:" + std::to_string(i->width) + "x" + std::to_string(i->height) + ":" +
           crypto::sha256_hex(crypto::ByteView(i->bytes));
  }
  const auto& files = std::get<ClipFileList>(content);
  crypto::Sha256 h;
  h.update(std::string_view("f:"));
  for (const auto& p : files.paths) {
    const FileStamp s = stamp_of(p);
    h.update(display_path(p));
    h.update("|" + std::to_string(s.size) + "|" + std::to_string(s.mtime_ms) + ";");
  }
  return h.finish_hex();
}

}  // namespace qf::app::clipboard
