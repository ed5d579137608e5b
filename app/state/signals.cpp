#include "app/state/signals.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace qf::app {
namespace detail {

// A completion handler waiting to be called exactly once, with true (woken)
// or false (time ran out or cancelled).
struct PendingHandler {
  virtual ~PendingHandler() = default;
  virtual void complete(bool woken) = 0;
};

template <class Handler>
struct PendingHandlerImpl final : PendingHandler {
  explicit PendingHandlerImpl(Handler h) : handler(std::move(h)) {}
  void complete(bool woken) override {
    // Never resume the waiter inside the waker's call stack: post to the
    // waiter's own executor.
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), woken]() mutable { std::move(h)(woken); });
  }
  Handler handler;
};

// One waiting party. `woken` and `handler` are guarded by the owning
// signal's lock. A thread waits on `cv`; a coroutine leaves `handler`, which
// whoever comes first (wake, timer, cancellation) takes and completes. The
// timer itself is touched only by the waiting coroutine.
struct Waiter {
  explicit Waiter(std::mutex& m) : mu(&m) {}
  std::mutex* mu;
  bool woken = false;
  std::condition_variable cv;
  std::unique_ptr<PendingHandler> handler;
  std::unique_ptr<asio::steady_timer> timer;
};

}  // namespace detail

namespace {

using WaiterPtr = std::shared_ptr<detail::Waiter>;

// Marks the waiter woken and releases whichever way it waits. Caller holds
// the signal's lock.
void release(const WaiterPtr& w) {
  w->woken = true;
  w->cv.notify_all();
  if (w->handler) std::exchange(w->handler, nullptr)->complete(true);
}

bool wait_thread(std::mutex& mu, const WaiterPtr& w, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  w->cv.wait_for(lock, timeout, [&] { return w->woken; });
  return w->woken;
}

// Completes the pending handler with `false` unless someone came first.
void expire(const WaiterPtr& w) {
  std::lock_guard lock(*w->mu);
  if (w->handler) std::exchange(w->handler, nullptr)->complete(false);
}

// Suspends the calling coroutine until release(), the timeout or a
// cancellation request. Answers true when released.
asio::awaitable<bool> wait_coro(WaiterPtr w, std::chrono::milliseconds timeout) {
  auto initiate = [w, timeout](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::lock_guard lock(*w->mu);
    if (w->woken) {
      detail::PendingHandlerImpl<decltype(handler)>(std::move(handler)).complete(true);
      return;
    }
    if (slot.is_connected()) {
      slot.assign([w](asio::cancellation_type) { expire(w); });
    }
    w->handler = std::make_unique<detail::PendingHandlerImpl<decltype(handler)>>(std::move(handler));
    w->timer = std::make_unique<asio::steady_timer>(ex, timeout);
    w->timer->async_wait([w](const std::error_code& ec) {
      if (!ec) expire(w);
    });
  };
  bool woken = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(initiate, asio::use_awaitable);
  // Resumed on our own executor: the timer is ours to stop now, so that an
  // early wake does not keep the context busy until the timeout.
  if (w->timer) w->timer->cancel();
  co_return woken;
}

void erase(std::list<WaiterPtr>& list, const WaiterPtr& w) {
  auto it = std::find(list.begin(), list.end(), w);
  if (it != list.end()) list.erase(it);
}

}  // namespace

void WakeSignal::wake_one() {
  std::lock_guard lock(mu_);
  if (waiters_.empty()) {
    permit_ = true;
    return;
  }
  auto w = waiters_.front();
  waiters_.pop_front();
  release(w);
}

std::size_t WakeSignal::waiting() {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

bool WakeSignal::wait_for(std::chrono::milliseconds timeout) {
  auto w = std::make_shared<detail::Waiter>(mu_);
  {
    std::lock_guard lock(mu_);
    if (permit_) {
      permit_ = false;
      return true;
    }
    waiters_.push_back(w);
  }
  wait_thread(mu_, w, timeout);
  std::lock_guard lock(mu_);
  if (!w->woken) erase(waiters_, w);
  return w->woken;
}

asio::awaitable<bool> WakeSignal::async_wait(std::chrono::milliseconds timeout) {
  auto w = std::make_shared<detail::Waiter>(mu_);
  {
    std::lock_guard lock(mu_);
    if (permit_) {
      permit_ = false;
      co_return true;
    }
    waiters_.push_back(w);
  }
  co_await wait_coro(w, timeout);
  std::lock_guard lock(mu_);
  if (!w->woken) erase(waiters_, w);
  co_return w->woken;
}

BroadcastSignal::Registration BroadcastSignal::register_waiter() {
  auto w = std::make_shared<detail::Waiter>(mu_);
  std::lock_guard lock(mu_);
  waiters_.push_back(w);
  return Registration(this, std::move(w));
}

void BroadcastSignal::wake_all() {
  std::lock_guard lock(mu_);
  for (auto& w : waiters_) release(w);
  waiters_.clear();
}

std::size_t BroadcastSignal::registered() {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

BroadcastSignal::Registration::~Registration() {
  if (!waiter_) return;
  std::lock_guard lock(owner_->mu_);
  erase(owner_->waiters_, waiter_);
}

bool BroadcastSignal::Registration::wait_for(std::chrono::milliseconds timeout) {
  return wait_thread(owner_->mu_, waiter_, timeout);
}

asio::awaitable<bool> BroadcastSignal::Registration::async_wait(std::chrono::milliseconds timeout) {
  co_return co_await wait_coro(waiter_, timeout);
}

}  // namespace qf::app
