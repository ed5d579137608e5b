#include "app/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/log/log.h"
#include "app/platform/restart.h"
#include "app/platform/fd.h"

extern char** environ;

namespace qf::app::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 64 * 1024;
// Without a process descriptor the exit of a child that closed its outputs is
// noticed by looking this often.
constexpr std::chrono::milliseconds kExitPollTick{20};

std::string errno_text(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, possibly not in buf.
  return ::strerror_r(err, buf, sizeof buf);
}

// Whether some folder of PATH holds an entry called `name` that this
// process can see: what the PATH search of posix_spawnp went through
// ("/bin:/usr/bin" without a PATH, as the C library takes then; an empty
// folder is the working folder).
bool seen_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view left = path != nullptr ? path : "/bin:/usr/bin";
  for (;;) {
    const std::size_t colon = left.find(':');
    const std::string_view folder = left.substr(0, colon);
    const std::string candidate = (folder.empty() ? std::string(".") : std::string(folder)) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) return true;
    if (colon == std::string_view::npos) return false;
    left.remove_prefix(colon + 1);
  }
}

// The error of a program that could not be started. The PATH search ends
// with EACCES when any folder on the way could not be searched, even when
// the name is in none of the others: a name found nowhere this process can
// look is "not found", as a shell says; "permission denied" stays for a
// file that was found but may not be run.
Error spawn_error(const std::string& program, int err) {
  if (err == EACCES && program.find('/') == std::string::npos && !seen_on_path(program)) err = ENOENT;
  if (err == ENOENT) return Error::not_found(errno_text(err));
  return Error::io(errno_text(err));
}

// Moves a fresh descriptor above 2: a pipe end that landed on 0, 1 or 2
// (because this process runs with one of those closed) would be clobbered by
// the child's own dup2 onto that number.
int lift_above_stdio(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

Result<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::io(errno_text(errno));
  Fd r(lift_above_stdio(fds[0]));
  Fd w(lift_above_stdio(fds[1]));
  if (!r.open() || !w.open()) return Error::io(errno_text(errno));
  return std::pair<Fd, Fd>(std::move(r), std::move(w));
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Blocks SIGPIPE on this thread while we feed a child's standard input, so a
// child that stops reading makes write() fail with EPIPE instead of killing
// the whole program; a SIGPIPE raised meanwhile is consumed before the old
// mask returns. Nothing process-wide changes, so other threads keep their
// own handling.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_set_, nullptr, &no_wait) == -1 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
};

// Our environment with the extra variables put in place of same-named ones.
std::vector<std::string> build_env(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : extra) replaced = replaced || k == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// True once the child has ended. It is left a zombie (WNOWAIT) so its pid,
// which is also its process group's id, cannot be handed to an unrelated
// process before we are done signalling that group.
bool has_ended(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno == EINTR) continue;
    return true;  // ECHILD: already reaped by the system (SIGCHLD ignored)
  }
}

// Reaps the child; false when the system reaped it first and its status is
// lost.
bool reap(pid_t pid, int& status) {
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return true;
    if (errno != EINTR) return false;
  }
}

// Spawn attributes with `flags` plus an empty signal mask (we may have
// SIGPIPE blocked on this thread) and default dispositions for signals a
// desktop program commonly ignores, since ignored signals survive exec.
void init_spawn_attr(posix_spawnattr_t& attr, short flags) {
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigdefault(&attr, &defaults);
}

struct Sink {
  Fd fd;
  std::string* text;
  std::size_t cap;
  bool* truncated;

  // Reads what is there now; closes the pipe at end of input or on an error
  // (a failed read ends that stream's output, the run goes on).
  void read_some(char* buf) {
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, kReadChunk);
      if (n > 0) {
        std::size_t room = cap > text->size() ? cap - text->size() : 0;
        std::size_t keep = std::min<std::size_t>(room, static_cast<std::size_t>(n));
        text->append(buf, keep);
        if (keep < static_cast<std::size_t>(n)) *truncated = true;
        return;
      }
      if (n == -1 && errno == EINTR) continue;
      if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      fd.reset();
      return;
    }
  }
};

// Our ends and the child's ends of the run's pipes; stdin's only when the
// spec gives input.
struct Pipes {
  Fd out_read, out_write;
  Fd err_read, err_write;
  Fd in_read, in_write;
};

