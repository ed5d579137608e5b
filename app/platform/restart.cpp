#include "app/platform/restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/platform/fd.h"

namespace qf::app::platform {
namespace {

// Far more than any launcher hands a program; any beyond are not kept.
constexpr int kMaxStartDescriptors = 256;
// Without process descriptors, the end of a child is looked for this often.
constexpr std::chrono::milliseconds kLeftChildPollTick{20};

struct StartDescriptor {
  int fd;
  dev_t dev;
  ino_t ino;
};

// What this process was started with is process-wide by nature. Written
// once before main, read only afterwards; plain zero-initialised storage,
// since it is written before any constructor runs.
StartDescriptor g_start[kMaxStartDescriptors];
int g_start_count = 0;

// The descriptor number a /proc/self/fd entry names, or -1 ("." and "..").
int descriptor_number(const char* name) {
  if (*name == '\0') return -1;
  long n = 0;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9' || n > INT_MAX / 10) return -1;
    n = n * 10 + (*name - '0');
  }
  return n <= INT_MAX ? static_cast<int>(n) : -1;
}

// Calls each(fd) for every open descriptor but the listing's own. System
// calls only, so that it may run before the C++ runtime has started. False
// when the list cannot be read.
template <typename Each>
bool for_each_open_descriptor(Each each) {
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(dirent64) char buf[4096];
  for (;;) {
    const ssize_t n = ::getdents64(dir, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(dir);
      errno = saved;
      return false;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf + at);
      at += entry->d_reclen;
      const int fd = descriptor_number(entry->d_name);
      if (fd >= 0 && fd != dir) each(fd);
    }
  }
  ::close(dir);
  return true;
}

// The start descriptors that still refer to the file they referred to at
// start, in ascending order. Descriptors on an anonymous inode (an eventfd,
// an epoll set) all look alike; a launcher does not hand those on.
std::vector<int> still_inherited() {
  std::vector<int> kept;
  for (int i = 0; i < g_start_count; ++i) {
    struct stat now {};
    if (::fstat(g_start[i].fd, &now) == 0 && now.st_dev == g_start[i].dev && now.st_ino == g_start[i].ino) {
      kept.push_back(g_start[i].fd);
    }
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

// 0, or the error number when the descriptor cannot be marked (one closed
// meanwhile has nothing to carry over).
int set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && ((flags & FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0)) return 0;
  return errno == EBADF ? 0 : errno;
}

// 0, or the error number of the close_range that failed: ENOSYS or EINVAL
// from a kernel without close_range or without its CLOSE_RANGE_CLOEXEC flag,
// or whatever a system-call filter answers in its place (EPERM from some
// container runtimes).
int mark_by_ranges(const std::vector<int>& kept) {
  unsigned next = 3;
  for (int fd : kept) {
    const auto k = static_cast<unsigned>(fd);
    if (k > next && ::close_range(next, k - 1, CLOSE_RANGE_CLOEXEC) != 0) return errno;
    next = k + 1;
  }
  return ::close_range(next, ~0U, CLOSE_RANGE_CLOEXEC) == 0 ? 0 : errno;
}

Result<void> mark_by_listing(const std::vector<int>& kept) {
  int failed = 0;
  const bool listed = for_each_open_descriptor([&](int fd) {
    if (fd > 2 && !std::binary_search(kept.begin(), kept.end(), fd) && failed == 0) failed = set_close_on_exec(fd);
  });
  if (!listed) return Error::io(std::string("cannot list /proc/self/fd: ") + std::strerror(errno));
  if (failed != 0) return Error::io(std::string("cannot mark a descriptor close-on-exec: ") + std::strerror(failed));
  return {};
}

// The children of this process. After an exec only the thread that made it
// is left, and the children of every thread that ended were handed to it.
std::vector<pid_t> own_children() {
  std::ifstream list("/proc/self/task/" + std::to_string(::getpid()) + "/children");
  std::vector<pid_t> pids;
  for (pid_t pid = 0; list >> pid;) pids.push_back(pid);
  return pids;
}

struct LeftChild {
  pid_t pid;
  Fd ended;  // its process descriptor, readable once it has ended
};

}  // namespace

void note_start_descriptors(int, char**, char**) {
  g_start_count = 0;
  for_each_open_descriptor([](int fd) {
    struct stat st {};
    if (fd <= 2 || g_start_count == kMaxStartDescriptors || ::fstat(fd, &st) != 0) return;
    g_start[g_start_count++] = {fd, st.st_dev, st.st_ino};
  });
}

// Marking rather than closing: other threads of the run that ends (the web
// engine's, the toolkit's) may still hold their descriptors; closing one
// under them could have its number reused while they still write to it, and
// a failed exec must leave the process as it was to report the failure.
// The marks take effect in the exec itself, after every other thread is
// gone. close_range walks the kernel's own table, so no descriptor a library
// opened behind our back escapes it, unlike any list of ours; only one that
// another thread opens without close-on-exec between the marking and the
// exec can, a window of microseconds.
Result<void> mark_run_descriptors_close_on_exec(MarkWay way) {
  const std::vector<int> kept = still_inherited();
  // Marking with close_range only ever fails because the call itself was
  // not done (a kernel without it or its flag, a filter that refuses it),
  // never half-way for one descriptor: the walk then does the same work,
  // and marking again what a first range marked is harmless.
  if (way == MarkWay::kernel_ranges && mark_by_ranges(kept) == 0) return {};
  return mark_by_listing(kept);
}

void reap_children_of_earlier_run(std::chrono::milliseconds limit) {
  const pid_t session = ::getsid(0);
  std::vector<LeftChild> left;
  for (pid_t pid : own_children()) {
    if (::getsid(pid) == session) left.push_back({pid, Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))});
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::erase_if(left, [](const LeftChild& child) {
      int status = 0;
      const pid_t reaped = ::waitpid(child.pid, &status, WNOHANG);
      return reaped == child.pid || (reaped == -1 && errno == ECHILD);
    });
    const auto now = std::chrono::steady_clock::now();
    if (left.empty() || now >= until) return;
    std::vector<pollfd> ends;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    for (const auto& child : left) {
      if (child.ended.open()) {
        ends.push_back({child.ended.get(), POLLIN, 0});
      } else {
        wait = std::min(wait, kLeftChildPollTick);
      }
    }
    ::poll(ends.data(), ends.size(), static_cast<int>(wait.count()));
  }
}

}  // namespace qf::app::platform
