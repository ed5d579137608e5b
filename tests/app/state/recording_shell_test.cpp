// The recording Shell is what every later module's tests observe the core
// through, so its waits and its main thread must be right.
#include "support/recording_shell.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using qf::test::RecordedEvent;
using qf::test::RecordingShell;
using qf::test::WindowRequest;

namespace {

TEST(RecordingShell, RecordsEventsWithTheirTargets) {
  RecordingShell shell;
  shell.emit("state-changed", "null");
  shell.emit_to("main", "notice", "\"text\"");
  // An event sent with emit has no label (nullopt), while one sent with emit_to keeps its target;
  // both stay in the order sent.
  EXPECT_EQ(shell.events(), (std::vector<RecordedEvent>{{std::nullopt, "state-changed", "null"},
                                                       {"main", "notice", "\"text\""}}));
  EXPECT_EQ(shell.count("notice"), 1u);
  EXPECT_EQ(shell.events_named("state-changed").size(), 1u);
  shell.clear();
  EXPECT_TRUE(shell.events().empty());
}

TEST(RecordingShell, WaitsForEventsFromOtherThreads) {
  RecordingShell shell;
  // Nothing has been emitted yet, so the wait must use up its 20 ms and come back empty instead of
  // blocking.
  EXPECT_FALSE(shell.wait_for_event("late", 20ms).has_value());
  std::thread emitter([&] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(10ms);
      shell.emit_to("pet", "late", std::to_string(i));
    }
  });
  auto first = shell.wait_for_event("late", 5s);
  ASSERT_TRUE(first.has_value());
  // The wait answers with the earliest match, so the payload is "0" even if this thread is slow
  // and later events are already recorded.
  EXPECT_EQ(first->payload, "0");
  EXPECT_EQ(first->label, "pet");
  EXPECT_TRUE(shell.wait_for_count("late", 3, 5s));
  EXPECT_FALSE(shell.wait_for_count("late", 4, 30ms));
  emitter.join();
}

TEST(RecordingShell, HasNoWindowsButRecordsRequests) {
  RecordingShell shell;
  EXPECT_FALSE(shell.has_window("main"));
  EXPECT_FALSE(shell.show_window("main"));
  EXPECT_FALSE(shell.hide_window("pet"));
  // Asking whether a window exists is recorded like a request to show or hide one.
  EXPECT_EQ(shell.window_requests(),
            (std::vector<WindowRequest>{{"has", "main"}, {"show", "main"}, {"hide", "pet"}}));
  EXPECT_TRUE(shell.open_with_system("/tmp/file.txt"));
  EXPECT_EQ(shell.opened(), std::vector<std::string>{"/tmp/file.txt"});
  shell.exit(0);
  shell.exit(101);
  shell.restart();
  EXPECT_EQ(shell.exit_codes(), (std::vector<int>{0, 101}));
  EXPECT_EQ(shell.restart_count(), 1);
}

TEST(RecordingShell, RunsMainTasksInOrderOnOneDedicatedThread) {
  RecordingShell shell;
  std::vector<int> order;
  std::atomic<int> off_main{0};
  for (int i = 0; i < 50; ++i) {
    shell.run_on_main([&, i] {
      if (!shell.on_main_thread()) ++off_main;
      order.push_back(i);  // only the main thread touches it
    });
  }
  // order is a plain vector, so this thread may read it only after the drain has shown that all 50
  // tasks ended.
  ASSERT_TRUE(shell.drain_main(5s));
  EXPECT_EQ(off_main.load(), 0);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_NE(shell.main_thread_id(), std::this_thread::get_id());

  // A task may queue another one; a blocked main thread makes drain_main
  // time out instead of hanging.
  std::atomic<bool> release{false};
  shell.run_on_main([&] { shell.run_on_main([] {}); });
  shell.run_on_main([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  EXPECT_FALSE(shell.drain_main(30ms));
  release = true;
  // release is declared after shell and so is destroyed before it; the blocked task must be
  // through with it by then.
  EXPECT_TRUE(shell.drain_main(5s));
}

TEST(RecordingShell, DestructionRunsTasksAlreadyQueued) {
  std::atomic<int> ran{0};
  {
    // The shell's destructor runs at the inner brace, while ran lives on outside it, so queued
    // tasks can still count into it.
    RecordingShell shell;
    for (int i = 0; i < 10; ++i) shell.run_on_main([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 10);
}

}  // namespace
