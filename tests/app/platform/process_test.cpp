#include "app/platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "support/eventually.h"
#include "support/files.h"
#include "support/processes.h"

namespace {

namespace fs = std::filesystem;
using qf::Error;
using qf::app::platform::ProcessResult;
using qf::app::platform::ProcessSpec;
using qf::app::platform::finish_process;
using qf::app::platform::run_process;
using qf::app::platform::start_process;
using qf::test::read_file;
using qf::test::TempFolder;
using namespace std::chrono_literals;

ProcessSpec sh(std::string script, std::vector<std::string> extra = {}) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script), "sh"};
  for (auto& a : extra) spec.args.push_back(std::move(a));
  return spec;
}

// True once the process is gone or only a zombie waiting for its new parent.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (qf::test::process_ended(pid)) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

void expect_no_children_left() {
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "a child was left unreaped";
}

TEST(RunProcess, ReportsExitCodeSignalAndOutput) {
  struct Case {
    const char* why;
    ProcessSpec spec;
    int exit_code;
    int term_signal;
    const char* out;
    const char* err;
  };
  ProcessSpec with_stdin = sh("cat; echo");
  with_stdin.stdin_bytes = "fed to stdin";
  ProcessSpec within_deadline = sh("echo quick");
  within_deadline.deadline = 10s;
  const Case cases[] = {
      {"success", sh("exit 0"), 0, 0, "", ""},
      {"exit code", sh("exit 3"), 3, 0, "", ""},
      {"largest exit code", sh("exit 255"), 255, 0, "", ""},
      {"both streams kept apart", sh("echo out; echo err >&2; exit 2"), 2, 0, "out\n", "err\n"},
      {"ended by SIGTERM", sh("echo before; kill -TERM $$"), -1, SIGTERM, "before\n", ""},
      {"ended by SIGKILL", sh("kill -KILL $$"), -1, SIGKILL, "", ""},
      {"stdin bytes reach the child", with_stdin, 0, 0, "fed to stdin\n", ""},
      {"finishes inside its deadline", within_deadline, 0, 0, "quick\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ProcessSpec spec = c.spec;
    if (!spec.deadline) spec.deadline = 30s;  // a stall fails instead of hanging
    auto r = run_process(spec);
    ASSERT_TRUE(r.has_value()) << r.error().detail();
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_EQ(r->term_signal, c.term_signal);
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
    EXPECT_EQ(r->succeeded(), c.exit_code == 0 && c.term_signal == 0);
    expect_no_children_left();
  }
}

// Without input bytes the child reads end of input at once, even while our
// own standard input is a pipe that stays open.
TEST(RunProcess, ChildWithoutInputBytesReadsEndOfInput) {
  int ours[2];
  ASSERT_EQ(::pipe(ours), 0);
  const int saved_stdin = ::dup(STDIN_FILENO);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_EQ(::dup2(ours[0], STDIN_FILENO), STDIN_FILENO);
  ProcessSpec spec = sh("cat; echo eof");
  spec.deadline = 5s;
  auto r = run_process(spec);
  ::dup2(saved_stdin, STDIN_FILENO);
  for (int fd : {saved_stdin, ours[0], ours[1]}) ::close(fd);
  ASSERT_TRUE(r.has_value()) << r.error().detail();
  EXPECT_EQ(r->out, "eof\n");
}

TEST(RunProcess, PassesArgumentsVerbatimWithoutAShell) {
  TempFolder tmp;
  const std::string marker = (tmp.path() / "ran").string();
  const std::vector<std::string> args = {"two words", "$(touch " + marker + ")", "'", "\"", "", "a;b|c&d", "*"};
  ProcessSpec spec;
  spec.program = "printf";  // looked up on PATH
  spec.args = {"[%s]\n"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto r = run_process(spec);
  ASSERT_TRUE(r.has_value()) << r.error().detail();
  std::string expected;
  for (const auto& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(r->out, expected);
  EXPECT_FALSE(fs::exists(marker)) << "an argument was run by a shell";
}

// PATH set for the life of the object, the earlier one put back after.
class PathSetTo {
 public:
  explicit PathSetTo(const std::string& path) {
    if (const char* old = ::getenv("PATH")) saved_ = old;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathSetTo() {
    if (saved_) {
      ::setenv("PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  PathSetTo(const PathSetTo&) = delete;
  PathSetTo& operator=(const PathSetTo&) = delete;

 private:
  std::optional<std::string> saved_;
};

// A bare name is looked up on this process's PATH, so each case sets the
// PATH it means: the caller's may hold anything, a folder it cannot search
// among them (one inherited from another user).
TEST(RunProcess, SpawnFailuresAreErrors) {
  TempFolder tmp;
  const fs::path not_executable = tmp.path() / "plain.txt";
  qf::test::write_file(not_executable, "echo hi\n");
  const fs::path empty_dir = tmp.path() / "empty";
  const fs::path bin = tmp.path() / "bin";
  const fs::path locked = tmp.path() / "locked";
  fs::create_directories(empty_dir);
  fs::create_directories(bin);
  fs::create_directories(locked);
  qf::test::write_file(bin / "qf-plain-program", "echo hi\n");
  // Not searchable by an ordinary user (root searches it all the same).
  fs::permissions(locked, fs::perms::none);
  struct Unlock {
    fs::path folder;
    ~Unlock() { fs::permissions(folder, fs::perms::owner_all); }
  } unlock{locked};
  struct Case {
    const char* why;
    ProcessSpec spec;
    std::string path;  // PATH while it runs
    Error::Code code;
  };
  ProcessSpec missing;
  missing.program = "qf-no-such-program-anywhere";
  ProcessSpec plain;
  plain.program = "qf-plain-program";
  ProcessSpec missing_path;
  missing_path.program = (tmp.path() / "absent").string();
  ProcessSpec no_exec;
  no_exec.program = not_executable.string();
  ProcessSpec bad_dir = sh("pwd");
  bad_dir.working_dir = (tmp.path() / "absent-dir").string();
  ProcessSpec empty;
  const std::string path = empty_dir.string();
  const Case cases[] = {
      {"name not on PATH", missing, path, Error::Code::kNotFound},
      {"name not on PATH, one of whose folders cannot be searched", missing, locked.string() + ":" + path,
       Error::Code::kNotFound},
      {"name on PATH, its file without execute permission", plain, locked.string() + ":" + bin.string(),
       Error::Code::kIo},
      {"path that does not exist", missing_path, path, Error::Code::kNotFound},
      {"file without execute permission", no_exec, path, Error::Code::kIo},
      {"working folder that does not exist", bad_dir, path, Error::Code::kNotFound},
      {"no program at all", empty, path, Error::Code::kInvalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const PathSetTo set_path(c.path);
    auto r = run_process(c.spec);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code) << r.error().detail();
    EXPECT_FALSE(r.error().detail().empty());
    expect_no_children_left();
  }
}

TEST(RunProcess, WorkingFolderAndExtraEnvironment) {
  TempFolder tmp;
  ProcessSpec spec = sh("pwd -P; printf '%s|%s|%s\\n' \"$QF_PROCESS_TEST\" \"$HOME\" \"${PATH:+has path}\"");
  spec.working_dir = tmp.path().string();
  spec.extra_env = {{"QF_PROCESS_TEST", "a value with = and spaces"}, {"HOME", "/nowhere"}};
  auto r = run_process(spec);
  ASSERT_TRUE(r.has_value()) << r.error().detail();
  EXPECT_EQ(r->out, fs::canonical(tmp.path()).string() + "\na value with = and spaces|/nowhere|has path\n");
}

// A child writing a lot to one pipe while we would be waiting on the other
// stalls forever unless both are read at once; caps drop the excess without
// stalling the child either.
TEST(RunProcess, LargeOutputsOnBothPipes) {
  constexpr std::size_t kBig = 4u << 20;
  const std::string gen_out = "head -c " + std::to_string(kBig) + " /dev/zero | tr '\\0' o";
  const std::string gen_err = "head -c " + std::to_string(kBig) + " /dev/zero | tr '\\0' e >&2";
  struct Case {
    const char* why;
    std::string script;
    std::size_t out_cap;
    std::size_t err_cap;
    std::size_t out_size;
    std::size_t err_size;
  };
  const Case cases[] = {
      {"stdout first", gen_out + "; " + gen_err, kBig, kBig, kBig, kBig},
      {"stderr first", gen_err + "; " + gen_out, kBig, kBig, kBig, kBig},
      {"both at once", "(" + gen_err + ") & " + gen_out + "; wait", kBig, kBig, kBig, kBig},
      {"stdout capped", gen_out + "; " + gen_err, 1000, kBig, 1000, kBig},
      {"stderr dropped entirely", gen_err + "; " + gen_out, kBig, 0, kBig, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ProcessSpec spec = sh(c.script);
    spec.stdout_cap = c.out_cap;
    spec.stderr_cap = c.err_cap;
    spec.deadline = 60s;  // a stall fails the test instead of hanging it
    auto r = run_process(spec);
    ASSERT_TRUE(r.has_value()) << r.error().detail();
    EXPECT_EQ(r->exit_code, 0) << "the child was blocked or killed";
    EXPECT_EQ(r->out.size(), c.out_size);
    EXPECT_EQ(r->err.size(), c.err_size);
    EXPECT_EQ(r->out_truncated, c.out_size < kBig);
    EXPECT_EQ(r->err_truncated, c.err_size < kBig);
    EXPECT_EQ(r->out.find_first_not_of('o'), std::string::npos);
  }
}

bool sigpipe_blocked_or_pending() {
  sigset_t mask, pending;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  sigpending(&pending);
  return sigismember(&mask, SIGPIPE) == 1 || sigismember(&pending, SIGPIPE) == 1;
}

// A child that stops reading its input makes our writes fail; that must end
// the writing, never this program (SIGPIPE's default action). The default
// disposition is set here so the test does not depend on how it was started.
TEST(RunProcess, StdinBytesAgainstChildrenThatStopReading) {
  struct sigaction dfl {}, old {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &dfl, &old), 0);
  std::string payload(3u << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
  struct Case {
    const char* why;
    std::string script;
    std::string out;
  };
  const Case cases[] = {
      // Larger than both pipe buffers: only works when writing and reading
      // go on together.
      {"echoed back whole", "cat", payload},
      {"never read", "exit 0", ""},
      {"read in part", "head -c 10", payload.substr(0, 10)},
      {"input closed early, child goes on", "exec 0<&-; sleep 0.2; echo still here", "still here\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ProcessSpec spec = sh(c.script);
    spec.stdin_bytes = payload;
    spec.deadline = 60s;
    auto r = run_process(spec);  // a SIGPIPE reaching us would end the test program here
    ASSERT_TRUE(r.has_value()) << r.error().detail();
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_TRUE(r->out == c.out) << "output of " << r->out.size() << " bytes differs";
    EXPECT_FALSE(sigpipe_blocked_or_pending()) << "SIGPIPE left blocked or pending on this thread";
  }
  sigaction(SIGPIPE, &old, nullptr);
}

// The child must not inherit our blocked or ignored signals: a tool run with
// SIGPIPE ignored would spin writing into a closed pipe.
TEST(RunProcess, ChildStartsWithDefaultSignals) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  ProcessSpec spec;
  spec.program = "cat";
  spec.args = {"/proc/self/status"};
  spec.stdin_bytes = "x";  // SIGPIPE is blocked on this thread while this runs
  auto r = run_process(spec);
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().detail();
  auto field = [&](const std::string& name) -> unsigned long long {
    auto at = r->out.find("\n" + name + ":");
    if (at == std::string::npos) return ~0ull;
    return std::stoull(r->out.substr(at + name.size() + 2), nullptr, 16);
  };
  EXPECT_EQ(field("SigBlk"), 0u);
  EXPECT_EQ(field("SigIgn") & (1ull << (SIGPIPE - 1)), 0u);
}

// With SIGCHLD ignored the system reaps children itself: the run must still
// end, and must not claim an exit status it never saw.
TEST(RunProcess, StatusUnknownWhenTheSystemReapsTheChild) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
  ProcessSpec spec = sh("echo out; exit 0");
  spec.deadline = 30s;
  auto r = run_process(spec);
  sigaction(SIGCHLD, &old, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().detail();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_FALSE(r->succeeded());
}

TEST(RunProcess, DeadlineKillsTheWholeProcessGroup) {
  TempFolder tmp;
  const fs::path pid_file = tmp.path() / "grandchild.pid";
  // The deadline must leave the shell time to start its grandchild; on a
  // loaded machine that can take a while, so a run that ended before the pid
  // was written is repeated with a longer deadline.
  for (auto deadline = std::chrono::milliseconds(500); deadline <= 8s; deadline *= 2) {
    SCOPED_TRACE(deadline.count());
    fs::remove(pid_file);
    ProcessSpec spec = sh("sleep 600 & echo $! > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; sleep 600", {pid_file.string()});
    spec.deadline = deadline;
    const auto start = std::chrono::steady_clock::now();
    auto r = run_process(spec);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), Error::Code::kTimeout);
    // Ended by the deadline, not by the shell's ten-minute sleep.
    EXPECT_GE(took, deadline);
    EXPECT_LT(took, deadline + 60s);
    expect_no_children_left();
    if (!fs::exists(pid_file)) continue;
    const pid_t grandchild = std::stoi(read_file(pid_file));
    EXPECT_TRUE(gone_within(grandchild, 3s)) << "the grandchild outlived the deadline";
    return;
  }
  FAIL() << "the shell never started its grandchild";
}

// A child started ahead waits for its input, and its run's deadline counts
// from when it is handed that input, however long it waited.
TEST(StartedProcess, WaitsForItsInputAndItsDeadlineRunsFromThen) {
  ProcessSpec spec = sh("read line; echo \"got $line\"");
  spec.deadline = 200ms;
  auto started = start_process(spec);
  ASSERT_TRUE(started.has_value()) << started.error().detail();
  EXPECT_TRUE(started->running());
  // The child waits longer than its run's deadline before its input comes:
  // another run with the same deadline, started after it, has been killed
  // for it by then. A deadline counted from the start would kill the child
  // as soon as it is handed its input.
  ProcessSpec later = sh("sleep 600");
  later.deadline = spec.deadline;
  auto timed_out = run_process(later);
  ASSERT_FALSE(timed_out.has_value());
  ASSERT_EQ(timed_out.error().code(), Error::Code::kTimeout);
  auto r = finish_process(std::move(*started), spec, "hello\n");
  ASSERT_TRUE(r.has_value()) << r.error().detail();
  EXPECT_EQ(r->out, "got hello\n");
  EXPECT_TRUE(r->succeeded());
  expect_no_children_left();
}

// One that ended before its input came is a run like any other (its input
// goes nowhere, and this process is not hurt by the closed pipe); one
// never finished is killed and reaped when it goes.
TEST(StartedProcess, EndsOnItsOwnOrIsKilledWhenDropped) {
  {
    auto started = start_process(sh("echo early; exit 3"));
    ASSERT_TRUE(started.has_value()) << started.error().detail();
    ASSERT_TRUE(qf::test::eventually([&] { return !started->running(); }));
    auto r = finish_process(std::move(*started), ProcessSpec{}, std::string(1 << 20, 'x'));
    ASSERT_TRUE(r.has_value()) << r.error().detail();
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_EQ(r->out, "early\n");
  }
  {
    pid_t pid = 0;
    {
      auto started = start_process(sh("read line"));
      ASSERT_TRUE(started.has_value()) << started.error().detail();
      pid = started->pid();
    }
    EXPECT_NE(::kill(pid, 0), 0) << "killed and reaped";
    expect_no_children_left();
  }
  ProcessSpec missing_program;
  missing_program.program = "/nonexistent/program";
  auto missing = start_process(missing_program);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), Error::Code::kNotFound);
}

// A child that leaves a background process holding its output open must not
// keep the caller waiting once the child itself has ended.
TEST(RunProcess, LeftoverHoldingThePipesDoesNotBlock) {
  TempFolder tmp;
  const fs::path pid_file = tmp.path() / "leftover.pid";
  ProcessSpec spec = sh("sleep 600 & echo $! > \"$1\"; echo done; exit 4", {pid_file.string()});
  const auto start = std::chrono::steady_clock::now();
  auto r = run_process(spec);
  const auto took = std::chrono::steady_clock::now() - start;
  const pid_t leftover = std::stoi(read_file(pid_file));
  ::kill(leftover, SIGKILL);
  ASSERT_TRUE(r.has_value()) << r.error().detail();
  EXPECT_EQ(r->exit_code, 4);
  EXPECT_EQ(r->out, "done\n");
  EXPECT_LT(took, qf::app::platform::kDrainAfterExit + 60s) << "waited for the leftover's ten minutes";
  expect_no_children_left();
}

std::set<int> open_fds() {
  std::set<int> fds;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) fds.insert(std::stoi(e.path().filename()));
  return fds;
}

// Descriptors of this process that a child may legitimately inherit: the
// standard three and whatever the test runner handed us without
// close-on-exec.
std::set<int> inheritable_fds() {
  std::set<int> fds = {0, 1, 2};
  for (int fd : open_fds()) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
  }
  return fds;
}

// The child's open descriptors, from `ls -l` of its /proc/<pid>/fd, and
// what each is open on ("pipe:[123]", a path).
std::map<int, std::string> child_fd_targets(const std::string& ls_output) {
  std::map<int, std::string> fds;
  std::istringstream in(ls_output);
  for (std::string line; std::getline(in, line);) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    auto space = line.rfind(' ', arrow - 1);
    std::string target = line.substr(arrow + 4);
    fds[std::stoi(line.substr(space + 1, arrow - space - 1))] = target;
  }
  return fds;
}

// Whether the sanitizers' runtime is in this program. It probes memory by
// writing it into a pipe of its own, made without close-on-exec and closed
// at once; a child spawned by another thread at that moment inherits it.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define QF_TEST_SANITIZER_RUNTIME 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QF_TEST_SANITIZER_RUNTIME 1
#endif
#ifdef QF_TEST_SANITIZER_RUNTIME
constexpr bool kSanitizerRuntime = true;
#else
constexpr bool kSanitizerRuntime = false;
#endif

// The pipes this process holds now, by what they are open on ("pipe:[123]").
std::set<std::string> pipes_held() {
  std::set<std::string> held;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind("pipe:[", 0) == 0) held.insert(target);
  }
  return held;
}

