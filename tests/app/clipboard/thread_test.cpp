// The clipboard thread with its request channel: answers, the two failure
// texts of the senders, late requests, and copies noticed while it runs.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdint>
#include <iostream>
#include <thread>

#include "app/clipboard/clipboard.h"
#include "clip_fixtures.h"
#include "support/eventually.h"

namespace {

using namespace qf::app::clipboard;
using namespace qf::app::clipboard::testing;
using namespace std::chrono_literals;
using qf::test::eventually;

// Returns once two more change checks have ended: the first may have begun
// before the call, the second began after it.
void wait_for_checks(const ClipboardWatcher& watcher) {
  const auto before = watcher.checks_run();
  ASSERT_TRUE(eventually([&] { return watcher.checks_run() >= before + 2; })) << "the change checks stopped";
}

struct Running {
  MemoryClipboard cb;
  RecordingHost host;
  std::atomic<bool> sync{true};
  FileCopyReport report;
  ClipboardWatcher watcher{cb, host, sync, report};
  std::optional<ClipboardSender> tx;
  std::thread thread;

  explicit Running(std::chrono::milliseconds interval = 5ms) {
    auto [s, r] = make_clipboard_channel();
    tx.emplace(std::move(s));
    thread = std::move(*start_clipboard_thread(std::move(r), watcher, interval));
  }
  ~Running() { stop(); }
  void stop() {
    tx.reset();  // the last sender gone ends the loop
    if (thread.joinable()) thread.join();
  }
};

TEST(ClipboardThread, ServesWritesAndReads) {
  Running run;
  ASSERT_TRUE(clipboard_write(*run.tx, ClipText{"from a peer"}, false));
  auto read = clipboard_read(*run.tx);
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ(std::get<ClipText>(**read).text, "from a peer");

  auto bad = clipboard_write(*run.tx, ClipPicture{{1, 2, 3}, 1, 1}, false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().detail().substr(0, 9), "bad PNG: ");

  // Change checks have run since: the written clip is not a new copy.
  wait_for_checks(run.watcher);
  EXPECT_TRUE(run.host.entries().empty());
}

TEST(ClipboardThread, NoticesCopiesWhileIdleAndEndsWithTheLastSender) {
  Running run;
  ASSERT_TRUE(clipboard_read(*run.tx).has_value());  // the thread has taken its start state
  run.cb.put(text_formats(u"copied"));
  // The copy goes to the sharing devices first, then to the history.
  ASSERT_TRUE(eventually([&] { return !run.host.entries().empty(); }));
  EXPECT_EQ(run.host.sent().size(), 1u);
  EXPECT_EQ(run.host.entries().size(), 1u);

  ClipboardSender copy = *run.tx;
  run.tx.reset();
  wait_for_checks(run.watcher);  // the loop has looked at its channel since
  ASSERT_TRUE(clipboard_read(copy).has_value()) << "a remaining sender keeps the thread alive";
  { ClipboardSender gone = std::move(copy); }
  run.thread.join();
}

TEST(ClipboardRequests, FailureTexts) {
  {
    auto [tx, rx] = make_clipboard_channel();
    const auto start = std::chrono::steady_clock::now();
    auto r = clipboard_read(tx, 50ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().detail(), "clipboard did not respond");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  }
  {
    auto [tx, rx] = make_clipboard_channel();
    { ClipboardReceiver gone = std::move(rx); }
    auto w = clipboard_write(tx, ClipText{"x"}, false, 50ms);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().detail(), "clipboard thread stopped");
    auto r = clipboard_read(tx, 50ms);
    EXPECT_EQ(r.error().detail(), "clipboard thread stopped");
  }
  {
    // The thread ends with requests still queued: their requesters learn at
    // once that no answer will come, rather than after the whole wait.
    auto [tx, rx] = make_clipboard_channel();
    std::thread asker([&tx = tx] {
      auto r = clipboard_read(tx, 20s);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().detail(), "clipboard did not respond");
    });
    pollfd queued{rx.notify_fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&queued, 1, 5000), 1) << "the request is waiting";
    const auto start = std::chrono::steady_clock::now();
    { ClipboardReceiver gone = std::move(rx); }
    asker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST(ClipboardRequests, LateWriteIsStillCarriedOutAndMarkedSeen) {
  MemoryClipboard cb;
  RecordingHost host;
  std::atomic<bool> sync{true};
  FileCopyReport report;
  ClipboardWatcher watcher{cb, host, sync, report};
  auto [tx, rx] = make_clipboard_channel();

  // Nobody serves the channel yet: the requester gives up.
  auto r = clipboard_write(tx, ClipText{"late"}, false, 20ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().detail(), "clipboard did not respond");

  auto thread = std::move(*start_clipboard_thread(std::move(rx), watcher, 5ms));
  ASSERT_TRUE(eventually([&] { return cb.contents() == text_formats(u"late"); }));
  wait_for_checks(watcher);
  { auto gone = std::move(tx); }
  thread.join();
  EXPECT_TRUE(host.entries().empty()) << "written with broadcast false: seen, not a new copy";
  EXPECT_EQ(watcher.last_id(), clip_content_id(ClipText{"late"}));
}

// A change check runs only after a whole interval without a request. The
// loop's own times cannot be seen from here, but they are bounded: a check
// that ran between two reads started at least an interval after the earlier
// one was sent, and ended before the later one came back. So the checks that
// ran can be no more than the gaps in which a reply came back an interval or
// more after the previous read was sent. With reads every 10 ms such a gap
// means the machine held the test up for a whole second; the test then says
// how many there were and still holds the loop to that bound, so a loop that
// checks regardless of requests fails whether or not the machine stalled.
TEST(ClipboardThread, RequestsPostponeTheChangeCheck) {
  using Steady = std::chrono::steady_clock;
  constexpr auto kInterval = 1s;
  Running run(kInterval);
  auto sent = Steady::now();
  ASSERT_TRUE(clipboard_read(*run.tx).has_value());  // the thread has taken its start state
  run.cb.put(text_formats(u"copied"));
  const auto checks = run.watcher.checks_run();
  // A read every 10 ms for more than two intervals: each starts a new quiet
  // period, so no change check may run.
  const auto start = sent;
  int reads = 0;
  int long_gaps = 0;
  while (Steady::now() - start < 2 * kInterval + 500ms) {
    std::this_thread::sleep_for(10ms);
    const auto previous = sent;
    sent = Steady::now();
    ASSERT_TRUE(clipboard_read(*run.tx).has_value());
    ++reads;
    if (Steady::now() - previous >= kInterval) ++long_gaps;
  }
  const auto ran = run.watcher.checks_run() - checks;
  const bool entries_empty = run.host.entries().empty();
  // A check after the last read counts too when the counter was read an
  // interval or more after that read was sent.
  if (Steady::now() - sent >= kInterval) ++long_gaps;
  if (long_gaps > 0) {
    std::cout << "[ measured ] " << long_gaps << " of " << reads + 1
              << " gaps between reads lasted a whole interval (the machine held the test up)\n";
  }
  EXPECT_LE(ran, static_cast<std::uint64_t>(long_gaps)) << "a change check ran while requests kept coming";
  if (long_gaps == 0) {
    EXPECT_EQ(ran, 0u);
    EXPECT_TRUE(entries_empty) << "the copy was noticed while requests kept coming";
  }
  // Once the requests stop, the next check notices the copy.
  ASSERT_TRUE(eventually([&] { return run.host.entries().size() == 1; }));
}

}  // namespace
