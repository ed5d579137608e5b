// The picture decoder: a program of its own that decodes one picture
// another device sent, confined before it reads a byte of it, and ends.
//
// The device starts it with the job on its command line (see
// decoder_protocol.h), an empty environment and no descriptor but its
// standard streams, the picture (3) and its output (4). It ends with its
// parent, maps the picture, sets its kernel limits, no_new_privs and its
// seccomp filter (app/platform/sandbox.h), does the work and writes its
// verdict on its standard output. Whatever goes wrong past that point (a
// limit reached, a crash, a kill) costs this one picture: the device reads
// a missing or broken verdict as a picture that does not decode.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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

class MappedOutput final : public OutputArea {
 public:
  qf::Result<std::span<std::uint8_t>> reserve(std::uint64_t bytes) override {
    if (bytes == 0) return std::span<std::uint8_t>();
    if (::ftruncate(kOutputFd, static_cast<off_t>(bytes)) != 0) return qf::Error::io("output too large");
    void* at = ::mmap(nullptr, static_cast<std::size_t>(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, kOutputFd, 0);
    if (at == MAP_FAILED) return qf::Error::internal("out of memory");
    return std::span<std::uint8_t>(static_cast<std::uint8_t*>(at), static_cast<std::size_t>(bytes));
  }
};

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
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
  return {{"other_fds", fds}, {"environment", variables}};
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
  return verdict;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto job = parse_job_arguments(args);
  if (!job) {
    write_all(2, "picture decoder: " + job.error().detail() + "\n");
    return kBadJob;
  }
  // Ends with the device: a device that crashed leaves no decoder behind.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (job->parent != 0 && static_cast<std::uint64_t>(::getppid()) != job->parent) return kBadJob;

  struct stat input_stat {};
  if (::fstat(kInputFd, &input_stat) != 0 || static_cast<std::uint64_t>(input_stat.st_size) != job->input_bytes) {
    write_all(2, "picture decoder: the picture is not the size announced\n");
    return kBadJob;
  }
  const std::uint8_t* picture = nullptr;
  if (job->input_bytes > 0) {
    void* at = ::mmap(nullptr, static_cast<std::size_t>(job->input_bytes), PROT_READ, MAP_PRIVATE, kInputFd, 0);
    if (at == MAP_FAILED) return kBadJob;
    picture = static_cast<const std::uint8_t*>(at);
  }

  std::map<std::string, std::uint64_t> held;
  if (job->work == DecodeWork::kEscape) held = holdings();

  qf::app::platform::SandboxRules rules;
  rules.address_space_bytes = job->address_space;
  rules.file_bytes = job->output_bytes;
  rules.input_fd = STDIN_FILENO;
  rules.output_fds = {STDOUT_FILENO, STDERR_FILENO};
  rules.resizable_fd = kOutputFd;
  if (auto confined = qf::app::platform::enter_sandbox(rules); !confined) {
    write_all(2, "picture decoder: " + confined.error().detail() + "\n");
    return kNoSandbox;
  }

  Verdict verdict;
  if (job->work == DecodeWork::kEscape) {
    verdict = try_escape(std::move(held));
  } else {
    MappedOutput output;
    verdict = do_decode_work(*job, qf::app::image::ByteView(picture, static_cast<std::size_t>(job->input_bytes)),
                             output);
  }
  return write_all(STDOUT_FILENO, verdict_text(verdict)) ? 0 : kNoVerdict;
}
