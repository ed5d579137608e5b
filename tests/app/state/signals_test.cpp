#include "app/state/signals.h"

#include <atomic>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/run_coroutine.h"

namespace {

using namespace std::chrono_literals;
using qf::app::BroadcastSignal;
using qf::app::WakeSignal;

// Runs one coroutine to completion on a fresh single-threaded context and
// reports how long the whole context took to drain.
template <class F>
std::chrono::milliseconds run_coro(F&& body) {
  auto start = std::chrono::steady_clock::now();
  qf::test::run_coroutine(std::forward<F>(body));
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(WakeSignal, StoresOnePermitAndMergesWakes) {
  WakeSignal s;
  // Two wakes while nobody waits: one immediate extra cycle, not two. No
  // other thread touches the signal, so a wait of no time reads exactly what
  // is stored.
  s.wake_one();
  s.wake_one();
  EXPECT_TRUE(s.wait_for(0ms));
  EXPECT_FALSE(s.wait_for(0ms)) << "the second wake was merged into the first";
  // Without a permit a wait ends when its time runs out.
  EXPECT_FALSE(s.wait_for(20ms));
}

TEST(WakeSignal, WakesOneThreadWaiterAtATime) {
  WakeSignal s;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { woken += s.wait_for(2min) ? 1 : 0; });
  ASSERT_TRUE(qf::test::eventually([&] { return s.waiting() == 2; }));
  s.wake_one();
  ASSERT_TRUE(qf::test::eventually([&] { return woken.load() >= 1; }));
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(s.waiting(), 1u) << "the other thread still waits";
  s.wake_one();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), 2);
  EXPECT_FALSE(s.wait_for(0ms)) << "no permit is left over";
}

TEST(WakeSignal, CoroutineWaitEndsOnWakeTimeoutOrCancel) {
  struct Case {
    const char* why;
    bool wake_from_thread;
    bool cancel;
    bool expected;
  };
  const Case cases[] = {
      {"woken by another thread", true, false, true},
      {"time runs out", false, false, false},
      {"cancelled by an || with a shorter timer", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    WakeSignal s;
    bool result = !c.expected;
    std::thread waker;
    if (c.wake_from_thread) {
      // Wakes once the coroutine waits, so the wake reaches a waiter rather
      // than being stored as a permit.
      waker = std::thread([&] {
        EXPECT_TRUE(qf::test::eventually([&] { return s.waiting() == 1; }, 1min)) << "the coroutine never waited";
        s.wake_one();
      });
    }
    auto elapsed = run_coro([&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      if (c.cancel) {
        asio::steady_timer t(co_await asio::this_coro::executor, 30ms);
        auto r = co_await (s.async_wait(10min) || t.async_wait(asio::use_awaitable));
        result = r.index() == 0 && std::get<0>(r);
      } else {
        result = co_await s.async_wait(c.wake_from_thread ? 10min : 30ms);
      }
    });
    if (waker.joinable()) waker.join();
    EXPECT_EQ(result, c.expected);
    // Nothing may keep the context alive until the long timeout.
    EXPECT_LT(elapsed, 1min);
  }
}

TEST(BroadcastSignal, ReleasesOnlyRegisteredWaitersAndStoresNothing) {
  // No other thread touches the signal: a wait of no time reads exactly
  // whether the registration was woken.
  BroadcastSignal s;
  s.wake_all();  // no waiter: no later effect
  auto early = s.register_waiter();
  EXPECT_FALSE(early.wait_for(0ms));

  // A change between registration and the wait still releases the waiter.
  auto reg = s.register_waiter();
  s.wake_all();
  EXPECT_TRUE(reg.wait_for(0ms));
  auto late = s.register_waiter();
  EXPECT_FALSE(late.wait_for(0ms));
  // Unwoken, a wait ends when its time runs out.
  EXPECT_FALSE(late.wait_for(20ms));
}

TEST(BroadcastSignal, WakesEveryCoroutineOnAPool) {
  BroadcastSignal s;
  asio::thread_pool pool(3);
  std::atomic<int> woken{0};
  std::atomic<int> started{0};
  std::vector<BroadcastSignal::Registration> regs;
  for (int i = 0; i < 6; ++i) regs.push_back(s.register_waiter());
  for (auto& r : regs) {
    asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
      ++started;
      const bool was_woken = co_await r.async_wait(10s);
      if (was_woken) ++woken;
    }, asio::detached);
  }
  // Every coroutine has begun (most already wait); a registration makes the
  // wake reach the others too.
  EXPECT_TRUE(qf::test::eventually([&] { return started.load() == 6; }));
  s.wake_all();
  pool.join();
  EXPECT_EQ(woken.load(), 6);
}

// Many wakers and waiters at once; every wait either sees a wake or times
// out, nothing hangs and nothing is touched after it is gone.
TEST(Signals, StressMixedThreadsAndCoroutines) {
  // Coroutine rounds each waker sees made while it runs, so the two kinds
  // overlap however the machine schedules them: on a busy machine the pool
  // may not run at all during a waker's first few hundred wakes.
  constexpr int kOverlapRounds = 200;
  // Bounds only a failure: the pool that never runs its coroutines.
  constexpr auto kLimit = 2min;
  WakeSignal wake;
  BroadcastSignal bcast;
  asio::thread_pool pool(4);
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::atomic<int> overlapped{0};
  for (int i = 0; i < 8; ++i) {
    asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
      while (!stop) {
        co_await wake.async_wait(5ms);
        auto r = bcast.register_waiter();
        co_await r.async_wait(2ms);
        ++rounds;
      }
    }, asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      const int target = rounds.load() + kOverlapRounds;
      const auto end = std::chrono::steady_clock::now() + kLimit;
      for (int n = 0; n < 300 || (rounds.load() < target && std::chrono::steady_clock::now() < end); ++n) {
        wake.wake_one();
        bcast.wake_all();
        wake.wait_for(1ms);
      }
      overlapped += rounds.load() >= target ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  stop = true;
  wake.wake_one();
  bcast.wake_all();
  pool.join();
  EXPECT_EQ(overlapped.load(), 3) << "a waker ended before the coroutines made " << kOverlapRounds
                                   << " rounds beside it; " << rounds.load() << " rounds in all";
}

}  // namespace
