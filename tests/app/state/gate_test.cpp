#include "app/state/gate.h"

#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/run_coroutine.h"

namespace {

using namespace std::chrono_literals;
using qf::app::AsyncGate;

// Many coroutines on a pool, each holding the gate across a suspension:
// never more inside at once than the gate's places, and every one gets in.
TEST(AsyncGate, NoMoreHoldersThanPlacesAcrossSuspensions) {
  struct Case {
    unsigned capacity;
    const char* why;
  };
  const Case cases[] = {
      {1, "one holder at a time: sequences that must not interleave"},
      {3, "a few at a time: work whose memory is bounded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    AsyncGate gate(c.capacity);
    asio::thread_pool pool(4);
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    constexpr int kParties = 24;
    for (int i = 0; i < kParties; ++i) {
      asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
        auto hold = co_await gate.enter();
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        asio::steady_timer pause(co_await asio::this_coro::executor, 1ms);
        co_await pause.async_wait(asio::use_awaitable);
        --inside;
        ++done;
      }, asio::detached);
    }
    pool.join();
    EXPECT_EQ(done.load(), kParties);
    EXPECT_LE(most.load(), static_cast<int>(c.capacity));
    EXPECT_GE(most.load(), 1);
    EXPECT_FALSE(gate.held());
  }
}

// Waiters queued behind a holder get in in the order they asked, so two
// sends to the same device leave in the order they were made.
TEST(AsyncGate, WaitersGetInInTheOrderTheyAsked) {
  AsyncGate gate;
  std::vector<int> order;
  std::atomic<int> waiting{0};
  qf::test::run_coroutine([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto entered = co_await gate.enter();
    std::optional<AsyncGate::Hold> first(std::move(entered));
    constexpr int kWaiters = 5;
    for (int i = 0; i < kWaiters; ++i) {
      asio::co_spawn(executor, [&, i]() -> asio::awaitable<void> {
        ++waiting;
        auto hold = co_await gate.enter();
        order.push_back(i);
        asio::steady_timer pause(co_await asio::this_coro::executor, 1ms);
        co_await pause.async_wait(asio::use_awaitable);
      }, asio::detached);
    }
    asio::steady_timer look(executor);
    while (waiting.load() < kWaiters) {
      look.expires_after(1ms);
      co_await look.async_wait(asio::use_awaitable);
    }
    first.reset();
    while (order.size() < kWaiters || gate.held()) {
      look.expires_after(1ms);
      co_await look.async_wait(asio::use_awaitable);
    }
  });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A waiter given up (here by an || with a timer) takes nothing with it: once
// the holder leaves, the gate is free for the next one.
TEST(AsyncGate, ACancelledWaiterLeavesTheGateToOthers) {
  AsyncGate gate;
  bool waiter_got_in = true;
  bool later_got_in = false;
  qf::test::run_coroutine([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto entered = co_await gate.enter();
    std::optional<AsyncGate::Hold> first(std::move(entered));
    asio::steady_timer give_up(co_await asio::this_coro::executor, 20ms);
    auto raced = co_await (gate.enter() || give_up.async_wait(asio::use_awaitable));
    waiter_got_in = raced.index() == 0;
    EXPECT_TRUE(gate.held());
    first.reset();
    EXPECT_FALSE(gate.held());
    auto again = co_await gate.enter();
    later_got_in = gate.held();
  });
  EXPECT_FALSE(waiter_got_in);
  EXPECT_TRUE(later_got_in);
  EXPECT_FALSE(gate.held());
}

}  // namespace
