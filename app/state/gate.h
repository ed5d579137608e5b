// A bounded number of holders at a time for sequences of coroutine steps
// that must not all run at once, where a std::mutex cannot be held across
// the waits: one holder for a sequence that must not interleave with another
// (read the relay's record, change it, store what was sent), or a few for
// work whose memory must stay bounded (large sealed copies being sent).
//
//   auto hold = co_await gate.enter();
//   ... steps ...            // the place is given up again when `hold` goes
//
// Waiters get in in the order they asked. A waiter holds no thread: it looks
// again every few milliseconds on a timer (the gate guards rare sequences, so
// a queue of parked handlers is not worth its lifetime rules), and a
// cancelled waiter leaves with the cancellation, giving up its turn. Not
// re-entrant: a holder that enters again may wait for itself.
// Thread safety: any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include <asio/awaitable.hpp>

namespace qf::app {

class AsyncGate {
 public:
  // REQUIRES: capacity >= 1.
  explicit AsyncGate(unsigned capacity = 1) : capacity_(capacity) {}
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
  bool held() const { return holders() > 0; }
  // How many hold it now.
  unsigned holders() const;
  // How many wait for a place now (for tests).
  unsigned waiting() const;

 private:
  class Turn;

  const unsigned capacity_;
  mutable std::mutex mu_;
  unsigned holders_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::deque<std::uint64_t> waiting_;  // tickets of the waiters, first come first
};

}  // namespace qf::app
