// Wake-up signals shared between threads and coroutines.
//
// WakeSignal keeps one stored permit: wake_one() releases one current waiter,
// or, when nobody waits, stores a single permit so that the next wait returns
// at once; further wakes while a permit is stored merge into it. The presence
// loop and the relay supervisor wait on these, each with a timer.
//
// BroadcastSignal stores nothing: wake_all() releases every waiter registered
// before the call. A waiter registers first, then re-checks its data, then
// waits, so a change between the check and the wait still releases it.
//
// Both work from plain threads (wait_for) and from Asio coroutines
// (async_wait); a waiting coroutine holds no thread. Thread safety: every
// member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include <asio/awaitable.hpp>

namespace qf::app {

namespace detail {
struct Waiter;
}

class WakeSignal {
 public:
  WakeSignal() = default;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void wake_one();

  // True when woken (or a permit was stored), false when the time ran out.
  bool wait_for(std::chrono::milliseconds timeout);
  asio::awaitable<bool> async_wait(std::chrono::milliseconds timeout);

  // Waits in progress. A wake takes its waiter off at once, so tests use it
  // to know that a loop has come back to its wait.
  std::size_t waiting();

 private:
  std::mutex mu_;
  bool permit_ = false;
  std::list<std::shared_ptr<detail::Waiter>> waiters_;
};

class BroadcastSignal {
 public:
  BroadcastSignal() = default;
  BroadcastSignal(const BroadcastSignal&) = delete;
  BroadcastSignal& operator=(const BroadcastSignal&) = delete;

  // A place in the queue of waiters, taken before re-checking the data.
  // Destroying it unregisters.
  class Registration {
   public:
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept = default;
    ~Registration();

    // True when woken since registration, false when the time ran out.
    bool wait_for(std::chrono::milliseconds timeout);
    asio::awaitable<bool> async_wait(std::chrono::milliseconds timeout);

   private:
    friend class BroadcastSignal;
    Registration(BroadcastSignal* owner, std::shared_ptr<detail::Waiter> w) : owner_(owner), waiter_(std::move(w)) {}
    BroadcastSignal* owner_;
    std::shared_ptr<detail::Waiter> waiter_;
  };

  Registration register_waiter();
  void wake_all();

  // Registrations not yet woken or dropped: tests use it to know that a
  // waiter has registered, so that any later wake reaches it.
  std::size_t registered();

 private:
  std::mutex mu_;
  std::list<std::shared_ptr<detail::Waiter>> waiters_;
};

}  // namespace qf::app
