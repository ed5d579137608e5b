#include "app/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/runtime/blocking.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace qf::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::eventually;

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

// The pools a job can be sent to.
enum class Pool { kBlocking, kTransfer, kPictures, kSmallPictures };

asio::awaitable<void> job_on(Runtime& rt, Pool pool, std::function<void()> job) {
  if (pool == Pool::kBlocking) {
    co_await on_blocking_pool(rt, std::move(job));
  } else if (pool == Pool::kTransfer) {
    co_await on_transfer_lane(rt, std::move(job));
  } else if (pool == Pool::kPictures) {
    // Two of these fit in the pixel budget at once: the second waits for its
    // turn on the lane, not at the budget.
    co_await on_picture_lane(rt, "member", rt.small_picture_bytes() + 1, std::move(job));
  } else {
    co_await on_picture_lane(rt, "member", 1024, std::move(job));
  }
}

// A task whose job is sent to `pool`; `sending` says the task is about to
// send it (the send itself needs no further turn of the network thread).
asio::awaitable<void> task_with_job(Runtime& rt, Pool pool, std::function<void()> job, std::atomic<int>& destroyed,
                                    std::atomic<bool>& sending) {
  FrameGuard guard{destroyed};
  sending = true;
  co_await job_on(rt, pool, std::move(job));
}

// A quit while one job runs past the grace period and a second waits behind
// it on the same pool: shutdown waits for the running one, and the waiting
// one (never begun) is released, with its caller's frame, before shutdown
// returns, while the io_context they refer to still exists. Under the
// address sanitizer the runtime's end then touches nothing freed.
TEST(Runtime, AQuitLetsTheRunningJobEndAndReleasesTheQueuedOneFirst) {
  struct Case {
    const char* why;
    Pool pool;
  };
  const Case cases[] = {
      {"the blocking pool", Pool::kBlocking},
      {"the transfer lane", Pool::kTransfer},
      {"the picture lane", Pool::kPictures},
      {"the small-picture lane", Pool::kSmallPictures},
  };
  constexpr auto kLimit = 60s;  // bounds a failure only
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RuntimeOptions o;
    o.workers = 1;
    o.blocking_threads = 1;
    o.transfer_threads = 1;
    o.picture_threads = 1;
    o.shutdown_grace = 100ms;  // the running job outlasts it whatever its length
    auto rt = std::make_unique<Runtime>(o);
    std::atomic<int> destroyed{0};
    std::atomic<bool> first_sending{false};
    std::atomic<bool> second_sending{false};
    std::atomic<bool> first_began{false};
    std::atomic<bool> first_ended{false};
    std::atomic<bool> second_ran{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto held = std::make_shared<int>(0);  // what the queued job holds
    std::weak_ptr<int> second_job = held;
    rt->spawn("running job", task_with_job(*rt, c.pool, [&, released] {
      first_began = true;
      (void)released.wait_for(kLimit);
      first_ended = true;
    }, destroyed, first_sending));
    ASSERT_TRUE(eventually([&] { return first_began.load(); }));
    rt->spawn("queued job", task_with_job(*rt, c.pool, [&second_ran, held] { second_ran = true; }, destroyed,
                                          second_sending));
    held.reset();
    ASSERT_TRUE(eventually([&] { return second_sending.load(); }));

    test::LogCapture log("");
    std::future<void> quit;
    // Declared last, so it goes first on any way out: the job ends, then the
    // quit, then the runtime.
    struct Release {
      std::promise<void>& p;
      ~Release() {
        try {
          p.set_value();
        } catch (const std::future_error&) {
        }
      }
    } release_on_exit{release};
    quit = std::async(std::launch::async, [&] { rt->shutdown(); });
    ASSERT_TRUE(eventually([&] { return log.contains("info", "no queued job begins any more"); }))
        << "shutdown did not stop the pools while the job ran past the grace";
    release.set_value();
    ASSERT_EQ(quit.wait_for(kLimit), std::future_status::ready);
    quit.get();
    EXPECT_TRUE(first_ended) << "shutdown returned before the running job ended";
    EXPECT_FALSE(second_ran) << "a job queued at the quit was begun";
    EXPECT_TRUE(second_job.expired()) << "the queued job is still held after shutdown returned";
    EXPECT_EQ(destroyed, 2) << "a caller's frame is still held after shutdown returned";
    rt.reset();
  }
}

}  // namespace
}  // namespace qf::app
