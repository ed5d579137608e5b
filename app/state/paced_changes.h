// Pacer: something told at most once a period, and never left untold; and
// PacedStateChanges, the pacer of "state-changed" for what strangers do.
//
// A request when the last telling is at least a period old is told at once
// (the caller tells it); requests within the period are owed one telling,
// which is given when the period is over: by the pacing task (run), or by a
// task the request that made it owed starts (tell_when_due), which ends
// then. Any number of requests within one period thus give one telling, and
// the last change is never left untold.
//
// The window fetches the whole state on every "state-changed". Devices in
// none of this device's groups (an mDNS resolution, a nearby ask), and
// anything said in the clear (a hello, whatever id it names), can be made
// up by the thousand a second, so what they change is told through
// stranger_changes (a PacedStateChanges). What members prove with a group's
// key does not go there: it is emitted at once.
//
// Without the pacing task (tests that do not start it) an owed telling
// stays owed; the immediate ones still go out.
//
// Thread safety: request() from any thread; run() on one coroutine at a
// time. The lock is held only around the pacer's own fields; the telling
// runs after it is released.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "app/state/shell.h"
#include "app/state/signals.h"

namespace qf::app {

class Pacer {
 public:
  // `period`: the least time between two tellings; 0 tells every request at
  // once.
  explicit Pacer(std::chrono::milliseconds period) : period_(period) {}
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  std::chrono::milliseconds period() const { return period_; }

  // What a request asks of its caller.
  enum class Turn {
    kTellNow,    // tell now (which tells whatever was owed too)
    kOwedFirst,  // a telling is owed to the end of the period, from this request on
    kOwed,       // a telling was owed already
  };
  Turn request();

  // Gives the owed telling, if any, once its period is over (unless a
  // request told it first), by calling `tell`; then ends.
  asio::awaitable<void> tell_when_due(std::function<void()> tell);

  // The pacing task: gives every owed telling when its period is over. Runs
  // until its coroutine is cancelled.
  asio::awaitable<void> run(std::function<void()> tell);

 private:
  const std::chrono::milliseconds period_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_told_;  // under mu_
  bool owed_ = false;                                               // under mu_
  WakeSignal owed_signal_;  // a telling became owed
};

class PacedStateChanges {
 public:
  explicit PacedStateChanges(std::chrono::milliseconds period) : pacer_(period) {}

  std::chrono::milliseconds period() const { return pacer_.period(); }

  // Emits "state-changed" to `shell` now, or owes it to the end of the
  // period.
  void request(Shell& shell);

  // The pacing task: emits an owed event to `shell` once its period is
  // over. Runs until its coroutine is cancelled.
  asio::awaitable<void> run(Shell& shell);

 private:
  Pacer pacer_;
};

}  // namespace qf::app
