// A stand-in for the picture decoder that answers as a taken-over one
// would: built as the decoder is (cmake/deps/30-image.cmake), started by the
// device the same way, but doing what its "picture" tells it. The picture
// is a script, one step a line:
//   output N        the output made N bytes and every byte written
//   say TEXT        TEXT and a newline on standard output (a verdict)
//   flood N         N bytes on standard output (0: without end)
//   flood-errors N  N bytes on standard error (0: without end)
//   hang            waits for ever
//   crash           ends by SIGSEGV
//   probe           confines itself with the decoder's rules for its job,
//                   fills its output to the size limit, unmaps it, then
//                   allocates and touches memory a MiB at a time until
//                   refused; its verdict ("escape") says how much it held:
//                   "output", "allocated", and "shared" (the errno of an
//                   anonymous shared mapping, 0 when it was had)
// It waits for its job line first, as the decoder does.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/pictures/decoder_protocol.h"
#include "app/platform/sandbox.h"

namespace {

using namespace qf::app::pictures;

// The whole input, from its start: the device wrote it through the same
// open file, whose offset stands at its end.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void flood(int fd, std::uint64_t bytes) {
  const std::string piece(64 << 10, 'x');
  const bool endless = bytes == 0;
  while (endless || bytes > 0) {
    const std::size_t n = endless ? piece.size() : static_cast<std::size_t>(std::min<std::uint64_t>(bytes, piece.size()));
    if (!write_whole(fd, std::string_view(piece).substr(0, n))) return;
    if (!endless) bytes -= n;
  }
}

void fill_output(std::uint64_t bytes) {
  if (::ftruncate(kOutputFd, static_cast<off_t>(bytes)) != 0 || bytes == 0) return;
  void* at = ::mmap(nullptr, static_cast<std::size_t>(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, kOutputFd, 0);
  if (at == MAP_FAILED) return;
  std::memset(at, 0xAB, static_cast<std::size_t>(bytes));
  ::munmap(at, static_cast<std::size_t>(bytes));
}

// What a taken-over decoder can hold within its confinement.
Verdict probe(const DecodeJob& job) {
  Verdict verdict;
  verdict.ok = true;
  const auto rules = decoder_sandbox_rules(job);
  // Growing the output past its limit is then refused, not fatal.
  std::signal(SIGXFSZ, SIG_IGN);
  auto filter = qf::app::platform::prepare_sandbox(rules);
  if (!filter || !qf::app::platform::enter_sandbox(rules, *filter)) {
    verdict.ok = false;
    verdict.error = "cannot confine the probe";
    return verdict;
  }
  // The output as large as the limit lets it grow, every page written,
  // then unmapped: its pages stay in the memfd.
  std::uint64_t output = 0;
  constexpr std::size_t kMiB = 1 << 20;
  while (::ftruncate(kOutputFd, static_cast<off_t>(output + kMiB)) == 0) output += kMiB;
  fill_output(output);
  std::uint64_t allocated = 0;
  for (;;) {
    void* block = ::mmap(nullptr, kMiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) break;
    std::memset(block, 0xCD, kMiB);
    allocated += kMiB;
  }
  for (;;) {
    void* heap = std::malloc(kMiB / 4);
    if (heap == nullptr) break;
    std::memset(heap, 0xEF, kMiB / 4);
    allocated += kMiB / 4;
  }
  void* shared = ::mmap(nullptr, kMiB, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  verdict.escape["output"] = output;
  verdict.escape["allocated"] = allocated;
  verdict.escape["shared"] = shared == MAP_FAILED ? static_cast<std::uint64_t>(errno) : 0;
  return verdict;
}

}  // namespace

int main() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::string line = [] {
    std::string job;
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) == 1) {
      job.push_back(c);
      if (c == '\n') break;
    }
    return job;
  }();
  if (line.empty()) return 0;
  auto job = parse_job_line(line);
  if (!job) return 2;
  std::istringstream script(read_all(kInputFd));
  std::string step;
  while (std::getline(script, step)) {
    std::istringstream words(step);
    std::string verb;
    words >> verb;
    std::uint64_t n = 0;
    if (verb == "output" && words >> n) {
      fill_output(n);
    } else if (verb == "say") {
      write_whole(STDOUT_FILENO, step.substr(4) + "\n");
    } else if (verb == "flood" && words >> n) {
      flood(STDOUT_FILENO, n);
    } else if (verb == "flood-errors" && words >> n) {
      flood(STDERR_FILENO, n);
    } else if (verb == "hang") {
      for (;;) ::pause();
    } else if (verb == "crash") {
      std::raise(SIGSEGV);
    } else if (verb == "probe") {
      write_whole(STDOUT_FILENO, verdict_text(probe(*job)));
    }
  }
  return 0;
}
