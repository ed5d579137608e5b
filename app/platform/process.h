// Runs one child program and collects what it printed: the program's only way
// to start another process (installer, local AI command-line tools, PowerShell
// scripts, helper tools).
//
// The program gets an argument vector and is never handed to a shell, so no
// argument can change what runs. It starts in a process group of its own;
// standard output and standard error are pipes that are read at the same time
// (a child that fills one pipe while we wait on the other would stall
// forever), each up to its own cap: bytes past a cap are read and dropped so
// the child never blocks on a full pipe. Standard input is either the given
// bytes (written while the outputs are read) or empty: the child reads end of
// input at once.
//
// Errors: a program that cannot be started is an Error whose detail is the
// operating system's description (code kNotFound when the program does not
// exist, kIo otherwise), so callers can wrap it in their own text. A run that
// passes its deadline kills the whole process group and fails with kTimeout;
// one whose stop flag is set, with kCancelled.
// A program that ran is a success whatever its exit status; the caller judges
// the exit code, the signal and the output.
//
// A run may hand the child descriptors of its own (placed at 3, 4, ...) and
// start it clean: no variable of our environment and no descriptor but its
// standard streams and those handed over. A stop flag, looked at while the
// child runs, ends the run as the deadline does.
//
// Thread safety: run_process may be called from any number of threads at
// once; every descriptor it opens is close-on-exec, so concurrent runs never
// leak pipes into each other's children. It blocks its caller until the child
// has ended (and been reaped), the deadline has passed or the stop flag was
// set.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/platform/fd.h"
#include "core/result.h"

namespace qf::app::platform {

struct ProcessSpec {
  // A path, or a bare name looked up on this process's PATH (a PATH in
  // extra_env applies to the child only, not to this lookup).
  std::string program;
  // The arguments after argv[0]; argv[0] is `program` itself.
  std::vector<std::string> args;
  // Bytes fed to standard input; without them standard input is /dev/null.
  // A child that exits or closes its input early simply gets fewer bytes.
  std::optional<std::string> stdin_bytes;
  // Output kept per stream; the rest is read and discarded.
  std::size_t stdout_cap = 16u << 20;
  std::size_t stderr_cap = 1u << 20;
  // Time from the start after which the whole process group is killed with
  // SIGKILL. A descendant that moved itself to another group or session is
  // out of its reach.
  std::optional<std::chrono::milliseconds> deadline;
  // Folder the child starts in; empty keeps ours.
  std::string working_dir;
  // Variables added to (or replacing those of) our environment.
  std::vector<std::pair<std::string, std::string>> extra_env;
  // Descriptors of ours the child gets, the first as its descriptor 3, the
  // next as 4, and so on. They stay ours: the caller closes them.
  std::vector<int> child_fds;
  // The child starts with extra_env as its whole environment, and with no
  // descriptor but its standard streams and child_fds, whatever of ours is
  // not close-on-exec: a helper that reads what others sent gets nothing of
  // this program.
  bool clean_start = false;
  // Once set (by another thread), the whole process group is killed and the
  // run fails with kCancelled; looked at every kStopPollTick.
  const std::atomic<bool>* stop = nullptr;
  // Output past a stream's cap ends the run at once: the whole process
  // group is killed and the run fails with kCorrupt, naming the stream. For
  // a helper whose every output has a known bound: one that writes past it
  // is not read and dropped until its deadline.
  bool end_past_cap = false;
};

// How often a run with a stop flag looks at it.
inline constexpr std::chrono::milliseconds kStopPollTick{25};

struct ProcessResult {
  // The exit status when the child exited normally, else -1.
  int exit_code = -1;
  // The signal that ended the child, else 0.
  int term_signal = 0;
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;

  bool succeeded() const { return term_signal == 0 && exit_code == 0; }
};

// A child started ahead of its input: the first half of a run whose input
// is known only later (a helper started before its job comes, so that its
// start costs the job nothing). Its standard input is a pipe held open
// until finish_process writes the input and closes it; until then the
// child waits on it. A child never finished is killed with its process
// group and reaped when its StartedProcess goes.
class StartedProcess {
 public:
  StartedProcess() = default;
  StartedProcess(StartedProcess&& other) noexcept;
  StartedProcess& operator=(StartedProcess&& other) noexcept;
  StartedProcess(const StartedProcess&) = delete;
  StartedProcess& operator=(const StartedProcess&) = delete;
  ~StartedProcess();

  // True while the child was started and has not ended on its own.
  bool running() const;
  int pid() const { return pid_; }

 private:
  friend Result<StartedProcess> start_process(const ProcessSpec& spec);
  friend Result<ProcessResult> finish_process(StartedProcess process, const ProcessSpec& spec, std::string_view input);
  void end();

  int pid_ = -1;
  Fd in_write_;
  Fd out_read_;
  Fd err_read_;
};

// Starts `spec`'s program as run_process does (its stdin_bytes, deadline
// and stop are finish_process's), with its standard input a pipe.
Result<StartedProcess> start_process(const ProcessSpec& spec);

// Hands a started child `input` on its standard input, then closes it, and
// collects the run as run_process does, with `spec`'s caps, deadline and
// stop flag; the deadline counts from this call. A child that ended before
// it was handed its input is a run like any other: its status and output
// are what it left.
Result<ProcessResult> finish_process(StartedProcess process, const ProcessSpec& spec, std::string_view input);

// Once the child itself has exited, a process it left behind may still hold
// the output pipes open; we read for this much longer and then stop, so such
// a leftover cannot keep the caller waiting. It is not killed.
inline constexpr std::chrono::milliseconds kDrainAfterExit{500};

Result<ProcessResult> run_process(const ProcessSpec& spec);

// Starts the program file at `path` (used as it is: no PATH lookup, no
// shell) with no arguments, in a session of its own (setsid), so the end of
// this program, its process group or its terminal does not end it. It
// inherits this process's environment, working folder and standard handles
// (only descriptors not marked close-on-exec), with an empty signal mask and
// default signal handling. It is neither waited for nor watched: once it
// ends it stays a zombie until this process ends (or reaps it by the process
// id answered). Fails with the operating system's error number when it
// cannot be started (ENOENT, EACCES, ENOEXEC …).
Result<int, int> start_detached(const std::string& path);

// Replaces this process with a fresh run of its own executable
// (/proc/self/exe) with the argument vector `argv` (argv[0] included) and
// the current environment: the program's restart. Only standard input,
// output and error and the descriptors the process was started with (see
// restart.h) cross into the new run; every other one, whoever
// opened it, is closed by the exec. The caller first lets go of whatever
// the new run takes over (locks, ports, windows) in an orderly way. Returns
// only when the replacement failed, with the system's description.
Error replace_process(const std::vector<std::string>& argv);

}  // namespace qf::app::platform
