#include "app/clipboard/clip_frame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "core/crypto/sha256.h"
#include "app/platform/fd.h"

namespace qf::clipboard {
namespace {

// Appends the whole file, reading at most `budget` bytes; false when it
// cannot be opened or read, is not a regular file, or holds more than the
// budget. Opened without blocking, so a path swapped for a pipe after it was
// examined cannot stall the thread.
bool append_file(const std::filesystem::path& path, std::uint64_t budget, Bytes& out, std::uint64_t& read_bytes) {
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  read_bytes = 0;
  std::uint8_t buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    read_bytes += static_cast<std::uint64_t>(n);
    if (read_bytes > budget) return false;
    out.insert(out.end(), buf, buf + n);
  }
}

std::string file_name_of(const std::filesystem::path& path) {
  auto name = path.filename();
  if (name.empty()) return "file";
  return display_path(name);
}

ClipBuild build_files(const ClipFileList& files, OutgoingClip clip) {
  if (files.paths.size() > kMaxClipFiles) {
    return {std::nullopt, fmt::format("Скопировано больше {} файлов — через буфер не отправлено. Отправьте их в чат "
                                      "группы.",
                                      kMaxClipFiles)};
  }
  std::uint64_t total = 0;
  for (const auto& p : files.paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return {};
    if (S_ISDIR(st.st_mode)) {
      return {std::nullopt, fmt::format("«{}» — папка; через буфер пока передаются только файлы. Отправьте её "
                                        "содержимое в чат.",
                                        file_name_of(p))};
    }
    clip.meta.files.push_back({file_name_of(p), static_cast<std::uint64_t>(st.st_size)});
    total += static_cast<std::uint64_t>(st.st_size);
  }
  if (total > kMaxClipFilesBytes) {
    return {std::nullopt, fmt::format("Файлы больше {} МБ ({:.1f} МБ) — через буфер не отправлены. Перетащите их в "
                                      "чат группы.",
                                      kMaxClipFilesBytes / 1'048'576, static_cast<double>(total) / 1'048'576.0)};
  }
  clip.payload.reserve(total);
  std::uint64_t used = 0;
  for (std::size_t i = 0; i < files.paths.size(); ++i) {
    std::uint64_t n = 0;
    // A file that grew since it was examined may not push the whole set
    // past the limit: the payload is held in memory and sent to everyone.
    if (!append_file(files.paths[i], kMaxClipFilesBytes - used, clip.payload, n)) return {};
    clip.meta.files[i].size = n;
    used += n;
  }
  clip.meta.kind = msg::ClipKind::kFiles;
  return {std::move(clip), {}};
}

}  // namespace

ClipBuild build_outgoing_clip(const ClipContent& content, std::string entry_id, UnixMillis now) {
  OutgoingClip clip;
  clip.meta.id = std::move(entry_id);
  clip.meta.created_at = now;
  ClipBuild built;
  if (const auto* t = std::get_if<ClipText>(&content)) {
    clip.meta.kind = msg::ClipKind::kText;
    clip.payload.assign(t->text.begin(), t->text.end());
    built.clip = std::move(clip);
  } else if (const auto* i = std::get_if<ClipPicture>(&content)) {
    clip.meta.kind = msg::ClipKind::kImage;
    clip.payload = i->bytes;
    clip.meta.width = i->width;
    clip.meta.height = i->height;
    built.clip = std::move(clip);
  } else {
    built = build_files(std::get<ClipFileList>(content), std::move(clip));
  }
  if (built.clip) built.clip->meta.sha256 = crypto::sha256_hex(crypto::ByteView(built.clip->payload));
  return built;
}

}  // namespace qf::clipboard
