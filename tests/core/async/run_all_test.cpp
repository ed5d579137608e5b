#include "core/async/run_all.h"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/threaded_io.h"

namespace qf::async {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Waits on a timer that never fires by itself; answers whether the wait was
// cancelled.
asio::awaitable<bool> park(std::atomic<int>& parked, std::atomic<int>& ended) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  ++parked;
  auto [ec] = co_await timer.async_wait(kTuple);
  ++ended;
  co_return ec == asio::error::operation_aborted;
}

// What the caller saw once run_all returned.
struct Seen {
  std::vector<std::optional<bool>> results;
  int ended_when_returned = -1;
  bool next_wait_threw = false;
};

asio::awaitable<Seen> call_run_all(asio::any_io_executor children, std::vector<asio::awaitable<bool>> ops,
                                   std::atomic<int>& ended) {
  Seen seen;
  seen.results = co_await run_all(children, std::move(ops));
  seen.ended_when_returned = ended.load();
  try {
    auto own = co_await asio::this_coro::executor;
    auto again = asio::post(own, asio::use_awaitable);
    co_await std::move(again);
  } catch (const std::system_error&) {
    seen.next_wait_threw = true;
  }
  co_return seen;
}

// Several threads, so that the caller and the other strands run on
// different threads unless something puts them together.
using RunAll = test::ThreadedIo;

TEST_F(RunAll, AnswersInOrderAndLeavesAFailureEmpty) {
  auto value = [](int v) -> asio::awaitable<int> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return v;
  };
  auto failing = []() -> asio::awaitable<int> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("broken");
  };
  std::vector<asio::awaitable<int>> ops;
  ops.push_back(value(1));
  ops.push_back(failing());
  ops.push_back(value(3));
  auto done = asio::co_spawn(asio::make_strand(io_), run_all(io_.get_executor(), std::move(ops)), asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(done.get(), (std::vector<std::optional<int>>{1, std::nullopt, 3}));

  auto none = asio::co_spawn(io_, run_all(io_.get_executor(), std::vector<asio::awaitable<int>>{}), asio::use_future);
  ASSERT_EQ(none.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(none.get().empty());
}

// The caller's cancellation, emitted on its strand as the runtime cancels
// its tasks, ends every child; the caller resumes only after all have ended,
// and its next wait ends at once.
TEST_F(RunAll, CancellingTheCallerEndsEveryChildFirst) {
  constexpr int kChildren = 5;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto caller = asio::make_strand(io_);
    std::atomic<int> parked{0}, ended{0};
    std::vector<asio::awaitable<bool>> ops;
    for (int i = 0; i < kChildren; ++i) ops.push_back(park(parked, ended));
    asio::cancellation_signal cancel;
    auto done = asio::co_spawn(caller, call_run_all(io_.get_executor(), std::move(ops), ended),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    ASSERT_TRUE(test::eventually([&] { return parked.load() == kChildren; }));
    asio::post(caller, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a child was not cancelled";
    Seen seen = done.get();
    EXPECT_EQ(seen.ended_when_returned, kChildren);
    EXPECT_EQ(seen.results, std::vector<std::optional<bool>>(kChildren, true));
    EXPECT_TRUE(seen.next_wait_threw);
  }
}

// Asio empties the caller's slot each time one of its waits completes: once
// the first child has reported, the caller's cancellation must still reach
// the children that are left (a shutdown during a round of greetings where
// some were answered and others wait on a silent peer). One thread drives
// every step, so each poll() leaves nothing ready behind it.
TEST(RunAllAlone, ChildrenLeftAfterTheFirstReportAreStillCancelled) {
  asio::io_context io;
  auto caller = asio::make_strand(io);
  std::atomic<int> parked{0}, ended{0};
  auto at_once = [](std::atomic<int>& ended) -> asio::awaitable<bool> {
    ++ended;
    co_return false;
  };
  std::vector<asio::awaitable<bool>> ops;
  ops.push_back(at_once(ended));
  ops.push_back(park(parked, ended));
  ops.push_back(park(parked, ended));
  asio::cancellation_signal cancel;
  std::optional<Seen> seen;
  asio::co_spawn(caller, call_run_all(io.get_executor(), std::move(ops), ended),
                 asio::bind_cancellation_slot(cancel.slot(), [&seen](std::exception_ptr failure, Seen s) {
                   if (!failure) seen = std::move(s);
                 }));
  io.poll();
  ASSERT_EQ(parked.load(), 2);
  ASSERT_EQ(ended.load(), 1) << "the first child has reported and the caller waits for the others";
  asio::post(caller, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  io.poll();
  ASSERT_TRUE(seen.has_value()) << "the children still running were not cancelled";
  EXPECT_EQ(seen->ended_when_returned, 3);
  EXPECT_EQ(seen->results, (std::vector<std::optional<bool>>{false, true, true}));
  EXPECT_TRUE(seen->next_wait_threw);
}

// A caller cancelled earlier (one that turned throwing off to finish its
// own work) starts children that end at once instead of waiting.
TEST_F(RunAll, ACallerCancelledBeforehandEndsItsChildrenAtOnce) {
  auto caller = asio::make_strand(io_);
  std::atomic<int> parked{0}, ended{0};
  std::atomic<bool> waiting{false};
  auto body = [](asio::any_io_executor children, std::atomic<int>& parked, std::atomic<int>& ended,
                 std::atomic<bool>& waiting) -> asio::awaitable<std::vector<std::optional<bool>>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::steady_timer first(co_await asio::this_coro::executor, std::chrono::hours(1));
    waiting = true;
    co_await first.async_wait(kTuple);
    std::vector<asio::awaitable<bool>> ops;
    ops.push_back(park(parked, ended));
    ops.push_back(park(parked, ended));
    co_return co_await run_all(children, std::move(ops));
  };
  asio::cancellation_signal cancel;
  auto done = asio::co_spawn(caller, body(io_.get_executor(), parked, ended, waiting),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_TRUE(test::eventually([&] { return waiting.load(); }));
  asio::post(caller, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the children kept waiting";
  // Each ended by the cancellation: in its wait, or before it began one.
  for (const auto& cancelled : done.get()) EXPECT_NE(cancelled, std::optional<bool>(false));
}

}  // namespace
}  // namespace qf::async
