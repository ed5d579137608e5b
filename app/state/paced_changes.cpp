#include "app/state/paced_changes.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/state/app_state.h"

namespace qf::app {

void PacedStateChanges::request(Shell& shell) {
  bool emit = false;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (!last_emit_ || now - *last_emit_ >= period_) {
      // This event tells whatever was owed too.
      last_emit_ = now;
      owed_ = false;
      emit = true;
    } else if (!owed_) {
      owed_ = true;
      wake = true;
    }
  }
  if (emit) emit_state_changed(shell);
  if (wake) owed_signal_.wake_one();
}

asio::awaitable<void> PacedStateChanges::run(Shell& shell) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The wait's length matters not: a wake-up comes with every owed event,
    // and cancellation ends the task at the next suspension.
    const bool woken = co_await owed_signal_.async_wait(std::chrono::hours(1));
    if (!woken) continue;
    std::optional<std::chrono::steady_clock::time_point> due;
    {
      std::lock_guard lock(mu_);
      if (owed_ && last_emit_) due = *last_emit_ + period_;
    }
    if (!due) continue;
    timer.expires_at(*due);
    co_await timer.async_wait(asio::use_awaitable);
    bool emit = false;
    {
      // A request after the period may have told it already.
      std::lock_guard lock(mu_);
      if (owed_) {
        owed_ = false;
        last_emit_ = std::chrono::steady_clock::now();
        emit = true;
      }
    }
    if (emit) emit_state_changed(shell);
  }
}

}  // namespace qf::app
