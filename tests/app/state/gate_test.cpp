#include "app/state/gate.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/run_coroutine.h"

namespace {

using namespace std::chrono_literals;
using qf::app::AsyncGate;

// Many coroutines on a pool, each holding the gate across a suspension:
// never more weight inside at once than the gate's capacity, and every one
// gets in.
TEST(AsyncGate, NoMoreHoldersThanPlacesAcrossSuspensions) {
  struct Case {
    std::uint64_t capacity;
    std::uint64_t weight;
    unsigned most_inside;
    const char* why;
  };
  const Case cases[] = {
      {1, 1, 1, "one holder at a time: sequences that must not interleave"},
      {3, 1, 3, "a few at a time: work whose memory is bounded"},
      {100, 60, 1, "weighted: two shares of 60 do not fit in 100"},
      {100, 30, 3, "weighted: three shares of 30 fit in 100, four do not"},
      {100, 500, 1, "a share above the capacity is cut to it and gets in alone"},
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
        auto hold = co_await gate.enter(c.weight);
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
    // Bounds a failure only: a share that never fits would wait forever.
    EXPECT_TRUE(qf::test::eventually([&] { return done.load() == kParties; }));
    pool.stop();
    pool.join();
    EXPECT_EQ(done.load(), kParties);
    EXPECT_LE(most.load(), static_cast<int>(c.most_inside));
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

// A light waiter that would fit does not overtake a heavy one before it:
// it gets in only after the heavy one did, and each hold gives back its own
// weight.
TEST(AsyncGate, ALightWaiterDoesNotOvertakeAHeavyOne) {
  AsyncGate gate(100);
  std::vector<const char*> order;
  std::uint64_t light_waited_with = 0;
  qf::test::run_coroutine([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto entered = co_await gate.enter(60);
    std::optional<AsyncGate::Hold> first(std::move(entered));
    auto waiter = [&](std::uint64_t weight, const char* name) -> asio::awaitable<void> {
      auto hold = co_await gate.enter(weight);
      order.push_back(name);
      asio::steady_timer pause(co_await asio::this_coro::executor, 1ms);
      co_await pause.async_wait(asio::use_awaitable);
    };
    asio::co_spawn(executor, waiter(60, "heavy"), asio::detached);
    asio::co_spawn(executor, waiter(10, "light"), asio::detached);
    // One thread: once both wait, each has looked once and stayed out. The
    // looks are bounded for a failure only.
    asio::steady_timer look(executor);
    for (int i = 0; i < 60000 && gate.waiting() < 2 && order.empty(); ++i) {
      look.expires_after(1ms);
      co_await look.async_wait(asio::use_awaitable);
    }
    light_waited_with = gate.in_use();
    first.reset();
    for (int i = 0; i < 60000 && (order.size() < 2 || gate.held()); ++i) {
      look.expires_after(1ms);
      co_await look.async_wait(asio::use_awaitable);
    }
  });
  EXPECT_EQ(light_waited_with, 60u) << "the light waiter got in past the heavy one";
  EXPECT_EQ(order, (std::vector<const char*>{"heavy", "light"}));
  EXPECT_EQ(gate.in_use(), 0u);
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

// close() (a quit) sends away the waiter and every later enter with
// operation_aborted, even one there is room for; the holder keeps its place
// until it lets go.
TEST(AsyncGate, ClosingEndsEveryWaitNotYetBegun) {
  AsyncGate gate(100);
  std::vector<std::string> outcomes;
  qf::test::run_coroutine([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto entered = co_await gate.enter(100);
    std::optional<AsyncGate::Hold> first(std::move(entered));
    auto waiter = [&](std::uint64_t weight) -> asio::awaitable<void> {
      try {
        auto hold = co_await gate.enter(weight);
        outcomes.push_back("got in");
      } catch (const std::system_error& e) {
        outcomes.push_back(e.code() == asio::error::operation_aborted ? "aborted" : e.what());
      }
    };
    asio::co_spawn(executor, waiter(1), asio::detached);
    asio::steady_timer look(executor);
    for (int i = 0; i < 60000 && gate.waiting() < 1; ++i) {
      look.expires_after(1ms);
      co_await look.async_wait(asio::use_awaitable);
    }
    gate.close();
    // Bounds a failure only.
    for (int i = 0; i < 60000 && outcomes.empty(); ++i) {
      look.expires_after(1ms);
      co_await look.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(gate.held());
    first.reset();
    co_await waiter(1);  // room enough, but closed
  });
  EXPECT_EQ(outcomes, (std::vector<std::string>{"aborted", "aborted"}));
  EXPECT_EQ(gate.waiting(), 0u);
  EXPECT_FALSE(gate.held());
}

}  // namespace
