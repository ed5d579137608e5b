#include "core/async/await_on.h"

#include <atomic>
#include <future>
#include <memory>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/threaded_io.h"

namespace qf::async {
namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// Waits until cancelled; answers whether the cancellation arrived on `own`.
asio::awaitable<bool> park_until_cancelled(Strand own, std::atomic<bool>& parked) {
  // Named: g++ 12 destroys a lambda written inside a co_await twice.
  auto initiate = [own, &parked](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto held = std::make_shared<decltype(handler)>(std::move(handler));
    slot.assign([own, held](asio::cancellation_type) {
      const bool on_own = own.running_in_this_thread();
      auto ex = asio::get_associated_executor(*held);
      asio::post(ex, [held, on_own]() mutable { std::move(*held)(on_own); });
    });
    parked = true;
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(initiate, asio::use_awaitable);
}

// Several threads, so that the caller and the other strands run on
// different threads unless something puts them together.
using AwaitOn = test::ThreadedIo;

TEST_F(AwaitOn, AnswersWhatTheCoroutineReturns) {
  Strand other = asio::make_strand(io_);
  auto seven = []() -> asio::awaitable<int> { co_return 7; };
  auto done = asio::co_spawn(asio::make_strand(io_), await_on(other, seven()), asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(done.get(), 7);
}

TEST_F(AwaitOn, TheCallersCancellationReachesTheCoroutineOnItsOwnExecutor) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Strand caller = asio::make_strand(io_);
    Strand other = asio::make_strand(io_);
    std::atomic<bool> parked{false};
    asio::cancellation_signal cancel;
    auto done = asio::co_spawn(caller, await_on(other, park_until_cancelled(other, parked)),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    ASSERT_TRUE(test::eventually([&] { return parked.load(); }));
    // Emitted on the caller's strand, as a runtime cancels its tasks.
    asio::post(caller, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(done.get()) << "the cancellation ran on the caller's thread";
  }
}

}  // namespace
}  // namespace qf::async
