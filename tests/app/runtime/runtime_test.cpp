#include "app/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qf::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts coroutine frames that were destroyed, whether they finished or not.
struct FrameGuard {
  std::atomic<int>& destroyed;
  ~FrameGuard() { ++destroyed; }
};

asio::awaitable<void> sleep_forever(std::atomic<int>& destroyed) {
  FrameGuard guard{destroyed};
  for (;;) {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(asio::use_awaitable);
  }
}

// A task that refuses every cancellation: only a forced stop ends it.
asio::awaitable<void> ignore_cancellation(std::atomic<int>& destroyed) {
  FrameGuard guard{destroyed};
  co_await asio::this_coro::reset_cancellation_state([](asio::cancellation_type) {
    return asio::cancellation_type::none;
  });
  for (;;) {
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

TEST(Runtime, ShutdownCancelsTasksAndThreadsPromptly) {
  std::atomic<int> destroyed{0};
  std::atomic<bool> thread_stop{false};
  std::atomic<bool> thread_ended{false};
  Runtime rt(RuntimeOptions{2, 2, 5s});
  for (int i = 0; i < 3; ++i) rt.spawn("sleeper", sleep_forever(destroyed));
  rt.adopt(DedicatedThread{"worker", std::thread([&] {
                             while (!thread_stop) std::this_thread::sleep_for(1ms);
                             thread_ended = true;
                           }),
                           [&] { thread_stop = true; }});
  ASSERT_EQ(rt.task_count(), 3u);

  const auto began = Clock::now();
  // Two callers at once: the second waits for the first to finish.
  auto other = std::async(std::launch::async, [&] { rt.shutdown(); });
  rt.shutdown();
  other.get();
  EXPECT_LT(Clock::now() - began, 1s) << "cancelled tasks must not wait for the grace period";
  EXPECT_EQ(destroyed, 3);
  EXPECT_TRUE(thread_ended);
  EXPECT_TRUE(rt.stopped());
  EXPECT_EQ(rt.task_count(), 0u);
}

TEST(Runtime, StubbornTaskIsStoppedAfterTheGracePeriod) {
  std::atomic<int> destroyed{0};
  Runtime rt(RuntimeOptions{1, 1, 150ms});
  rt.spawn("stubborn", ignore_cancellation(destroyed));
  std::this_thread::sleep_for(20ms);
  const auto began = Clock::now();
  rt.shutdown();
  const auto took = Clock::now() - began;
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);
  // The frame is gone before shutdown returns, so the state it refers to
  // may be destroyed right after.
  EXPECT_EQ(destroyed, 1);
}

TEST(Runtime, AFailingTaskEndsAloneAndLateWorkIsDropped) {
  std::atomic<int> destroyed{0};
  Runtime rt(RuntimeOptions{1, 1, 1s});
  rt.spawn("thrower", []() -> asio::awaitable<void> {
    throw std::runtime_error("broken");
    co_return;
  }());
  std::promise<void> ran;
  rt.spawn("after", [](std::promise<void>& p) -> asio::awaitable<void> {
    p.set_value();
    co_return;
  }(ran));
  ASSERT_EQ(ran.get_future().wait_for(2s), std::future_status::ready) << "the worker survived the exception";

  auto ok = rt.block_on([]() -> asio::awaitable<Result<void>> { co_return Result<void>(); }());
  EXPECT_TRUE(ok);
  auto failed = rt.block_on([]() -> asio::awaitable<Result<void>> { co_return Error::io("refused"); }());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().detail(), "refused");
  auto thrown = rt.block_on([]() -> asio::awaitable<Result<void>> {
    throw std::runtime_error("escaped");
    co_return Result<void>();
  }());
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().code(), Error::Code::kInternal);

  rt.shutdown();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  rt.spawn("late", [](std::shared_ptr<int> t) -> asio::awaitable<void> {
    ++*t;
    co_return;
  }(std::move(token)));
  EXPECT_TRUE(watch.expired()) << "a task spawned after shutdown is dropped (its frame freed)";
  EXPECT_EQ(destroyed, 0);
  auto late = rt.block_on([]() -> asio::awaitable<Result<void>> { co_return Result<void>(); }());
  EXPECT_FALSE(late);
  std::atomic<bool> stopped{false};
  rt.adopt(DedicatedThread{"late", std::thread([&] { while (!stopped) std::this_thread::sleep_for(1ms); }),
                           [&] { stopped = true; }});
  EXPECT_TRUE(stopped) << "a thread adopted after shutdown is stopped and joined at once";
}

}  // namespace
}  // namespace qf::app
