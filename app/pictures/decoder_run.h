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

// The decoder program's file name, and where this build made it.
inline constexpr std::string_view kDecoderProgramName = "quillfern-decoder";
std::string built_decoder_program();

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

// The job with its kernel limits and parent filled in from its allowance
// and the picture's size: its address space is kDecoderMarginBytes, the
// picture and its allowance; its output, at most its allowance.
DecodeJob limited_job(DecodeJob job, std::uint64_t input_bytes);

// Runs the decoder for `job` (limits filled in, see limited_job) on
// `picture`. Errors:
// - kCancelled when `setup.stop` was set (the decoder is killed);
// - kCorrupt for a picture that does not decode (the decoders' text), and
//   for a decoder that died, ran past its deadline, or answered something
//   that does not check out: each costs this picture only;
// - kIo when the decoder cannot be started or its memfds made.
Result<DecoderRun> run_decoder(const DecoderSetup& setup, image::ByteView picture, const DecodeJob& job);

}  // namespace qf::app::pictures