// Several runs at once: a pipe of one run leaking into another run's child
// would hold that child's output open and show up in its descriptor list.
// Each child writes its list to a file of its own and then waits until the
// test lets it go, so every run is under way, holding its pipes, while the
// lists are read.
TEST(RunProcess, NoDescriptorLeaksAcrossConcurrentRuns) {
  TempFolder tmp;
  const std::set<int> allowed = inheritable_fds();
  const std::size_t before = open_fds().size();
  constexpr int kRuns = 4;
  const fs::path go = tmp.path() / "go";
  auto list_of = [&](int i) { return tmp.path() / ("fds" + std::to_string(i)); };
  std::vector<qf::Result<ProcessResult>> results(kRuns, qf::Error::internal("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&results, &list_of, &go, i] {
      // The list is of the shell's own descriptors, written from a subshell
      // so that the file it goes to is not among them.
      ProcessSpec spec = sh("(ls -l /proc/$$/fd > \"$1.tmp\"); mv \"$1.tmp\" \"$1\"; "
                            "until [ -e \"$2\" ]; do sleep 0.05; done",
                            {list_of(i).string(), go.string()});
      spec.stdin_bytes = std::string(100'000, 'x');  // an input pipe too
      spec.deadline = 10min;                         // a child never let go
      results[i] = run_process(spec);
    });
  }
  const bool listed = qf::test::eventually([&] {
    for (int i = 0; i < kRuns; ++i) {
      if (!fs::exists(list_of(i))) return false;
    }
    return true;
  });
  std::vector<std::map<int, std::string>> lists(kRuns);
  std::set<std::string> let_go;  // pipes this process held only briefly
  if (listed) {
    // The pipes the runs made: each run's three are its child's 0, 1 and 2.
    std::set<std::string> run_pipes;
    for (int i = 0; i < kRuns; ++i) {
      lists[i] = child_fd_targets(read_file(list_of(i)));
      for (const auto& [fd, target] : lists[i]) {
        if (fd <= 2) run_pipes.insert(target);
      }
    }
    // Under the sanitizers, any other pipe a child holds may be the
    // runtime's probe: it is one only if this process lets go of it while
    // every run is still under way. A pipe of a run is held here until that
    // run ends, so the wait bounds only a failure.
    if (kSanitizerRuntime) {
      std::set<std::string> others;
      for (int i = 0; i < kRuns; ++i) {
        for (const auto& [fd, target] : lists[i]) {
          if (!allowed.count(fd) && target.rfind("pipe:[", 0) == 0 && !run_pipes.count(target)) others.insert(target);
        }
      }
      std::set<std::string> held;
      qf::test::eventually([&] {
        held = pipes_held();
        return std::none_of(others.begin(), others.end(), [&](const auto& p) { return held.count(p) > 0; });
      });
      for (const auto& p : others) {
        if (!held.count(p)) let_go.insert(p);
      }
    }
  }
  qf::test::write_file(go, "");
  for (auto& t : threads) t.join();
  ASSERT_TRUE(listed) << "every child lists its descriptors";
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i].has_value()) << results[i].error().detail();
    EXPECT_EQ(results[i]->exit_code, 0) << results[i]->err;
    for (const auto& [fd, target] : lists[i]) {
      if (allowed.count(fd) || let_go.count(target)) continue;
      ADD_FAILURE() << "descriptor " << fd << " (" << target << ") leaked into the child:\n" << read_file(list_of(i));
    }
  }
  EXPECT_EQ(open_fds().size(), before) << "descriptors left open in this process";
  expect_no_children_left();
}

