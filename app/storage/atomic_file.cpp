#include "app/storage/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/log/log.h"

namespace qf::app::storage {
namespace {

Error io_error(std::string_view step, const std::filesystem::path& path, int code) {
  return Error::io(std::string(step) + " " + path.string() + ": " + os_error_text(code));
}

// Closes the descriptor on every path out of write_file_atomic.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result: on some file systems a deferred write
  // error only shows here.
  int close_now() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

int write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

int flush_file(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

void flush_folder(const std::filesystem::path& folder) {
  std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  if (int code = flush_file(dfd); code != 0) {
    qf::log::get("storage").warn("cannot flush folder {}: {}", dir.string(), os_error_text(code));
  }
  ::close(dfd);
}

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp.replace_extension("json.tmp");
  return tmp;
}

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes, Flush flush) {
  const std::filesystem::path tmp = temp_path_for(target);

  int raw;
  do {
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return io_error("cannot create", tmp, errno);
  FdGuard fd(raw);

  // A leftover temporary file keeps its old mode through O_TRUNC; the content
  // about to be written holds secrets, so narrow it before the first byte.
  if (::fchmod(fd.get(), 0600) != 0) return io_error("cannot restrict", tmp, errno);

  if (int code = write_all(fd.get(), bytes); code != 0) return io_error("cannot write", tmp, code);
  // Without this flush a power cut after the rename can leave an empty target
  // on file systems that order metadata before data.
  if (flush == Flush::kToDisk) {
    if (int code = flush_file(fd.get()); code != 0) return io_error("cannot flush", tmp, code);
  }
  if (fd.close_now() != 0 && errno != EINTR) return io_error("cannot close", tmp, errno);

  if (::rename(tmp.c_str(), target.c_str()) != 0) return io_error("cannot replace", target, errno);
  if (flush == Flush::kUntilRestart) return {};

  // The new content is in place; flushing the folder makes the rename itself
  // durable. A failure here loses nothing that a later save cannot repair.
  flush_folder(target.parent_path());
  return {};
}

Result<platform::Fd, int> open_private_file(const std::filesystem::path& path, PrivateFileOptions options) {
  // Never more than the owner's rights, whatever the caller asks.
  const mode_t mode = static_cast<mode_t>(options.mode & 0700);
  const int how = options.exclusive ? O_EXCL : O_TRUNC;
  int raw;
  do {
    raw = ::open(path.c_str(), O_WRONLY | O_CREAT | how | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return Unexpected<int>{errno};
  platform::Fd fd(raw);
  // O_TRUNC keeps the mode of an existing file, and the umask may narrow a
  // new one's.
  if (::fchmod(fd.get(), mode) != 0) return Unexpected<int>{errno};
  return fd;
}

Result<void, int> write_private_file(const std::filesystem::path& path, std::string_view bytes,
                                     PrivateFileOptions options) {
  auto opened = open_private_file(path, options);
  if (!opened) return Unexpected<int>{opened.error()};
  FdGuard fd(opened->release());
  if (int code = write_all(fd.get(), bytes); code != 0) return Unexpected<int>{code};
  if (fd.close_now() != 0 && errno != EINTR) return Unexpected<int>{errno};
  return {};
}

Result<void, int> move_to_new_name(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return Unexpected<int>{errno};
  // A file system that cannot rename without replacing: link() never
  // replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return Unexpected<int>{errno};
  ::unlink(from.c_str());
  return {};
}

Result<void> write_json_text_atomic(const std::filesystem::path& target, std::string_view json_text) {
  auto& log = qf::log::get("storage");
  if (!json::is_valid_utf8(json_text)) {
    log.warn("cannot serialize {}: {}", target.string(), "text is not valid UTF-8");
    return Error::invalid_argument("cannot serialize " + target.string() + ": text is not valid UTF-8");
  }
  auto written = write_file_atomic(target, json_text);
  if (!written) log.warn("cannot save {}: {}", target.string(), written.error().detail());
  return written;
}

Result<void> write_json_atomic(const std::filesystem::path& target, const json::Value& doc) {
  return write_json_text_atomic(target, json::to_pretty(doc));
}

}  // namespace qf::app::storage
