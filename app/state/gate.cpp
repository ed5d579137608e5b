#include "app/state/gate.h"

#include <chrono>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qf::app {
namespace {
constexpr std::chrono::milliseconds kLookAgain{5};
}  // namespace

AsyncGate::Hold::~Hold() {
  if (gate_ != nullptr) gate_->held_.store(false);
}

asio::awaitable<AsyncGate::Hold> AsyncGate::enter() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    bool expected = false;
    if (held_.compare_exchange_strong(expected, true)) break;
    timer.expires_after(kLookAgain);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return Hold(this);
}

}  // namespace qf::app
