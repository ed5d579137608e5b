/*
 * Reads regular files under a size limit, either whole into the caller's buffer or piece by piece.
 * Both ways start in open_regular, which opens, checks and measures the file through one
 * descriptor. From there append_file_bytes follows a growing file up to the limit, while
 * FilePieces stops at the size taken at opening. Calls to open and read that a signal interrupts
 * are repeated.
 */
#include "app/storage/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/platform/fd.h"

namespace qf::app::storage {

namespace {

// The regular file at `path` (a link at the last component not followed),
// open for reading, and its size when it holds at most `max_bytes`.
Result<platform::Fd, int> open_regular(const std::filesystem::path& path, std::uint64_t max_bytes,
                                       std::uint64_t& size) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return Unexpected<int>{errno};
  platform::Fd fd(raw);
  struct stat st;
  // Asking the open descriptor, not the path, gives the type and size of the very file that will
  // be read, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return Unexpected<int>{errno};
  if (S_ISDIR(st.st_mode)) return Unexpected<int>{EISDIR};
  if (!S_ISREG(st.st_mode)) return Unexpected<int>{EINVAL};
  size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return Unexpected<int>{EFBIG};
  return fd;
}

}  // namespace

Result<void, int> append_file_bytes(const std::filesystem::path& path, std::uint64_t max_bytes,
                                    std::vector<std::uint8_t>& out) {
  std::uint64_t announced = 0;
  auto opened = open_regular(path, max_bytes, announced);
  if (!opened) return Unexpected<int>{opened.error()};
  const platform::Fd fd = std::move(*opened);

  const std::size_t start = out.size();
  // Shrinking back to start drops what was appended here and keeps the bytes the caller already
  // had.
  auto fail = [&](int code) -> Result<void, int> {
    out.resize(start);
    return Unexpected<int>{code};
  };
  // The size the file system announced fills one exact buffer; whatever
  // follows (a file that grew) is read in small pieces and stops at the limit.
  out.resize(start + static_cast<std::size_t>(announced));
  std::size_t done = 0;
  while (done < announced) {
    const ssize_t n = ::read(fd.get(), out.data() + start + done, static_cast<std::size_t>(announced) - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;  // shrank meanwhile
    done += static_cast<std::size_t>(n);
  }
  out.resize(start + done);
  // A file that ended early still counts as success, with the bytes it gave.
  if (done < announced) return {};
  std::uint8_t more[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), more, sizeof more);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    // done is at most max_bytes here, so the subtraction cannot wrap. With a limit of 100 and 90
    // bytes read, 10 more pass and 11 give EFBIG.
    if (static_cast<std::uint64_t>(n) > max_bytes - done) return fail(EFBIG);
    out.insert(out.end(), more, more + n);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<FilePieces, int> FilePieces::open(const std::filesystem::path& path, std::uint64_t max_bytes) {
  std::uint64_t size = 0;
  auto fd = open_regular(path, max_bytes, size);
  if (!fd) return Unexpected<int>{fd.error()};
  return FilePieces(std::move(*fd), size);
}

Result<std::size_t, int> FilePieces::read(std::span<std::uint8_t> out) {
  // With size_ 100, done_ 90 and a buffer of 64, want is 10. An empty buffer also gives 0, which
  // looks the same as the end.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - done_));
  if (want == 0) return std::size_t{0};
  for (;;) {
    const ssize_t n = ::read(fd_.get(), out.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected<int>{errno};
    // Only the bytes that arrived are counted, so after a short read the next call goes on from
    // there.
    done_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
}

}  // namespace qf::app::storage
