/*
 * Counts the bytes handed out and keeps the line of waiters, both under one mutex. A returned
 * share or a departing waiter lets the front of the line be served. Those served or aborted are
 * collected under the lock and woken after it is released.
 */
#include "app/runtime/pixel_budget.h"

#include <algorithm>

namespace qf::app {

PixelGrant& PixelGrant::operator=(PixelGrant&& other) noexcept {
  if (this != &other) {
    // The share held so far goes back first; overwriting it would leave its bytes counted for
    // good.
    reset();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void PixelGrant::reset() {
  if (budget_ != nullptr) budget_->release(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

std::uint64_t PixelBudget::in_use() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t PixelBudget::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// Stops at the first waiter that does not fit: with 100 in total, 60 used and 50 then 10 waiting,
// neither is served until at least 10 come back.
void PixelBudget::serve_locked(Woken& woken) {
  while (!queue_.empty() && used_ + queue_.front()->bytes <= total_) {
    used_ += queue_.front()->bytes;
    woken.emplace_back(std::move(queue_.front()), std::error_code());
    queue_.pop_front();
  }
}

void PixelBudget::wake_all(Woken& woken) {
  for (auto& [waiter, ec] : woken) waiter->wake(ec);
}

void PixelBudget::release(std::uint64_t bytes) {
  Woken woken;
  {
    std::lock_guard lock(mu_);
    used_ -= bytes < used_ ? bytes : used_;
    serve_locked(woken);
  }
  wake_all(woken);
}

void PixelBudget::drop_waiter(const std::shared_ptr<Waiter>& waiter) {
  Woken woken;
  {
    std::lock_guard lock(mu_);
    auto it = std::find(queue_.begin(), queue_.end(), waiter);
    // Already served: the grant arrives and goes back when the caller drops it.
    if (it == queue_.end()) return;
    queue_.erase(it);
    woken.emplace_back(waiter, asio::error::operation_aborted);
    // The first in line may have been what held the others back.
    serve_locked(woken);
  }
  wake_all(woken);
}

// Leaves used_ alone, since shares already granted still come back through release.
void PixelBudget::cancel_waiters() {
  Woken woken;
  {
    std::lock_guard lock(mu_);
    for (auto& w : queue_) woken.emplace_back(std::move(w), asio::error::operation_aborted);
    queue_.clear();
  }
  wake_all(woken);
}

}  // namespace qf::app
