// Internal to app/pictures: one run of the picture decoder process, from
// the device's side. A decoder started clean (decoder_spares.h) is taken,
// the picture copied into its memfd and sealed, its job handed over, and
// it is waited for on the calling thread (a picture lane's). Its verdict
// and every result are checked before anything of them is used.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/image/image.h"
#include "app/pictures/decoder_protocol.h"
#include "app/platform/fd.h"
#include "app/platform/process.h"
#include "core/result.h"

namespace qf::app::pictures {

// The decoder program's file name, beside the program's own.
inline constexpr std::string_view kDecoderProgramName = "quillfern-decoder";

// What the decoder may map and allocate beyond its allowance and its
// picture: the program and its libraries, its stack, the allocator's own
// bookkeeping.
inline constexpr std::uint64_t kDecoderMarginBytes = std::uint64_t{64} << 20;

class DecoderSpares;  // decoder_spares.h

struct DecoderSetup {
  std::string program;
  std::chrono::milliseconds deadline{30'000};
  // Set when the device quits: the decoder is killed at once.
  const std::atomic<bool>* stop = nullptr;
  // The device's decoders started ahead: a run takes one, and calls
  // start_next once its decoder is over, which starts the next one
  // (DecoderSpares::refill). Without them each run starts its own.
  DecoderSpares* spares = nullptr;
  std::function<void()> start_next = nullptr;
  // Told whether the run's decoder started: the error when it could not
  // (kIo, naming the program and the system's reason), none when it did.
  std::function<void(const Error* cannot_start)> report_start = nullptr;
};

// A run's checked results. With fits false, none: the work was not begun.
struct DecoderRun {
  Verdict verdict;
  std::optional<image::Image> pixels;
  std::optional<image::Image> thumbnail;
  std::optional<image::Bytes> dib;
  std::optional<image::Bytes> png;
  // The filtered PNG is the picture as it was sent (png is none).
  bool png_as_sent = false;
};

// A decoder process waiting for its job, with the device's ends of its
// memfds: the picture's (empty until the device fills and seals it) and
// the results'.
struct StartedDecoder {
  platform::StartedProcess process;
  platform::Fd input;
  platform::Fd output;
};

// Starts `program` as a decoder that waits for its job. Errors: kNotFound
// when the program does not exist, kIo when it or its memfds cannot be
// made.
Result<StartedDecoder> start_decoder(const std::string& program);

// The job with its kernel limits and parent filled in from its allowance,
// the picture's size and its output's, fixed before the work: its output
// may reach `output_bytes` (at most its allowance); what it allocates of its
// own, kDecoderMarginBytes and the rest of its allowance; and its address
// space, kDecoderMarginBytes, the picture and its allowance (the output's
// mapping included). Whatever the decoder does, unmapping its output
// included, its memory and its output together stay within its allowance,
// its picture and the margin.
DecodeJob limited_job(DecodeJob job, std::uint64_t input_bytes, std::uint64_t output_bytes);

// The most a decoder's text (a verdict's error) is given as, once made
// one line of valid UTF-8 with its control characters escaped: for the log
// and for a sender's refusal.
inline constexpr std::size_t kDecoderTextChars = 200;
std::string decoder_text(std::string_view text);

// Runs the decoder for `job` (limits filled in, see limited_job) on
// `picture`. Errors:
// - kCancelled when `setup.stop` was set (the decoder is killed);
// - kInvalidArgument or kCorrupt for a picture that does not decode (the
//   decoders' text, see decoder_text), and kCorrupt for a decoder that
//   died, ran past its deadline, wrote past the caps of its standard output
//   or error (killed at once), or answered something that does not check
//   out (check_verdict): each costs this picture only;
// - kIo when the decoder cannot be started ("picture decoder <program>
//   cannot start: <reason>") or its memfds made: this device's fault, never
//   the picture's.
Result<DecoderRun> run_decoder(const DecoderSetup& setup, image::ByteView picture, const DecodeJob& job);

}  // namespace qf::app::pictures
