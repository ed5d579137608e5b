// Internal to app/pictures: decoders started ahead of their pictures.
//
// Starting a decoder (the program loaded, the C library set up, the first
// pages of its output and heap touched) costs about as much as decoding a
// copied picture. So once a run is over, the device starts the decoder of
// the next picture, which readies itself and waits for its job; a run
// takes that one, or starts its own when none waits. Each decoder still
// decodes one picture and ends: a spare has seen no picture, so nothing of
// one sender's picture is ever left for another's. The first spare starts
// after the first picture, never with the program.
//
// A spare is killed and reaped when the device's quit begins (or its state
// goes), and ends with the thread that started it (one of the runtime's,
// which live until the quit); a run that finds its spare ended starts
// another.
//
// Thread safety: DecoderSpares may be used from any number of threads.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "app/pictures/decoder_run.h"
#include "app/runtime/runtime.h"
#include "app/state/app_state.h"
#include "core/result.h"

namespace qf::app::pictures {

class DecoderSpares {
 public:
  // The spare, when one of `program` waits and has not ended; else a
  // decoder started now.
  Result<StartedDecoder> take(const std::string& program);
  // Starts the next spare unless one waits or the spares were closed (the
  // quit began). A spare that cannot be started is left out: the next run
  // starts its own.
  void refill(const std::string& program);
  // Kills and reaps the spare, once `runtime`'s shutdown begins; from then
  // on none is started. Called any number of times, it registers once.
  void close_on_shutdown(Runtime& runtime);

 private:
  void close();

  std::mutex mu_;
  std::optional<StartedDecoder> spare_;
  std::string program_;
  bool closed_ = false;
  bool watching_ = false;
};

// The device's spares (kept in its state).
DecoderSpares& decoder_spares(AppState& state);

}  // namespace qf::app::pictures
