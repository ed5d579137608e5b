#include "app/pictures/decoder_run.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "app/platform/fd.h"
#include "app/platform/process.h"
#include "core/log/log.h"

namespace qf::app::pictures {
namespace {

using image::ByteView;
using image::Bytes;
using platform::Fd;

// A large result is read this much at a time, and that much of the memfd
// let go at once: the device never holds a large picture twice.
constexpr std::size_t kReadPiece = 4u << 20;

// What the decoder writes on standard error: a line or two at most.
constexpr std::size_t kStderrCap = 4096;

Error os_error(const char* step) { return Error::io(std::string(step) + ": " + std::strerror(errno)); }

Result<Fd> picture_memfd(ByteView picture) {
  Fd fd(::memfd_create("picture", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.open()) return os_error("picture memfd");
  std::size_t done = 0;
  while (done < picture.size()) {
    const ssize_t n = ::write(fd.get(), picture.data() + done, picture.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return os_error("picture memfd");
    done += static_cast<std::size_t>(n);
  }
  // Sealed: the decoder can neither change the picture nor make it grow.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return os_error("picture memfd seal");
  }
  return fd;
}

// The section's bytes, read piece by piece; each piece read is punched out
// of the memfd, and the copy grows only as pieces come (reserved, never
// filled ahead), so the output and the copy never both hold the picture.
Result<Bytes> read_section(int fd, const Section& section) {
  Bytes out;
  Bytes piece;
  try {
    out.reserve(static_cast<std::size_t>(section.bytes));
    piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, section.bytes)));
  } catch (const std::bad_alloc&) {
    return Error::internal("out of memory");
  }
  std::uint64_t done = 0;
  while (done < section.bytes) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), section.bytes - done));
    const ssize_t n = ::pread(fd, piece.data(), want, static_cast<off_t>(section.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::corrupt("picture decoder output cut short");
    out.insert(out.end(), piece.begin(), piece.begin() + n);
    ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(section.offset + done), n);
    done += static_cast<std::uint64_t>(n);
  }
  return out;
}

Result<image::Image> read_pixels(int fd, const Section& section) {
  auto bytes = read_section(fd, section);
  if (!bytes) return bytes.error();
  return image::Image{section.width, section.height, std::move(*bytes)};
}

// How a run that gave no usable verdict ended, for the log and the error.
std::string ending(const platform::ProcessResult& ran) {
  if (ran.term_signal != 0) return "ended by signal " + std::to_string(ran.term_signal);
  return "ended with status " + std::to_string(ran.exit_code);
}

}  // namespace

DecodeJob limited_job(DecodeJob job, std::uint64_t input_bytes) {
  job.input_bytes = input_bytes;
  job.output_bytes = job.lane_memory;
  job.address_space = kDecoderMarginBytes + input_bytes + job.lane_memory;
  job.parent = static_cast<std::uint64_t>(::getpid());
  return job;
}

Result<DecoderRun> run_decoder(const DecoderSetup& setup, ByteView picture, const DecodeJob& job) {
  if (job.input_bytes != picture.size()) return Error::invalid_argument("job for another picture");
  auto input = picture_memfd(picture);
  if (!input) return input.error();
  Fd output(::memfd_create("decoded", MFD_CLOEXEC));
  if (!output.open()) return os_error("output memfd");

  platform::ProcessSpec spec;
  spec.program = setup.program;
  spec.args = job_arguments(job);
  spec.child_fds = {input->get(), output.get()};
  spec.clean_start = true;
  spec.deadline = setup.deadline;
  spec.stop = setup.stop;
  spec.stdout_cap = kMaxVerdictBytes + 1;
  spec.stderr_cap = kStderrCap;
  auto ran = platform::run_process(spec);
  input->reset();
  auto& log = log::get("pictures");
  if (!ran) {
    if (ran.error().code() == Error::Code::kCancelled) return Error::cancelled("decoding stopped");
    if (ran.error().code() == Error::Code::kTimeout) {
      log.warn("picture decoder killed past its deadline");
      return Error::corrupt("picture decoder ran past its deadline");
    }
    log.warn("picture decoder cannot start: {}", ran.error().detail());
    return Error::io("picture decoder cannot start: " + ran.error().detail());
  }
  if (!ran->succeeded()) {
    log.info("picture decoder {}", ending(*ran));
    return Error::corrupt("picture decoder " + ending(*ran));
  }
  auto verdict = parse_verdict(ran->out);
  if (!verdict) return verdict.error();
  if (!verdict->ok) {
    if (verdict->stage == "header") return Error::invalid_argument(verdict->error);
    return Error::corrupt(verdict->error);
  }

  struct stat st {};
  if (::fstat(output.get(), &st) != 0) return os_error("output memfd");
  if (auto checked = check_verdict(*verdict, job, static_cast<std::uint64_t>(st.st_size)); !checked) {
    log.warn("picture decoder answer refused: {}", checked.error().detail());
    return checked.error();
  }

  DecoderRun run;
  run.verdict = std::move(*verdict);
  const Verdict& v = run.verdict;
  if (v.dib) {
    auto dib = read_section(output.get(), *v.dib);
    if (!dib) return dib.error();
    // The header is the device's own: only the pixels come from the decoder.
    image::write_dibv5_header(*dib, {v.dib->width, v.dib->height});
    run.dib = std::move(*dib);
  }
  if (v.pixels) {
    auto pixels = read_pixels(output.get(), *v.pixels);
    if (!pixels) return pixels.error();
    run.pixels = std::move(*pixels);
  }
  if (v.thumb) {
    auto thumb = read_pixels(output.get(), *v.thumb);
    if (!thumb) return thumb.error();
    run.thumbnail = std::move(*thumb);
  }
  if (v.png) {
    auto png = read_section(output.get(), *v.png);
    if (!png) return png.error();
    run.png = std::move(*png);
  }
  return run;
}

}  // namespace qf::app::pictures
