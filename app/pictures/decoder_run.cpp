#include "app/pictures/decoder_run.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "app/pictures/decoder_spares.h"
#include "app/platform/fd.h"
#include "app/platform/process.h"
#include "core/log/log.h"
#include "core/text/unicode.h"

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

// Writes the picture into the decoder's input memfd and seals it.
Result<void> fill_picture(const Fd& fd, ByteView picture) {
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
  return {};
}

// Asks for huge pages under the part of [at, at + bytes) that holds whole
// ones. A large picture's copy is touched page by page as it is read; with
// pages of 4 KiB, faulting them in took four times as long as reading the
// picture (484 MB: 2.5 s against 0.4 s with huge pages, on this machine's
// virtual CPUs).
void ask_huge_pages(void* at, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(at) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(at) + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// The section's bytes, read piece by piece straight into the copy; each
// piece read is punched out of the memfd, and the copy grows a piece at a
// time (reserved, never filled ahead), so the output and the copy never
// both hold the picture.
Result<Bytes> read_section(int fd, const Section& section) {
  Bytes out;
  try {
    out.reserve(static_cast<std::size_t>(section.bytes));
  } catch (const std::bad_alloc&) {
    return Error::internal("out of memory");
  }
  ask_huge_pages(out.data(), out.capacity());
  std::uint64_t done = 0;
  while (done < section.bytes) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, section.bytes - done));
    out.resize(static_cast<std::size_t>(done) + want);
    const ssize_t n = ::pread(fd, out.data() + done, want, static_cast<off_t>(section.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::corrupt("picture decoder output cut short");
    ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(section.offset + done), n);
    done += static_cast<std::uint64_t>(n);
    out.resize(static_cast<std::size_t>(done));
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

Result<StartedDecoder> start_decoder(const std::string& program) {
  StartedDecoder decoder;
  decoder.input = platform::Fd(::memfd_create("picture", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!decoder.input.open()) return os_error("picture memfd");
  decoder.output = platform::Fd(::memfd_create("decoded", MFD_CLOEXEC));
  if (!decoder.output.open()) return os_error("output memfd");
  platform::ProcessSpec spec;
  spec.program = program;
  spec.child_fds = {decoder.input.get(), decoder.output.get()};
  spec.clean_start = true;
  auto process = platform::start_process(spec);
  if (!process) return process.error();
  decoder.process = std::move(*process);
  return decoder;
}

DecodeJob limited_job(DecodeJob job, std::uint64_t input_bytes, std::uint64_t output_bytes) {
  job.input_bytes = input_bytes;
  job.output_bytes = std::min(output_bytes, job.lane_memory);
  job.data_bytes = kDecoderMarginBytes + job.lane_memory - job.output_bytes;
  job.address_space = kDecoderMarginBytes + input_bytes + job.lane_memory;
  job.parent = static_cast<std::uint64_t>(::getpid());
  return job;
}

std::string decoder_text(std::string_view text) {
  return log::escape_for_log(text::first_chars(text::to_valid_utf8(text), kDecoderTextChars));
}

Result<DecoderRun> run_decoder(const DecoderSetup& setup, ByteView picture, const DecodeJob& job) {
  if (job.input_bytes != picture.size()) return Error::invalid_argument("job for another picture");
  auto& log = log::get("pictures");
  auto decoder = setup.spares != nullptr ? setup.spares->take(setup.program) : start_decoder(setup.program);
  if (!decoder) {
    const Error cannot = Error::io("picture decoder " + setup.program + " cannot start: " + decoder.error().detail());
    if (setup.report_start) setup.report_start(&cannot);
    return cannot;
  }
  if (setup.report_start) setup.report_start(nullptr);
  if (auto filled = fill_picture(decoder->input, picture); !filled) return filled.error();
  const Fd output = std::move(decoder->output);

  platform::ProcessSpec spec;
  spec.program = setup.program;
  spec.deadline = setup.deadline;
  spec.stop = setup.stop;
  spec.stdout_cap = kMaxVerdictBytes;
  spec.stderr_cap = kStderrCap;
  spec.end_past_cap = true;
  auto ran = platform::finish_process(std::move(decoder->process), spec, job_line(job));
  decoder->input.reset();
  // However the run ends, once it is over (its results read) the next
  // picture's decoder starts.
  struct StartNext {
    const DecoderSetup& setup;
    ~StartNext() {
      if (setup.start_next) setup.start_next();
    }
  } start_next{setup};
  if (!ran) {
    if (ran.error().code() == Error::Code::kCancelled) return Error::cancelled("decoding stopped");
    if (ran.error().code() == Error::Code::kTimeout) {
      log.warn("picture decoder killed past its deadline");
      return Error::corrupt("picture decoder ran past its deadline");
    }
    if (ran.error().code() == Error::Code::kCorrupt) {
      log.warn("picture decoder killed: {}", ran.error().detail());
      return Error::corrupt("picture decoder wrote " + ran.error().detail());
    }
    log.warn("picture decoder run failed: {}", ran.error().detail());
    return Error::io("picture decoder run failed: " + ran.error().detail());
  }
  if (!ran->succeeded()) {
    log.info("picture decoder {}", ending(*ran));
    return Error::corrupt("picture decoder " + ending(*ran));
  }
  auto verdict = parse_verdict(ran->out);
  if (!verdict) return verdict.error();
  if (!verdict->ok) {
    if (verdict->stage == "header") return Error::invalid_argument(decoder_text(verdict->error));
    return Error::corrupt(decoder_text(verdict->error));
  }

  struct stat st {};
  if (::fstat(output.get(), &st) != 0) return os_error("output memfd");
  if (auto checked = check_verdict(*verdict, job, static_cast<std::uint64_t>(st.st_size), picture); !checked) {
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
  run.png_as_sent = v.png_as_sent;
  return run;
}

}  // namespace qf::app::pictures
