#include "app/state/gate.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <asio/error.hpp>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qf::app {
namespace {
constexpr std::chrono::milliseconds kLookAgain{5};
}  // namespace

// A waiter's place in the queue; a waiter that leaves without getting in
// (cancelled while it waits) takes its ticket out, so the ones behind it are
// not held up by a turn nobody takes.
class AsyncGate::Turn {
 public:
  Turn(AsyncGate& gate, std::uint64_t weight) : gate_(gate), weight_(weight) {
    std::lock_guard lock(gate_.mu_);
    ticket_ = gate_.next_ticket_++;
    gate_.waiting_.push_back(ticket_);
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() {
    if (entered_) return;
    std::lock_guard lock(gate_.mu_);
    auto it = std::find(gate_.waiting_.begin(), gate_.waiting_.end(), ticket_);
    if (it != gate_.waiting_.end()) gate_.waiting_.erase(it);
  }

  // Gets in when this waiter is first in the queue and its weight fits in
  // what the holders leave free; throws operation_aborted once the gate is
  // closed.
  bool try_enter() {
    std::lock_guard lock(gate_.mu_);
    if (gate_.closed_) throw std::system_error(asio::error::operation_aborted);
    if (gate_.in_use_ + weight_ > gate_.capacity_ || gate_.waiting_.front() != ticket_) return false;
    gate_.waiting_.pop_front();
    ++gate_.holders_;
    gate_.in_use_ += weight_;
    entered_ = true;
    return true;
  }

 private:
  AsyncGate& gate_;
  const std::uint64_t weight_;
  std::uint64_t ticket_ = 0;
  bool entered_ = false;
};

AsyncGate::Hold::~Hold() {
  if (gate_ == nullptr) return;
  std::lock_guard lock(gate_->mu_);
  --gate_->holders_;
  gate_->in_use_ -= weight_;
}

void AsyncGate::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

std::uint64_t AsyncGate::in_use() const {
  std::lock_guard lock(mu_);
  return in_use_;
}

unsigned AsyncGate::holders() const {
  std::lock_guard lock(mu_);
  return holders_;
}

unsigned AsyncGate::waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<unsigned>(waiting_.size());
}

asio::awaitable<AsyncGate::Hold> AsyncGate::enter(std::uint64_t weight) {
  const std::uint64_t share = weight < capacity_ ? weight : capacity_;
  Turn turn(*this, share);
  if (!turn.try_enter()) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    do {
      timer.expires_after(kLookAgain);
      co_await timer.async_wait(asio::use_awaitable);
    } while (!turn.try_enter());
  }
  co_return Hold(this, share);
}

}  // namespace qf::app
