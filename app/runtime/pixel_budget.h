// The bound on pictures decoded at once: a budget counted in bytes of
// decoded pixels. A picture's work takes its share (from its header's width
// and height) before it decodes and gives it back when done; a share that
// does not fit waits, in arrival order, without holding a thread: the
// waiting coroutine is suspended until a finished picture hands it over.
//
// A share larger than the whole budget is cut to the whole budget, so one
// picture always gets through once nothing else holds any.
//
// Thread safety: any thread. The budget must outlive its grants and its
// waiters; cancel_waiters() ends every wait (shutdown).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace qf::app {

class PixelBudget;

// A share of the budget, given back when destroyed.
class PixelGrant {
 public:
  PixelGrant() = default;
  PixelGrant(PixelGrant&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  PixelGrant& operator=(PixelGrant&& other) noexcept;
  PixelGrant(const PixelGrant&) = delete;
  PixelGrant& operator=(const PixelGrant&) = delete;
  ~PixelGrant() { reset(); }

  std::uint64_t bytes() const { return bytes_; }
  void reset();

 private:
  friend class PixelBudget;
  PixelGrant(PixelBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
  PixelBudget* budget_ = nullptr;
  std::uint64_t bytes_ = 0;
};

class PixelBudget {
 public:
  explicit PixelBudget(std::uint64_t total) : total_(total == 0 ? 1 : total) {}
  PixelBudget(const PixelBudget&) = delete;
  PixelBudget& operator=(const PixelBudget&) = delete;

  // Takes `bytes` (at most the whole budget) once they fit and every
  // earlier waiter has been served. Throws operation_aborted when the
  // caller's wait is cancelled or cancel_waiters() ends it.
  asio::awaitable<PixelGrant> acquire(std::uint64_t bytes);

  // Ends every wait with operation_aborted; later acquires still work.
  void cancel_waiters();

  std::uint64_t total() const { return total_; }
  std::uint64_t in_use() const;
  std::size_t waiting() const;

 private:
  friend class PixelGrant;
  struct Waiter {
    std::uint64_t bytes = 0;
    // Hands the waiting coroutine its outcome on its own executor; called
    // once, outside the lock.
    std::function<void(std::error_code)> wake;
  };
  using Woken = std::list<std::pair<std::shared_ptr<Waiter>, std::error_code>>;

  template <class Handler>
  void start_wait(std::uint64_t bytes, Handler handler);
  void release(std::uint64_t bytes);
  // REQUIRES: mu_ held. Moves the waiters that fit now, in order, to `woken`.
  void serve_locked(Woken& woken);
  void drop_waiter(const std::shared_ptr<Waiter>& waiter);
  static void wake_all(Woken& woken);

  const std::uint64_t total_;
  mutable std::mutex mu_;
  std::uint64_t used_ = 0;
  std::list<std::shared_ptr<Waiter>> queue_;
};

template <class Handler>
void PixelBudget::start_wait(std::uint64_t bytes, Handler handler) {
  // The handler is move-only; the wake function shares it.
  auto held = std::make_shared<Handler>(std::move(handler));
  auto executor = asio::get_associated_executor(*held);
  auto slot = asio::get_associated_cancellation_slot(*held);
  auto waiter = std::make_shared<Waiter>();
  waiter->bytes = bytes;
  waiter->wake = [held, executor](std::error_code ec) {
    asio::post(executor, [held, ec]() mutable { std::move(*held)(ec); });
  };
  bool now = false;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty() && used_ + bytes <= total_) {
      used_ += bytes;
      now = true;
    } else {
      queue_.push_back(waiter);
    }
  }
  if (now) {
    waiter->wake({});
    return;
  }
  // Weak: the slot lives in the waiting coroutine's frame, which the waiter
  // keeps alive through its handler.
  if (slot.is_connected()) {
    slot.assign([this, weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
      if (auto w = weak.lock()) drop_waiter(w);
    });
  }
}

inline asio::awaitable<PixelGrant> PixelBudget::acquire(std::uint64_t bytes) {
  const std::uint64_t share = bytes < total_ ? bytes : total_;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [this, share](auto handler) { start_wait(share, std::move(handler)); }, asio::use_awaitable);
  co_return PixelGrant(this, share);
}

}  // namespace qf::app
