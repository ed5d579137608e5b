// PacedStateChanges: "state-changed" for what strangers do, at most once a
// period.
//
// The window fetches the whole state on every "state-changed". Devices in
// none of this device's groups (an mDNS resolution, a nearby ask), and
// anything said in the clear (a hello, whatever id it names), can be made
// up by the thousand a second, so what they change is told through this
// pacer:
// a request when the last paced event is at least a period old emits at
// once; requests within the period are owed one event, which the pacing
// task (run) emits when the period is over. Any number of requests within
// one period thus give one event, and the last change is never left untold.
// What members prove with a group's key does not come here: it is emitted
// at once.
//
// Without the pacing task (tests that do not start it) an owed event stays
// owed; the immediate ones still go out.
//
// Thread safety: request() from any thread; run() on one coroutine at a
// time. The lock is held only around the pacer's own fields; events are
// emitted after it is released.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "app/state/shell.h"
#include "app/state/signals.h"

namespace qf::app {

class PacedStateChanges {
 public:
  // `period`: the least time between two paced events; 0 emits every
  // request at once.
  explicit PacedStateChanges(std::chrono::milliseconds period) : period_(period) {}
  PacedStateChanges(const PacedStateChanges&) = delete;
  PacedStateChanges& operator=(const PacedStateChanges&) = delete;

  std::chrono::milliseconds period() const { return period_; }

  // Emits "state-changed" to `shell` now, or owes it to the end of the
  // period.
  void request(Shell& shell);

  // The pacing task: emits an owed event to `shell` once its period is
  // over. Runs until its coroutine is cancelled.
  asio::awaitable<void> run(Shell& shell);

 private:
  const std::chrono::milliseconds period_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_emit_;  // under mu_
  bool owed_ = false;                                                // under mu_
  WakeSignal owed_signal_;  // an event became owed
};

}  // namespace qf::app
