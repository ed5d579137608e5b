#include "core/async/deadline.h"

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/run_coroutine.h"

namespace qf::async {
namespace {

using namespace std::chrono_literals;

// What a step saw of its own end.
struct StepSeen {
  bool started = false;
  bool ended = false;  // its frame was left, whichever way
};

// Waits until cancelled (or an hour), noting its start and its end.
asio::awaitable<int> park_step(StepSeen& seen) {
  seen.started = true;
  struct Leave {
    StepSeen& s;
    ~Leave() { s.ended = true; }
  } leave{seen};
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
  co_return 1;
}

asio::awaitable<int> answer_step(int v) { co_return v; }
asio::awaitable<Result<std::string>> refuse_step() { co_return Error::conflict("refused"); }
asio::awaitable<void> nothing_step() { co_return; }
asio::awaitable<void> park_void_step(StepSeen& seen) { (void)co_await park_step(seen); }

// Fails by throwing: at once, or after it has waited once.
asio::awaitable<int> throwing_step(bool after_a_wait) {
  if (after_a_wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  throw std::runtime_error("the step broke");
}
asio::awaitable<Result<std::string>> throwing_result_step(bool after_a_wait) {
  (void)co_await throwing_step(after_a_wait);
  co_return std::string("never");
}
asio::awaitable<void> throwing_void_step(bool after_a_wait) { (void)co_await throwing_step(after_a_wait); }

// Runs `step` under a deadline on a fresh io_context and returns its result.
template <class F>
auto run_step(F step) {
  std::optional<decltype(step().await_resume())> out;
  test::run_coroutine([&]() -> asio::awaitable<void> { out.emplace(co_await step()); });
  return std::move(*out);
}

TEST(WithDeadline, AStepThatEndsInTimeGivesItsOwnResult) {
  auto value = run_step([] { return with_deadline(answer_step(7), 1h); });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);
  // A step's own error is kept, not taken for a timeout.
  auto refused = run_step([] { return with_deadline(refuse_step(), 1h); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), "refused");
  EXPECT_TRUE(run_step([] { return with_deadline(nothing_step(), 1h); }));
}

// A step that fails by throwing ends the race with its own error at once:
// had the race gone on, the limit would have ended it as a timeout first
// (the limit only bounds a failure of this test).
constexpr auto kThrowLimit = 20s;

TEST(WithDeadline, AStepThatThrowsEndsTheRaceWithItsOwnError) {
  struct Case {
    const char* why;
    std::function<asio::awaitable<bool>(bool after_a_wait)> run;  // true: a result came back
  };
  const Case cases[] = {
      {"a step with a result",
       [](bool w) -> asio::awaitable<bool> { co_return (co_await with_deadline(throwing_step(w), kThrowLimit)).has_value(); }},
      {"a step with a Result",
       [](bool w) -> asio::awaitable<bool> {
         co_return (co_await with_deadline(throwing_result_step(w), kThrowLimit)).has_value();
       }},
      {"a step without one",
       [](bool w) -> asio::awaitable<bool> { co_return (co_await with_deadline(throwing_void_step(w), kThrowLimit)).has_value(); }},
  };
  for (const Case& c : cases) {
    for (bool after_a_wait : {false, true}) {
      SCOPED_TRACE(std::string(c.why) + (after_a_wait ? ", after a wait" : ", at once"));
      std::string outcome;
      test::run_coroutine([&]() -> asio::awaitable<void> {
        try {
          const bool got_result = co_await c.run(after_a_wait);
          outcome = got_result ? "a result" : "a timeout";
        } catch (const std::runtime_error& e) {
          outcome = e.what();
        }
      });
      EXPECT_EQ(outcome, "the step broke");
    }
  }
}

// Runs the step `make(seen)` makes under a 1 ms deadline: time runs out,
// and the step has ended by the time the caller resumes.
template <class Make>
void expect_cut_short(Make make) {
  StepSeen seen;
  bool ended_first = false;
  std::string outcome;
  test::run_coroutine([&]() -> asio::awaitable<void> {
    auto r = co_await with_deadline(make(seen), 1ms);
    ended_first = seen.ended;
    outcome = r ? "a result" : r.error().detail();
  });
  EXPECT_EQ(outcome, "deadline");
  EXPECT_TRUE(seen.started && ended_first);
}

TEST(WithDeadline, AStepPastItsLimitIsCancelledAndHasEndedWhenTheCallerResumes) {
  {
    SCOPED_TRACE("a step with a result");
    expect_cut_short([](StepSeen& seen) { return park_step(seen); });
  }
  {
    SCOPED_TRACE("a step without one");
    expect_cut_short([](StepSeen& seen) { return park_void_step(seen); });
  }
}

TEST(WithDeadline, TheCallersCancellationReachesTheStep) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  StepSeen seen;
  std::exception_ptr failure;
  bool returned = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        (void)co_await with_deadline(park_step(seen), 1h);
        returned = true;
      },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { failure = e; }));
  // Runs until the step is parked, then cancels the caller.
  while (!seen.started) io.run_one();
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  io.run();
  EXPECT_TRUE(seen.ended);
  EXPECT_FALSE(returned);
  EXPECT_TRUE(failure) << "the cancelled caller ended without a result";
}

}  // namespace
}  // namespace qf::async
