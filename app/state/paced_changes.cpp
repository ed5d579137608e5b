#include "app/state/paced_changes.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/state/app_state.h"

namespace qf::app {

Pacer::Turn Pacer::request() {
  Turn turn = Turn::kOwed;
  {
    std::lock_guard lock(mu_);
    const auto at = std::chrono::steady_clock::now();
    if (!last_told_ || at - *last_told_ >= period_) {
      // This telling tells whatever was owed too.
      last_told_ = at;
      owed_ = false;
      turn = Turn::kTellNow;
    } else if (!owed_) {
      owed_ = true;
      turn = Turn::kOwedFirst;
    }
  }
  if (turn == Turn::kOwedFirst) owed_signal_.wake_one();
  return turn;
}

asio::awaitable<void> Pacer::tell_when_due(std::function<void()> tell) {
  std::optional<std::chrono::steady_clock::time_point> due;
  {
    std::lock_guard lock(mu_);
    if (owed_ && last_told_) due = *last_told_ + period_;
  }
  if (!due) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, *due);
  co_await timer.async_wait(asio::use_awaitable);
  bool now = false;
  {
    // A request after the period may have told it already.
    std::lock_guard lock(mu_);
    if (owed_) {
      owed_ = false;
      last_told_ = std::chrono::steady_clock::now();
      now = true;
    }
  }
  if (now) tell();
}

asio::awaitable<void> Pacer::run(std::function<void()> tell) {
  for (;;) {
    // The wait's length matters not: a wake-up comes with every owed
    // telling, and cancellation ends the task at the next suspension.
    const bool woken = co_await owed_signal_.async_wait(std::chrono::hours(1));
    if (!woken) continue;
    co_await tell_when_due(tell);
  }
}

void PacedStateChanges::request(Shell& shell) {
  if (pacer_.request() == Pacer::Turn::kTellNow) emit_state_changed(shell);
}

asio::awaitable<void> PacedStateChanges::run(Shell& shell) {
  return pacer_.run([&shell] { emit_state_changed(shell); });
}

}  // namespace qf::app
