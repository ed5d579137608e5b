#include "app/relay/in_flight.h"

#include <asio/this_coro.hpp>

namespace qf::app::relay {

DeliveriesInFlight::Place::~Place() {
  if (owner_) owner_->give_back(bytes_);
}

std::optional<DeliveriesInFlight::Place> DeliveriesInFlight::take(std::uint64_t bytes) {
  {
    std::lock_guard lock(mu_);
    // A delivery above the budget fits only alone; below it, it must fit
    // beside the others.
    const bool fits = count_ == 0 || (count_ < most_ && bytes <= most_bytes_ && bytes_ + bytes <= most_bytes_);
    if (!fits) return std::nullopt;
    ++count_;
    bytes_ += bytes;
  }
  return Place(shared_from_this(), bytes);
}

void DeliveriesInFlight::give_back(std::uint64_t bytes) {
  {
    std::lock_guard lock(mu_);
    --count_;
    bytes_ -= bytes;
  }
  freed_.wake_one();
}

asio::awaitable<void> DeliveriesInFlight::freed(std::chrono::milliseconds limit) {
  (void)co_await freed_.async_wait(limit);
}

void DeliveriesInFlight::end() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  ended_signal_.wake_all();
}

asio::awaitable<void> DeliveriesInFlight::ended() {
  for (;;) {
    // Registered before the look, so that an end in between still wakes it.
    auto waiter = ended_signal_.register_waiter();
    bool done = false;
    {
      std::lock_guard lock(mu_);
      done = ended_;
    }
    if (done) co_return;
    // The limit only makes the wait look again now and then.
    const bool woken = co_await waiter.async_wait(std::chrono::hours(1));
    if (woken) continue;
    const auto cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) co_return;
  }
}

std::size_t DeliveriesInFlight::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace qf::app::relay
