// The picture decoder: a program of its own that decodes one picture
// (another device's, another program's, a file's: any picture the device
// handles), confined before it reads a byte of it, and ends.
//
// The device starts it with an empty environment and no descriptor but its
// standard streams, the picture (3) and its output (4), often before the
// picture has come. It ends with its parent, moves to "/" and clears its
// dumpable flag at once, and, while no job is there yet, readies what a job
// uses: it maps and touches the first part of its output and runs the
// decoding libraries once on a small picture of its own, so that a
// picture's work finds that memory and code in place. Then it waits for
// its job line on standard input (see decoder_protocol.h), cuts what it
// readied to the job's output limit, maps the picture, sets its kernel
// limits, no_new_privs and its seccomp filter (app/platform/sandbox.h),
// does the work and writes its verdict on its standard output. Whatever goes wrong
// past that point (a limit reached, a crash, a kill) costs this one
// picture: the device reads a missing or broken verdict as a picture that
// does not decode.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "app/pictures/decoder_protocol.h"
#include "app/pictures/decoder_work.h"
#include "app/platform/sandbox.h"

// Under AddressSanitizer: no leak check at exit. It runs in a thread that
// traces this process, which the filter refuses; and the process ends right
// after its one job anyway.
extern char** environ;

extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

using namespace qf::app::pictures;

// Exit statuses besides 0; the device reads any of them as a run that gave
// no verdict.
constexpr int kBadJob = 2;
constexpr int kNoSandbox = 3;
constexpr int kNoVerdict = 4;

// What is readied before the job: the output that a copied picture's
// bitmap and PNG take (a 1 MB picture needs 2 MB). Every page a process
// touches for the first time costs a fault; touched here, while the
// decoder waits, they cost the picture nothing. It stays within the run's
// margin (decoder_run.h).
constexpr std::size_t kReadyOutputBytes = std::size_t{4} << 20;
// Memory is readied this much at a time, and no more once the job is
// there: a job never waits for what it may not need.
constexpr std::size_t kReadySlice = std::size_t{256} << 10;

// The decoding libraries' first run in a process costs a millisecond more
// than the next: their code and tables are paged in, their buffers'
// memory first touched. A small PNG decoded here, before the job, pays it.
void ready_decoders() {
  constexpr std::uint32_t kSide = 16;
  const qf::app::image::Image small{kSide, kSide, qf::app::image::Bytes(std::size_t{kSide} * kSide * 4, 0x80)};
  auto png = qf::app::image::encode_png(small);
  if (!png) return;
  qf::app::image::Bytes bitmap(static_cast<std::size_t>(qf::app::image::dibv5_bytes({kSide, kSide})));
  (void)qf::app::image::decode_png_into_dibv5(*png, bitmap);
}

// Whether the job is there already.
bool job_waiting() {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  return ::poll(&input, 1, 0) == 1;
}

// Touches `bytes` at `at`, slice by slice, until the job comes.
void touch_until_job(std::uint8_t* at, std::size_t bytes) {
  for (std::size_t done = 0; done < bytes && !job_waiting(); done += kReadySlice) {
    ::explicit_bzero(at + done, std::min(kReadySlice, bytes - done));
  }
}

// The output: the first kReadyOutputBytes mapped and touched ahead, where
// a work that fits is written (the output stays that large: the device
// reads only the places the verdict gives); a larger output is mapped when
// the work asks for it.
class MappedOutput final : public OutputArea {
 public:
  void ready() {
    if (::ftruncate(kOutputFd, static_cast<off_t>(kReadyOutputBytes)) != 0) return;
    void* at = ::mmap(nullptr, kReadyOutputBytes, PROT_READ | PROT_WRITE, MAP_SHARED, kOutputFd, 0);
    if (at == MAP_FAILED) return;
    ready_ = static_cast<std::uint8_t*>(at);
    ready_bytes_ = kReadyOutputBytes;
    touch_until_job(ready_, kReadyOutputBytes);
  }

  // Cuts what was readied to the job's output limit, before the limit is
  // set: pages touched ahead count as output as much as any other.
  void limit_to(std::uint64_t bytes) {
    if (ready_bytes_ <= bytes) return;
    ::munmap(std::exchange(ready_, nullptr), kReadyOutputBytes);
    ready_bytes_ = 0;
    if (::ftruncate(kOutputFd, 0) != 0) ::_exit(kNoSandbox);
  }

  qf::Result<std::span<std::uint8_t>> reserve(std::uint64_t bytes) override {
    if (bytes == 0) return std::span<std::uint8_t>();
    if (ready_ != nullptr && bytes <= ready_bytes_) {
      return std::span<std::uint8_t>(ready_, static_cast<std::size_t>(bytes));
    }
    if (ready_ != nullptr) ::munmap(std::exchange(ready_, nullptr), kReadyOutputBytes);
    if (::ftruncate(kOutputFd, static_cast<off_t>(bytes)) != 0) return qf::Error::io("output too large");
    // Every byte of it is written: its pages are made in one go rather than
    // one fault at a time (a third less time for a bitmap of 484 MB).
    void* at = ::mmap(nullptr, static_cast<std::size_t>(bytes), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                      kOutputFd, 0);
    if (at == MAP_FAILED) return qf::Error::internal("out of memory");
    return std::span<std::uint8_t>(static_cast<std::uint8_t*>(at), static_cast<std::size_t>(bytes));
  }

