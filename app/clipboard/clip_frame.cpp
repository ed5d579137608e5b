#include "app/clipboard/clip_frame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

#include "core/crypto/sha256.h"
#include "core/protocol/grow_buffer.h"
#include "app/platform/fd.h"

namespace qf::app::clipboard {
namespace {

// How much of a file one read takes: large enough for few system calls,
// small enough that the checksum of the piece finds it in the cache.
constexpr std::size_t kReadPiece = 1u << 20;

// Appends the whole file, reading at most `budget` bytes, and feeds each
// piece to `hasher` as it lands, so the payload's checksum costs no second
// pass over it; false when it cannot be opened or read, is not a regular
// file, or holds more than the budget. Opened without blocking, so a path
// swapped for a pipe after it was examined cannot stall the thread.
bool append_file(const std::filesystem::path& path, std::uint64_t budget, proto::GrowBuffer& out,
                 std::uint64_t& read_bytes, crypto::Sha256& hasher) {
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  read_bytes = 0;
  for (;;) {
    // Read straight into the payload's memory, which nothing cleared first
    // (it was reserved for the sizes the files had when examined, so the
    // read that finds the end moves nothing); one byte past the budget
    // tells a file that holds too much.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, budget - read_bytes + 1));
    std::span<std::uint8_t> room = out.room(want, out.size() + want);
    ssize_t n = ::read(fd.get(), room.data(), room.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    read_bytes += static_cast<std::uint64_t>(n);
    if (read_bytes > budget) return false;
    hasher.update(crypto::ByteView(room.data(), static_cast<std::size_t>(n)));
    out.commit(static_cast<std::size_t>(n));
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
  // One byte more: the read that finds the end of the last file.
  proto::GrowBuffer payload;
  payload.reserve(static_cast<std::size_t>(total + 1));
  crypto::Sha256 hasher;
  std::uint64_t used = 0;
  for (std::size_t i = 0; i < files.paths.size(); ++i) {
    std::uint64_t n = 0;
    // A file that grew since it was examined may not push the whole set
    // past the limit: the payload is held in memory and sent to everyone.
    if (!append_file(files.paths[i], kMaxClipFilesBytes - used, payload, n, hasher)) return {};
    clip.meta.files[i].size = n;
    used += n;
  }
  clip.payload = proto::Payload(std::move(payload));
  clip.meta.kind = msg::ClipKind::kFiles;
  clip.meta.sha256 = hasher.finish_hex();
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
    clip.payload = Bytes(t->text.begin(), t->text.end());
    built.clip = std::move(clip);
  } else if (const auto* i = std::get_if<ClipPicture>(&content)) {
    clip.meta.kind = msg::ClipKind::kImage;
    clip.payload = i->bytes;
    clip.meta.width = i->width;
    clip.meta.height = i->height;
    built.clip = std::move(clip);
  } else {
    // Checksummed while the files are read.
    return build_files(std::get<ClipFileList>(content), std::move(clip));
  }
  built.clip->meta.sha256 = crypto::sha256_hex(crypto::ByteView(built.clip->payload));
  return built;
}

}  // namespace qf::app::clipboard