// A started installer: the exact file, no arguments, a session of its own,
// our environment; this process is not made to wait for it.
TEST(StartDetached, RunsTheFileInItsOwnSessionWithoutArguments) {
  TempFolder tmp;
  const fs::path out = tmp.path() / "out";
  const fs::path program = tmp.path() / "prog";
  qf::test::write_file(program, "#!/bin/sh\nread -r pid comm state ppid pgrp sid rest < /proc/$$/stat\n"
                                "echo \"$pid $sid $# $QF_DETACHED_MARK\" > '" + out.string() + ".tmp'\n"
                                "mv '" + out.string() + ".tmp' '" + out.string() + "'\n");
  fs::permissions(program, fs::perms::owner_all);
  ::setenv("QF_DETACHED_MARK", "inherited", 1);
  auto pid = qf::app::platform::start_detached(program.string());
  ::unsetenv("QF_DETACHED_MARK");
  ASSERT_TRUE(pid.has_value()) << pid.error();
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::istringstream fields(read_file(out));
  std::string child, session, args, mark;
  fields >> child >> session >> args >> mark;
  EXPECT_EQ(child, std::to_string(*pid));
  EXPECT_EQ(session, child) << "a session of its own";
  EXPECT_EQ(args, "0");
  EXPECT_EQ(mark, "inherited");
  expect_no_children_left();

  const fs::path plain = tmp.path() / "plain";
  qf::test::write_file(plain, "#!/bin/sh\n");
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string path;
    int error;
    const char* why;
  };
  const Case cases[] = {
      {(tmp.path() / "absent").string(), ENOENT, "no such file"},
      {plain.string(), EACCES, "not executable"},
      {"sh", ENOENT, "a bare name is not looked up on PATH"},
      {"", ENOENT, "no path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto failed = qf::app::platform::start_detached(c.path);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), c.error);
  }
  expect_no_children_left();
}

}  // namespace