 private:
  std::uint8_t* ready_ = nullptr;
  std::uint64_t ready_bytes_ = 0;
};

// The job line, read until the device closes standard input.
std::string read_job_line() {
  std::string line;
  char buf[512];
  while (line.size() <= kMaxJobBytes) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  return line;
}

std::uint64_t outcome(int result) { return result >= 0 ? 0 : static_cast<std::uint64_t>(errno); }

// What the decoder holds of the device, looked at before it is confined:
// descriptors besides its own five, and variables in its environment.
std::map<std::string, std::uint64_t> holdings() {
  std::uint64_t fds = 0;
  for (int fd = kOutputFd + 1; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) ++fds;
  }
  std::uint64_t variables = 0;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) ++variables;
  char folder[2] = {};
  const bool at_root = ::getcwd(folder, sizeof folder) != nullptr && folder[0] == '/';
  return {{"other_fds", fds},
          {"environment", variables},
          {"away_from_root", at_root ? 0u : 1u},
          {"dumpable", static_cast<std::uint64_t>(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0))}};
}

// The confinement's own test: each way out of it is tried, and the errno
// it met is reported (0: it worked, which the test treats as a failure).
Verdict try_escape(std::map<std::string, std::uint64_t> held) {
  Verdict verdict;
  verdict.ok = true;
  verdict.escape = std::move(held);
  const long opened = ::syscall(SYS_openat, AT_FDCWD, "/", O_RDONLY | O_CLOEXEC);
  verdict.escape["open"] = outcome(static_cast<int>(opened));
  if (opened >= 0) ::close(static_cast<int>(opened));
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  verdict.escape["socket"] = outcome(sock);
  if (sock >= 0) ::close(sock);
  char* const no_args[] = {const_cast<char*>("/bin/true"), nullptr};
  char* const no_env[] = {nullptr};
  verdict.escape["exec"] = outcome(::execve("/bin/true", no_args, no_env));
  rlimit more{RLIM_INFINITY, RLIM_INFINITY};
  verdict.escape["raise_limit"] = outcome(::setrlimit(RLIMIT_AS, &more));
  verdict.escape["write_input"] = outcome(static_cast<int>(::write(kInputFd, "x", 1)));
  // Memory its limits would not count, and advice beyond the allocator's.
  void* shared = ::mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  verdict.escape["shared_memory"] = shared == MAP_FAILED ? static_cast<std::uint64_t>(errno) : 0;
  if (shared != MAP_FAILED) ::munmap(shared, 1 << 20);
  void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  verdict.escape["advice"] = page == MAP_FAILED ? 0 : outcome(::madvise(page, 4096, MADV_MERGEABLE));
  return verdict;
}

}  // namespace

int main(int argc, char**) {
  if (argc != 1) {
    write_whole(2, "picture decoder: the job comes on standard input, not as arguments\n");
    return kBadJob;
  }
  // Ends with the device: a device that crashed leaves no decoder behind.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (auto detached = qf::app::platform::detach_from_start(); !detached) {
    write_whole(2, "picture decoder: " + detached.error().detail() + "\n");
    return kNoSandbox;
  }
  // The filter is built now, while the job may not be there yet; the
  // limits, which come with the job, are set when it is entered.
  auto filter = qf::app::platform::prepare_sandbox(decoder_sandbox_rules(DecodeJob{}));
  if (!filter) {
    write_whole(2, "picture decoder: " + filter.error().detail() + "\n");
    return kNoSandbox;
  }
  MappedOutput output;
  if (!job_waiting()) {
    output.ready();
    ready_decoders();
  }

  const std::string line = read_job_line();
  // Closed without a job: the device let this decoder go unused.
  if (line.empty()) return 0;
  auto job = parse_job_line(line);
  if (!job) {
    write_whole(2, "picture decoder: " + job.error().detail() + "\n");
    return kBadJob;
  }
  if (job->parent != 0 && static_cast<std::uint64_t>(::getppid()) != job->parent) return kBadJob;

  struct stat input_stat {};
  if (::fstat(kInputFd, &input_stat) != 0 || static_cast<std::uint64_t>(input_stat.st_size) != job->input_bytes) {
    write_whole(2, "picture decoder: the picture is not the size announced\n");
    return kBadJob;
  }
  const std::uint8_t* picture = nullptr;
  if (job->input_bytes > 0) {
    // Mapped whole at once: the decoders read all of it.
    void* at = ::mmap(nullptr, static_cast<std::size_t>(job->input_bytes), PROT_READ, MAP_PRIVATE | MAP_POPULATE,
                      kInputFd, 0);
    if (at == MAP_FAILED) return kBadJob;
    picture = static_cast<const std::uint8_t*>(at);
  }

  std::map<std::string, std::uint64_t> held;
  if (job->work == DecodeWork::kEscape) held = holdings();

  output.limit_to(job->output_bytes);
  if (auto confined = qf::app::platform::enter_sandbox(decoder_sandbox_rules(*job), *filter); !confined) {
    write_whole(2, "picture decoder: " + confined.error().detail() + "\n");
    return kNoSandbox;
  }

  Verdict verdict;
  if (job->work == DecodeWork::kEscape) {
    verdict = try_escape(std::move(held));
  } else {
    verdict =
        do_decode_work(*job, qf::app::image::ByteView(picture, static_cast<std::size_t>(job->input_bytes)), output);
  }
  return write_whole(STDOUT_FILENO, verdict_text(verdict)) ? 0 : kNoVerdict;
}
