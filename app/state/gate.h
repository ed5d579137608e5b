// One holder at a time for a sequence of coroutine steps that must not
// interleave with another such sequence (read the relay's record, change it,
// store what was sent), where a std::mutex cannot be held across the waits.
//
//   auto hold = co_await gate.enter();
//   ... steps ...            // the gate opens again when `hold` goes
//
// A waiter holds no thread: it looks again every few milliseconds on a timer
// (the gate guards rare, short sequences, so a queue of parked handlers is
// not worth its lifetime rules), and a cancelled waiter leaves with the
// cancellation. Not re-entrant: a holder that enters again waits for itself.
// Thread safety: any thread.
#pragma once

#include <atomic>
#include <utility>

#include <asio/awaitable.hpp>

namespace qf::app {

class AsyncGate {
 public:
  AsyncGate() = default;
  AsyncGate(const AsyncGate&) = delete;
  AsyncGate& operator=(const AsyncGate&) = delete;

  class Hold {
   public:
    Hold(Hold&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold();

   private:
    friend class AsyncGate;
    explicit Hold(AsyncGate* gate) : gate_(gate) {}
    AsyncGate* gate_;
  };

  asio::awaitable<Hold> enter();

  // True while someone holds the gate (for tests).
  bool held() const { return held_.load(); }

 private:
  std::atomic<bool> held_{false};
};

}  // namespace qf::app
