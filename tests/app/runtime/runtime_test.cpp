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

#include "support/eventually.h"
#include "support/log_capture.h"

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
// `rounds` counts its turns, each after it has turned cancellation off.
asio::awaitable<void> ignore_cancellation(std::atomic<int>& destroyed, std::atomic<int>& rounds) {
  FrameGuard guard{destroyed};
  co_await asio::this_coro::reset_cancellation_state([](asio::cancellation_type) {
    return asio::cancellation_type::none;
  });
  for (;;) {
    ++rounds;
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

TEST(Runtime, ShutdownCancelsTasksAndThreadsPromptly) {
  std::atomic<int> destroyed{0};
  std::atomic<bool> thread_stop{false};
  std::atomic<bool> thread_ended{false};
  Runtime rt(RuntimeOptions{2, 2, 30s});
  for (int i = 0; i < 3; ++i) rt.spawn("sleeper", sleep_forever(destroyed));
  rt.adopt(DedicatedThread{"worker", std::thread([&] {
                             while (!thread_stop) std::this_thread::sleep_for(1ms);
                             thread_ended = true;
                           }),
                           [&] { thread_stop = true; }});
  ASSERT_EQ(rt.task_count(), 3u);

  test::LogCapture log("");
  // Two callers at once: the second waits for the first to finish.
  auto other = std::async(std::launch::async, [&] { rt.shutdown(); });
  rt.shutdown();
  other.get();
  EXPECT_FALSE(log.contains("warning", "work still running after the grace period"))
      << "cancelled tasks must not wait for the grace period";
  EXPECT_EQ(destroyed, 3);
  EXPECT_TRUE(thread_ended);
  EXPECT_TRUE(rt.stopped());
  EXPECT_EQ(rt.task_count(), 0u);
}

TEST(Runtime, StubbornTaskIsStoppedAfterTheGracePeriod) {
  std::atomic<int> destroyed{0};
  std::atomic<int> rounds{0};
  Runtime rt(RuntimeOptions{1, 1, 150ms});
  rt.spawn("stubborn", ignore_cancellation(destroyed, rounds));
  ASSERT_TRUE(test::eventually([&] { return rounds > 0; })) << "the task has turned cancellation off";
  test::LogCapture log("");
  const auto began = Clock::now();
  rt.shutdown();
  EXPECT_GE(Clock::now() - began, 150ms);
  EXPECT_TRUE(log.contains("warning", "work still running after the grace period (stubborn)"));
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
  ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready) << "the worker survived the exception";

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
