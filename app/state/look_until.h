// The waiting rule of readers on a BroadcastSignal (the chat notifier, the
// agent inbox's notifier), in one place.
//
// Thread safety: as BroadcastSignal; the callables run on the waiting task.
#pragma once

#include <chrono>
#include <type_traits>

#include <asio/awaitable.hpp>

#include "app/state/signals.h"

namespace qf::app {

// How a reader waits on a BroadcastSignal for data to appear: register,
// `look`, and stop when `found` holds for what it saw or the deadline (now
// plus `wait`, on the monotonic clock) has come; otherwise wait for a wake-up
// or the deadline, and at the deadline look once more. Holds no lock and no
// thread while it waits. Pass named callables, not lambdas written inside
// the co_await expression (g++ 12 destroys such temporaries twice).
template <class Look, class Found>
asio::awaitable<std::invoke_result_t<Look&>> look_until_found(BroadcastSignal& signal, std::chrono::milliseconds wait,
                                                              Look look, Found found) {
  using Steady = std::chrono::steady_clock;
  const auto deadline = Steady::now() + wait;
  for (;;) {
    // Registered before looking: a change between the look and the wait
    // still wakes this pass.
    auto registration = signal.register_waiter();
    auto seen = look();
    if (found(seen)) co_return seen;
    const auto now = Steady::now();
    if (now >= deadline) co_return seen;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    const bool woken = co_await registration.async_wait(left);
    if (!woken) co_return look();
  }
}

}  // namespace qf::app
