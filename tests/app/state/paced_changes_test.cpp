// The pacer of strangers' "state-changed" events: many requests within a
// period give one event at once and one owed to the period's end, never
// one per request, and the last change is always told.
#include "app/state/paced_changes.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/recording_shell.h"

namespace qf::app {
namespace {

using namespace std::chrono_literals;

TEST(PacedStateChanges, RequestsWithinAPeriodAreTold) {
  struct Case {
    std::chrono::milliseconds period;
    int requests;
    bool task;             // the pacing task runs
    std::size_t expected;  // events once the owed one, if any, is told
    const char* why;
  };
  const Case cases[] = {
      {0ms, 5, false, 5, "no period: each request at once"},
      {1h, 50, false, 1, "a burst within one period: one event, at once"},
      // A period a burst of two requests never outlasts, short enough to
      // wait for.
      {500ms, 2, true, 2, "the owed one is told when the period ends"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    test::RecordingShell shell;
    PacedStateChanges paced(c.period);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    asio::cancellation_signal cancel;
    std::atomic<bool> ended{!c.task};
    if (c.task) {
      asio::co_spawn(io, paced.run(shell),
                     asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
    }
    std::thread runner([&] { io.run(); });
    for (int i = 0; i < c.requests; ++i) paced.request(shell);
    EXPECT_TRUE(test::eventually([&] { return shell.count("state-changed") >= c.expected; }));
    EXPECT_EQ(shell.count("state-changed"), c.expected);
    // The task ends by cancellation, as the runtime ends it, before the
    // pacer it waits on goes.
    asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
    EXPECT_TRUE(test::eventually([&] { return ended.load(); }));
    io.stop();
    runner.join();
  }
}

}  // namespace
}  // namespace qf::app
