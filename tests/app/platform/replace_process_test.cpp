// The program's restart in place: a small child (this test executable, in a
// role picked by its first argument) opens descriptors of every common kind
// without close-on-exec, as a library behind our back would, and replaces
// itself; the new run lists what it holds. Only the standard streams and
// the descriptors the child was started with may be there.
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/platform/fd.h"
#include "app/platform/process.h"
#include "app/platform/restart.h"

// As the program does: what the executable is started with is noted before
// any initialiser runs.
[[gnu::used, gnu::section(".preinit_array")]] static void (*const note_replace_child_start)(int, char**, char**) =
    qf::app::platform::note_start_descriptors;

namespace {

using qf::app::platform::Fd;
using qf::app::platform::MarkWay;
using namespace std::chrono_literals;

constexpr std::string_view kChildRole = "--replace-process-child=";

// The open descriptors, in ascending order, as "0 1 2 …", leaving out the
// one the listing itself reads through (whatever its number).
std::string open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return "(no listing)";
  std::set<int> fds;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
  }
  fds.erase(::dirfd(dir));
  ::closedir(dir);
  std::string text;
  for (int fd : fds) text += (text.empty() ? "" : " ") + std::to_string(fd);
  return text;
}

[[noreturn]] void child_fails(const char* what) {
  std::fprintf(stderr, "replace child: %s: %s\n", what, std::strerror(errno));
  std::_Exit(2);
}

// Makes every later close_range of this process fail with `err` without
// being done, as a container runtime's system-call filter does.
void refuse_close_range(int err) {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    child_fails("filter");
  }
}

// First role: prints what it was started with, opens descriptors of its
// own (a file, a pipe, a socket pair, an inotify and an event descriptor,
// one far above the rest), optionally reuses the number of the descriptor
// it was given, and replaces itself. `way` is "replace" (replace_process)
// or "listing" (the walk over /proc/self/fd, then a plain exec); `refused`
// the error a filter answers close_range with (0: none).
[[noreturn]] void child_opens_and_replaces(char* self, const std::string& way, int given, bool reuse_given,
                                           int refused) {
  std::printf("start %s\n", open_descriptors().c_str());
  std::fflush(stdout);
  int pipe_ends[2];
  int pair[2];
  if (::open("/dev/null", O_RDONLY) < 0 || ::pipe(pipe_ends) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 ||
      ::inotify_init() < 0 || ::eventfd(0, 0) < 0 || ::dup2(1, 1000) != 1000) {
    child_fails("open");
  }
  if (reuse_given) {
    // The run closes what it was given and a library gets the number.
    ::close(given);
    if (::dup2(pipe_ends[0], given) != given) child_fails("reuse");
  }
  std::string report_role = std::string(kChildRole) + "report";
  std::string given_text = std::to_string(given);
  if (way == "listing") {
    if (auto marked = qf::app::platform::mark_run_descriptors_close_on_exec(MarkWay::listing); !marked) {
      child_fails(marked.error().detail().c_str());
    }
    char* argv[] = {self, report_role.data(), given_text.data(), nullptr};
    ::execv("/proc/self/exe", argv);
    child_fails("exec");
  }
  if (refused != 0) refuse_close_range(refused);
  const qf::Error failed = qf::app::platform::replace_process({self, report_role, given_text});
  std::fprintf(stderr, "replace child: %s\n", failed.detail().c_str());
  std::_Exit(2);
}

// Second role, the new run: prints what it holds and, through the
// descriptor it was given when that is still open, that it is the same.
[[noreturn]] void child_reports(int given) {
  std::printf("after %s\n", open_descriptors().c_str());
  std::fflush(stdout);
  if (::fcntl(given, F_GETFD) >= 0) (void)!::write(given, "given", 5);
  std::_Exit(0);
}

// Runs before main: this executable plays the child when asked to.
[[gnu::constructor]] void replace_child_role(int argc, char** argv, char**) {
  if (argc < 3 || std::string_view(argv[1]).substr(0, kChildRole.size()) != kChildRole) return;
  const std::string role(std::string_view(argv[1]).substr(kChildRole.size()));
  const int given = std::atoi(argv[2]);
  if (role == "report") child_reports(given);
  const int refused = role.find("+eperm") != std::string::npos    ? EPERM
                      : role.find("+enosys") != std::string::npos ? ENOSYS
                                                                   : 0;
  child_opens_and_replaces(argv[0], role.substr(0, role.find('+')), given, role.find("+reuse") != std::string::npos,
                           refused);
}

// The line of `out` that starts with `tag`, without the tag.
std::string line_of(const std::string& out, const std::string& tag) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(tag + " ", 0) == 0) return line.substr(tag.size() + 1);
  }
  return "(no " + tag + " line)";
}

std::string without(const std::string& list, int fd) {
  std::istringstream in(list);
  std::string out;
  for (int n; in >> n;) {
    if (n != fd) out += (out.empty() ? "" : " ") + std::to_string(n);
  }
  return out;
}

TEST(ReplaceProcess, OnlyTheStandardStreamsAndWhatItWasStartedWithCross) {
  struct Case {
    const char* why;
    const char* role;
    bool given_kept;
  };
  const Case cases[] = {
      {"what the run opened stays behind; what it was given crosses", "replace", true},
      {"a given number the run closed and reused is the run's own", "replace+reuse", false},
      {"the walk over /proc/self/fd, for kernels without close_range's flag", "listing", true},
      {"the walk, with a given number reused", "listing+reuse", false},
      {"close_range refused by a filter with EPERM: the walk does it", "replace+eperm", true},
      {"close_range refused by a filter with ENOSYS", "replace+enosys+reuse", false},
  };
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The descriptor the child is started with: a pipe's write end, open
    // across the spawn (not close-on-exec), far from the others.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    Fd read_end(ends[0]);
    Fd write_end(ends[1]);
    Fd given(::fcntl(write_end.get(), F_DUPFD, 100));
    ASSERT_TRUE(given.open());
    qf::app::platform::ProcessSpec spec;
    spec.program = self;
    spec.args = {std::string(kChildRole) + c.role, std::to_string(given.get())};
    spec.deadline = 60s;
    auto ran = qf::app::platform::run_process(spec);
    given.reset();
    write_end.reset();
    ASSERT_TRUE(ran.has_value()) << ran.error().detail();
    ASSERT_TRUE(ran->succeeded()) << ran->exit_code << " " << ran->term_signal << "\n" << ran->err;

    const std::string start = line_of(ran->out, "start");
    ASSERT_NE(start.find(" " + spec.args[1]), std::string::npos) << start;
    EXPECT_EQ(line_of(ran->out, "after"), c.given_kept ? start : without(start, std::stoi(spec.args[1])));
    char got[8] = {};
    const ssize_t n = ::read(read_end.get(), got, sizeof got);
    EXPECT_EQ(std::string(got, n > 0 ? static_cast<std::size_t>(n) : 0), c.given_kept ? "given" : "")
        << "the descriptor given at start is the same pipe in the new run";
  }
}

}  // namespace
