// A bounded number of units held at a time for sequences of coroutine steps
// that must not all run at once, where a std::mutex cannot be held across
// the waits: one holder for a sequence that must not interleave with another
// (read the relay's record, change it, store what was sent), a few for work
// whose memory must stay bounded (large sealed copies being sent), or
// weighted holds against a budget (bytes of decoded pixels: each picture
// holds what it decodes to).
//
//   auto hold = co_await gate.enter();        // one unit
//   auto share = co_await budget.enter(bytes); // `bytes` units
//   ... steps ...            // the units are given back when the hold goes
//
// Waiters get in in the order they asked: a light waiter never overtakes a
// heavy one before it, even when it would fit. A weight above the capacity
// is cut to the capacity, so it gets in alone once nothing else holds. A
// waiter holds no thread: it looks again every few milliseconds on a timer
// (the gate guards rare sequences, so a queue of parked handlers is not
// worth its lifetime rules), and a cancelled waiter leaves with the
// cancellation, giving up its turn. close() (shutdown) sends every waiter
// and every later enter away with operation_aborted. Not re-entrant: a
// holder that enters again may wait for itself.
// Thread safety: any thread. The gate must outlive its holds and waiters.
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
  explicit AsyncGate(std::uint64_t capacity = 1) : capacity_(capacity) {}
  AsyncGate(const AsyncGate&) = delete;
  AsyncGate& operator=(const AsyncGate&) = delete;

  class Hold {
   public:
    Hold(Hold&& other) noexcept
        : gate_(std::exchange(other.gate_, nullptr)), weight_(std::exchange(other.weight_, 0)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold();

   private:
    friend class AsyncGate;
    Hold(AsyncGate* gate, std::uint64_t weight) : gate_(gate), weight_(weight) {}
    AsyncGate* gate_;
    std::uint64_t weight_;
  };

  // Takes `weight` units (at most the capacity) once they fit and every
  // earlier waiter got in or left. Throws operation_aborted when the wait is
  // cancelled or the gate is closed.
  asio::awaitable<Hold> enter(std::uint64_t weight = 1);

  // Ends every wait and every later enter with operation_aborted; holds
  // already given stay until they go.
  void close();

  // True while someone holds the gate (for tests).
  bool held() const { return holders() > 0; }
  // How many hold it now.
  unsigned holders() const;
  // How many units they hold together.
  std::uint64_t in_use() const;
  // How many wait for a place now (for tests).
  unsigned waiting() const;

 private:
  class Turn;

  const std::uint64_t capacity_;
  mutable std::mutex mu_;
  unsigned holders_ = 0;
  std::uint64_t in_use_ = 0;
  bool closed_ = false;
  std::uint64_t next_ticket_ = 0;
  std::deque<std::uint64_t> waiting_;  // tickets of the waiters, first come first
};

}  // namespace qf::app