Result<Pipes> make_pipes(bool with_input) {
  Pipes pipes;
  auto out_pipe = make_pipe();
  if (!out_pipe) return out_pipe.error();
  auto err_pipe = make_pipe();
  if (!err_pipe) return err_pipe.error();
  pipes.out_read = std::move(out_pipe->first);
  pipes.out_write = std::move(out_pipe->second);
  pipes.err_read = std::move(err_pipe->first);
  pipes.err_write = std::move(err_pipe->second);
  if (with_input) {
    auto in_pipe = make_pipe();
    if (!in_pipe) return in_pipe.error();
    pipes.in_read = std::move(in_pipe->first);
    pipes.in_write = std::move(in_pipe->second);
  }
  return pipes;
}

// A started child and when it was started (its deadline counts from then).
struct Spawned {
  pid_t pid = -1;
  SteadyClock::time_point started;
};

// Starts the program in a process group of its own, its standard streams
// on the child's ends of `pipes` (stdin on /dev/null without its pipe). The
// child's ends are closed here whatever happens: the child holds its own
// copies, and ours must go or end of input never comes. The posix_spawnp
// error number on failure.
Result<Spawned, int> spawn_child(const ProcessSpec& spec, Pipes& pipes) {
  std::vector<std::string> env;
  if (spec.clean_start) {
    for (const auto& [k, v] : spec.extra_env) env.push_back(k + "=" + v);
  } else {
    env = build_env(spec.extra_env);
  }
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> args_storage;
  args_storage.reserve(spec.args.size() + 1);
  args_storage.push_back(spec.program);
  for (const auto& a : spec.args) args_storage.push_back(a);
  std::vector<char*> argv;
  argv.reserve(args_storage.size() + 1);
  for (auto& a : args_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipes.in_read.open()) {
    posix_spawn_file_actions_adddup2(&actions, pipes.in_read.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, pipes.out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipes.err_write.get(), STDERR_FILENO);
  if (!spec.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, spec.working_dir.c_str());
  }
  // The descriptors handed over, first copied above every number they go
  // to: a source that sat on another one's target would be overwritten by
  // that one's dup2 before its own, and dup2 onto its own number would keep
  // it close-on-exec.
  const int first_free = 3 + static_cast<int>(spec.child_fds.size());
  std::vector<Fd> lifted;
  for (std::size_t i = 0; i < spec.child_fds.size(); ++i) {
    Fd copy(::fcntl(spec.child_fds[i], F_DUPFD_CLOEXEC, first_free));
    if (!copy.open()) {
      posix_spawn_file_actions_destroy(&actions);
      return Unexpected<int>{errno};
    }
    posix_spawn_file_actions_adddup2(&actions, copy.get(), 3 + static_cast<int>(i));
    lifted.push_back(std::move(copy));
  }
  if (spec.clean_start) posix_spawn_file_actions_addclosefrom_np(&actions, first_free);

  // The child gets its own process group (so a deadline can kill everything it
  // started).
  posix_spawnattr_t attr;
  init_spawn_attr(attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  Spawned child;
  child.started = SteadyClock::now();
  int rc = ::posix_spawnp(&child.pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  pipes.in_read.reset();
  pipes.out_write.reset();
  pipes.err_write.reset();
  if (rc != 0) return Unexpected<int>{rc};
  return child;
}

// The child's standard input: the bytes still to write and our end of its
// pipe, closed once they are all written or the child stops reading.
struct Feed {
  Fd fd;
  std::string_view left;

  // Writes what the pipe takes now; `revents` as poll reported them.
  void write_some(short revents) {
    if (revents & (POLLERR | POLLHUP)) {
      fd.reset();  // the child closed its input: it gets no more
      return;
    }
    ssize_t w = ::write(fd.get(), left.data(), std::min(left.size(), kReadChunk));
    if (w > 0) {
      left.remove_prefix(static_cast<std::size_t>(w));
      if (left.empty()) fd.reset();
    } else if (w == -1 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      fd.reset();  // EPIPE and the like
    }
  }
};

// The descriptors one poll waits on, each remembered by its place.
struct PollSet {
  pollfd fds[4];
  int n = 0;

  // The place of `fd` in the set; -1 (never reported) when it is closed.
  int add(const Fd& fd, short events) {
    if (!fd.open()) return -1;
    fds[n] = {fd.get(), events, 0};
    return n++;
  }
  bool fired(int place) const { return place >= 0 && fds[place].revents != 0; }
};

// How long poll may wait for `wake` (none: until something happens), at
// most 60 s at a time.
int poll_timeout_ms(SteadyClock::time_point now, std::optional<SteadyClock::time_point> wake) {
  if (!wake) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Kills the child's whole process group, then reaps the child.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int ignored = 0;
  reap(pid, ignored);
}

// Feeds the child its input and reads its two outputs into `sinks` until it
// has ended and its outputs are closed (or a process it left keeps them
// open past kDrainAfterExit). At the deadline the whole group is killed and
// reaped: a timeout error; a failed poll kills and reaps it too.
Result<void> drive_child(const ProcessSpec& spec, pid_t pid, SteadyClock::time_point started, Fd in_write,
                         std::string_view input, Sink (&sinks)[2]) {
  auto& log = qf::log::get("platform");
  for (auto& s : sinks) set_nonblocking(s.fd.get());
  if (in_write.open()) set_nonblocking(in_write.get());
  Feed feed{std::move(in_write), input};
  if (feed.fd.open() && feed.left.empty()) feed.fd.reset();

  // A process descriptor turns the child's exit into a poll event; kernels
  // without one fall back to looking every kExitPollTick.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  std::optional<SteadyClock::time_point> deadline;
  if (spec.deadline) deadline = started + *spec.deadline;
  auto stop_requested = [&spec] { return spec.stop != nullptr && spec.stop->load(std::memory_order_relaxed); };
  std::optional<SteadyClock::time_point> drain_until;
  bool ended = false;
  std::string buf(kReadChunk, '\0');

  for (;;) {
    if (!ended && !pidfd.open()) ended = has_ended(pid);
    const bool outputs_open = sinks[0].fd.open() || sinks[1].fd.open();
    if (ended && !outputs_open) return {};
    const auto now = SteadyClock::now();
    if (ended && !drain_until) drain_until = now + kDrainAfterExit;
    if (deadline && now >= *deadline) {
      kill_and_reap(pid);
      log.warn("{} killed after {} ms", spec.program, spec.deadline->count());
      return Error::timeout("timed out after " + std::to_string(spec.deadline->count()) + " ms");
    }
    if (stop_requested()) {
      kill_and_reap(pid);
      log.debug("{} killed: its run was stopped", spec.program);
      return Error::cancelled("stopped");
    }
    if (drain_until && now >= *drain_until) {
      log.debug("{} exited; a process it left holds its output open, reading stopped", spec.program);
      return {};
    }

    std::optional<SteadyClock::time_point> wake;
    auto earliest = [&](SteadyClock::time_point t) { wake = wake ? std::min(*wake, t) : t; };
    if (deadline) earliest(*deadline);
    if (drain_until) earliest(*drain_until);
    if (!ended && !pidfd.open()) earliest(now + kExitPollTick);
    if (spec.stop != nullptr) earliest(now + kStopPollTick);

    PollSet set;
    const int in_place = set.add(feed.fd, POLLOUT);
    const int out_place = set.add(sinks[0].fd, POLLIN);
    const int err_place = set.add(sinks[1].fd, POLLIN);
    const int pid_place = ended ? -1 : set.add(pidfd, POLLIN);
    int ready = ::poll(set.fds, static_cast<nfds_t>(set.n), poll_timeout_ms(now, wake));
    if (ready == -1) {
      if (errno == EINTR) continue;
      int err = errno;
      kill_and_reap(pid);
      return Error::io(errno_text(err));
    }
    if (ready == 0) continue;

    if (set.fired(in_place)) feed.write_some(set.fds[in_place].revents);
    if (set.fired(out_place)) sinks[0].read_some(buf.data());
    if (set.fired(err_place)) sinks[1].read_some(buf.data());
    if (spec.end_past_cap && (*sinks[0].truncated || *sinks[1].truncated)) {
      kill_and_reap(pid);
      const char* stream = *sinks[0].truncated ? "standard output" : "standard error";
      log.debug("{} killed: its {} went past its cap", spec.program, stream);
      return Error::corrupt(std::string(stream) + " past its cap");
    }
    if (set.fired(pid_place)) ended = has_ended(pid);
  }
}

// Starts the child with its pipes: standard input a pipe when `with_input`.
Result<std::pair<Spawned, Pipes>> start_child(const ProcessSpec& spec, bool with_input) {
  if (spec.program.empty()) return Error::invalid_argument("empty program name");
  auto pipes = make_pipes(with_input);
  if (!pipes) return pipes.error();
  auto child = spawn_child(spec, *pipes);
  if (!child) {
    qf::log::get("platform").debug("cannot start {}: {}", spec.program, errno_text(child.error()));
    return spawn_error(spec.program, child.error());
  }
  return std::pair<Spawned, Pipes>(*child, std::move(*pipes));
}

// Feeds a started child `input`, collects its outputs and reaps it; on
// every error it has been killed and reaped.
Result<ProcessResult> collect_child(const ProcessSpec& spec, pid_t pid, SteadyClock::time_point started, Fd in_write,
                                    Fd out_read, Fd err_read, std::string_view input) {
  std::optional<SigpipeBlock> sigpipe_block;
  if (in_write.open()) sigpipe_block.emplace();

  ProcessResult result;
  Sink sinks[2] = {
      {std::move(out_read), &result.out, spec.stdout_cap, &result.out_truncated},
      {std::move(err_read), &result.err, spec.stderr_cap, &result.err_truncated},
  };
  auto driven = drive_child(spec, pid, started, std::move(in_write), input, sinks);
  if (!driven) return driven.error();

  int status = 0;
  if (reap(pid, status)) {
    if (WIFEXITED(status)) {
      result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.term_signal = WTERMSIG(status);
    }
  }
  return result;
}

}  // namespace

Result<ProcessResult> run_process(const ProcessSpec& spec) {
  auto started = start_child(spec, spec.stdin_bytes.has_value());
  if (!started) return started.error();
  auto& [child, pipes] = *started;
  return collect_child(spec, child.pid, child.started, std::move(pipes.in_write), std::move(pipes.out_read),
                       std::move(pipes.err_read), spec.stdin_bytes ? std::string_view(*spec.stdin_bytes) : "");
}

StartedProcess::StartedProcess(StartedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_write_(std::move(other.in_write_)),
      out_read_(std::move(other.out_read_)),
      err_read_(std::move(other.err_read_)) {}

StartedProcess& StartedProcess::operator=(StartedProcess&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
    in_write_ = std::move(other.in_write_);
    out_read_ = std::move(other.out_read_);
    err_read_ = std::move(other.err_read_);
  }
  return *this;
}

StartedProcess::~StartedProcess() { end(); }

void StartedProcess::end() {
  if (pid_ > 0) kill_and_reap(std::exchange(pid_, -1));
  in_write_.reset();
  out_read_.reset();
  err_read_.reset();
}

bool StartedProcess::running() const { return pid_ > 0 && !has_ended(pid_); }

Result<StartedProcess> start_process(const ProcessSpec& spec) {
  auto started = start_child(spec, true);
  if (!started) return started.error();
  auto& [child, pipes] = *started;
  StartedProcess process;
  process.pid_ = child.pid;
  process.in_write_ = std::move(pipes.in_write);
  process.out_read_ = std::move(pipes.out_read);
  process.err_read_ = std::move(pipes.err_read);
  return process;
}

Result<ProcessResult> finish_process(StartedProcess process, const ProcessSpec& spec, std::string_view input) {
  if (process.pid_ <= 0) return Error::invalid_argument("no process to finish");
  const pid_t pid = std::exchange(process.pid_, -1);
  return collect_child(spec, pid, SteadyClock::now(), std::move(process.in_write_), std::move(process.out_read_),
                       std::move(process.err_read_), input);
}

Result<int, int> start_detached(const std::string& path) {
  if (path.empty()) return Unexpected{ENOENT};
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  posix_spawnattr_t attr;
  init_spawn_attr(attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: the file just written is what runs.
  const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Unexpected{rc};
  qf::log::get("platform").debug("started {} as process {}", path, pid);
  return static_cast<int>(pid);
}

Error replace_process(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error::invalid_argument("no arguments to start with");
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  // The run that ends leaves nothing open in the next: the web engine's
  // helper processes see their channels close and end.
  if (auto marked = mark_run_descriptors_close_on_exec(); !marked) return marked.error();
  ::execv("/proc/self/exe", raw.data());
  return Error::io(std::strerror(errno));
}

}  // namespace qf::app::platform
