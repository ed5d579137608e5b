// Sound output through the desktop's sound server (PulseAudio, or PipeWire
// speaking its protocol): one stream of interleaved float samples at a
// given rate and channel count, on the default device or, failing that, the
// first device on which a stream opens. Never starts a server of its own.
//
// Each stream has its own connection and main loop, and every wait on the
// server has a bound: a missing server fails at once, one that accepts and
// never answers fails after connect_timeout, one that stops taking samples
// or draining after stall_timeout.
//
// The server's client library is not linked: the first open() loads it
// (kPulseLibrary), once for the process, and keeps it to the end.
//
// Thread safety: a stream belongs to one thread at a time (the sound
// player's); separate streams are independent. The first open() may come
// from several threads at once: the library is loaded by one of them and
// never changed after.
//
// Errors: open() answers nullptr when there is no usable output (no client
// library, no server, no answer, a format no device takes); write() answers
// false once the stream broke. Only a missing client library is logged,
// once: a sound that cannot play is silence.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "core/result.h"

namespace qf::app::platform {

// The sound server's client library, by its file name with its ABI version.
inline constexpr const char* kPulseLibrary = "libpulse.so.0";

// Loads the client library `file_name` and takes every function a stream
// calls from it, as the first open() does with kPulseLibrary, then lets it
// go; the loader's error (a missing library or function) when that fails.
Result<void, std::string> check_pulse_library(const std::string& file_name);

struct PulseOptions {
  // Server address in the sound server's own syntax ("unix:/path",
  // "tcp:host:port"); empty means the desktop's usual server.
  std::string server;
  // Bound on reaching the server and opening a stream. A missing server
  // fails at once; one that accepts but never answers fails after this.
  std::chrono::milliseconds connect_timeout{2'000};
  // Bound on any wait for the server while playing (room to write, drain
  // progress) before the sound is abandoned. Servers legitimately leave a
  // full buffer alone for a second (measured with a null output), so this
  // is generous.
  std::chrono::milliseconds stall_timeout{5'000};
};

// One open output stream. Destroying it closes it at once, dropping whatever
// has not played yet.
class PulseOutput {
 public:
  // Opens a stream of `channels` interleaved float samples per frame at
  // `rate` frames per second; nullptr when no output takes it.
  static std::unique_ptr<PulseOutput> open(const PulseOptions& options, int rate, int channels);
  ~PulseOutput();
  PulseOutput(const PulseOutput&) = delete;
  PulseOutput& operator=(const PulseOutput&) = delete;

  // Queues whole frames; blocks while the server catches up, never longer
  // than the stall bound without progress. False when the stream broke.
  bool write(std::span<const float> samples);
  // Blocks until everything written has played: at most the server's
  // buffer plus the stall bound.
  void drain();

 private:
  class Impl;
  explicit PulseOutput(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qf::app::platform
