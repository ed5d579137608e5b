// Call signals: the checks a received signal must pass, the pending ring,
// what a ring does on the receiving device, and the road of a signal from
// one device's call_signal to the other's page event.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/calls/calls.h"
#include "app/groups/groups.h"
#include "app/state/screen_presence.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/test_clock.h"
#include "support/test_device.h"

namespace qf::test {
namespace {

namespace calls = app::calls;
using namespace std::chrono_literals;

// A steady clock the test moves by hand.
struct TestMonoClock {
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  calls::MonoClock clock() const {
    return [n = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(n->load())); };
  }
  void advance(std::chrono::milliseconds d) const { ms->fetch_add(d.count()); }
};

class CallSignalOnOneDevice : public ::testing::Test {
 protected:
  CallSignalOnOneDevice() {
    calls::set_ring_clock(*d.state, mono.clock());
    d.state->config.lock()->aliases[kIdB] = "Laptop";
  }

  TextResult<void> handle(std::string_view kind, std::string_view call_id, std::string_view data = "{}") {
    return calls::handle_call_signal(d.handle(), "g", kIdB, "sent-name", call_id, kind, data);
  }
  std::optional<calls::CallSignalEvent> take() { return calls::take_pending_ring(*d.state, 40s); }
  std::string diag() { return read_file_or_empty(d.state->data_dir / "call-diag.log"); }

  static std::string read_file_or_empty(const std::filesystem::path& p) {
    return std::filesystem::exists(p) ? read_file(p) : std::string();
  }

  TestRuntime rt;
  TestClock wall;
  TestMonoClock mono;
  TestDevice d{rt, kIdA, "A", short_timings(), wall.clock()};
};

TEST_F(CallSignalOnOneDevice, ChecksKindThenCallIdThenDataAndARefusalTouchesNothing) {
  struct Case {
    std::string kind;
    std::string call_id;
    std::string data;
    bool accepted;
    const char* why;
  };
  std::string two_byte_40;
  for (int i = 0; i < 40; ++i) two_byte_40 += "é";
  const std::vector<Case> cases = {
      {"Ring", "c1", "{}", false, "kinds are compared byte for byte"},
      {"rin", "c1", "{}", false, "a prefix of a kind"},
      {"declines", "c1", "{}", false, "a kind with a tail"},
      {"", "c1", "{}", false, "no kind"},
      {"busy", "c1", "{}", true, "busy"},
      {"offer", "c1", "{}", true, "offer"},
      {"media", "c1", "{}", true, "media"},
      {"accept", "c1", "{}", true, "accept"},
      {"answer", "c1", "{}", true, "answer"},
      {"decline", "c1", "{}", true, "decline"},
      {"hangup", std::string(64, 'x'), "{}", true, "a call id of exactly 64 bytes"},
      {"hangup", std::string(65, 'x'), "{}", false, "a call id of 65 bytes"},
      {"hangup", two_byte_40, "{}", false, "40 characters are 80 bytes"},
      {"hangup", "", "", true, "an empty call id and empty data"},
      {"offer", "c1", std::string(200'000, 'd'), true, "data of exactly 200,000 bytes"},
      {"offer", "c1", std::string(200'001, 'd'), false, "data of 200,001 bytes"},
  };
  ASSERT_TRUE(handle("ring", "held"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    d.shell.clear();
    const std::string log_before = diag();
    auto r = handle(c.kind, c.call_id, c.data);
    EXPECT_EQ(r.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(r.error(), "bad call signal");
      EXPECT_TRUE(d.shell.events().empty());
      EXPECT_TRUE(d.shell.window_requests().empty());
    } else {
      const auto events = d.shell.events();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].label, std::optional<std::string>("main"));
      EXPECT_EQ(events[0].event, "call-signal");
    }
    EXPECT_EQ(diag(), log_before) << "only rings are written";
  }
  // A refused signal with the ring's own call id leaves the ring.
  EXPECT_FALSE(handle("Hangup", "held"));
  auto ring = take();
  ASSERT_TRUE(ring);
  EXPECT_EQ(ring->call_id, "held");
}

TEST_F(CallSignalOnOneDevice, PendingRingIsReplacedClearedByItsOwnCallAndTakenOnce) {
  // Another kind with the ring's id clears it; with another id keeps it.
  ASSERT_TRUE(handle("ring", "r1"));
  ASSERT_TRUE(handle("hangup", "other"));
  ASSERT_TRUE(handle("hangup", "r1"));
  EXPECT_EQ(take(), std::nullopt);

  // Two rings: the second one is kept, and a take empties the slot.
  ASSERT_TRUE(handle("ring", "r1", R"({"video":false})"));
  ASSERT_TRUE(handle("ring", "r2", R"({"video":true})"));
  auto ring = take();
  ASSERT_TRUE(ring);
  EXPECT_EQ(*ring, (calls::CallSignalEvent{"g", kIdB, "Laptop", "r2", "ring", R"({"video":true})"}));
  EXPECT_EQ(take(), std::nullopt);

  struct Case {
    std::chrono::milliseconds age;
    bool answered;
    const char* why;
  };
  const Case cases[] = {
      {0ms, true, "fresh"},
      {39'999ms, true, "just under 40 s"},
      {40'000ms, false, "40 s is too old"},
      {120'000ms, false, "long gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(handle("ring", "aged"));
    mono.advance(c.age);
    EXPECT_EQ(take().has_value(), c.answered);
    EXPECT_EQ(take(), std::nullopt) << "the slot is empty after a take, whatever the ring's age";
  }
}

TEST_F(CallSignalOnOneDevice, RingWritesItsLineBringsTheWindowTellsThePetThenThePage) {
  wall.set(5);  // 00:00:00.005 UTC
  ASSERT_TRUE(handle("ring", "0123456789abcdef", R"({"video":true})"));
  d.state->module_state<app::ScreenPresenceState>().app_on_screen.store(false);
  ASSERT_TRUE(handle("ring", "0123456789abcdef"));
  ASSERT_TRUE(handle("ring", "ab"));
  EXPECT_EQ(diag(),
            "00:00:00.005Z 01234567 ring from Laptop (app on screen: true)\n"
            "00:00:00.005Z 01234567 ring from Laptop (app on screen: false)\n"
            "00:00:00.005Z ab ring from Laptop (app on screen: false)\n");

  // Every ring reaches the page; only the first, a new call, raised the
  // window and told the pet.
  const auto events = d.shell.events();
  ASSERT_EQ(events.size(), 4u);
  const std::string payload =
      R"({"group":"g","from":")" + std::string(kIdB) +
      R"(","from_name":"Laptop","call_id":"0123456789abcdef","kind":"ring","data":"{\"video\":true}"})";
  EXPECT_EQ(events[0], (RecordedEvent{"pet", "pet-event", R"({"kind":"call","name":"Laptop","text":"📞"})"}))
      << "a video ring shows the same picture";
  EXPECT_EQ(events[1], (RecordedEvent{"main", "call-signal", payload}));
  EXPECT_EQ(d.shell.count("call-signal"), 3u);
  const auto windows = d.shell.window_requests();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0], (WindowRequest{"show", "main"}));
}

// A member who rings again and again, under new call ids and old ones,
// with other members joining in, raises the window once: every ring still
// reaches the page, which rings without taking the focus.
TEST_F(CallSignalOnOneDevice, ARingFloodRaisesTheWindowOnce) {
  for (int i = 0; i < 200; ++i) {
    const std::string sender = i % 4 == 3 ? "member-" + std::to_string(i) : std::string(kIdB);
    ASSERT_TRUE(calls::handle_call_signal(d.handle(), "g", sender, "name", "c" + std::to_string(i % 50), "ring", "{}"));
    mono.advance(100ms);
  }
  EXPECT_EQ(d.shell.window_requests().size(), 1u);
  EXPECT_EQ(d.shell.count("pet-event"), 1u);
  EXPECT_EQ(d.shell.count("call-signal"), 200u);
}

// Which ring raises the window: a new call id while no call is under way,
// and a member's at most once in 30 s. The call under way ends with a
// hangup, decline or busy of it, received from its peer or sent, or when
// nobody answered it for 60 s.
TEST_F(CallSignalOnOneDevice, RingRaisesOnlyForANewCallWhileNoneIsUnderWay) {
  enum class Way { kIn, kSent };
  struct Case {
    std::chrono::milliseconds advance;
    Way way;
    std::string member;  // the sender, or the device a sent signal goes to
    std::string call_id;
    std::string kind;
    bool raises;
    const char* why;
  };
  const std::string b = kIdB;
  const std::string c = kIdC;
  const Case cases[] = {
      {0ms, Way::kIn, b, "c1", "ring", true, "a new call while none is under way"},
      {1s, Way::kIn, b, "c1", "ring", false, "the same call ringing again"},
      {1s, Way::kIn, b, "c2", "ring", false, "another call of the member while its first is under way"},
      {1s, Way::kIn, c, "c3", "ring", false, "another member's call while one is under way"},
      {0ms, Way::kIn, c, "c1", "hangup", false, "a hangup of the call from another member ends nothing"},
      {0ms, Way::kIn, c, "c4", "ring", false, "so its next call still raises nothing"},
      {0ms, Way::kIn, b, "c1", "hangup", false, "the call's own peer ends it"},
      {0ms, Way::kIn, c, "c5", "ring", true, "then another member's new call raises the window"},
      {0ms, Way::kSent, c, "c5", "decline", false, "the user declines it"},
      {1s, Way::kIn, b, "c6", "ring", false, "the first member again within 30 s rings in the page only"},
      {0ms, Way::kSent, b, "c6", "busy", false, "the page ends that call too"},
      {25'999ms, Way::kIn, b, "c7", "ring", false, "29.999 s after the member's last raise"},
      {0ms, Way::kIn, b, "c7", "decline", false, "(the member ends it)"},
      {1ms, Way::kIn, b, "c8", "ring", true, "30 s after its last raise it may raise the window again"},
      {59'999ms, Way::kIn, c, "c9", "ring", false, "an unanswered call is under way for 60 s"},
      {1ms, Way::kIn, c, "c10", "ring", true, "and no longer"},
      {0ms, Way::kIn, c, "c5", "hangup", false, "(an old call's end changes nothing)"},
      {0ms, Way::kIn, b, "c11", "ring", false, "so another call still raises nothing"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    mono.advance(k.advance);
    d.shell.clear();
    if (k.way == Way::kIn) {
      ASSERT_TRUE(calls::handle_call_signal(d.handle(), "g", k.member, "name", k.call_id, k.kind, "{}"));
    } else {
      // No such group here: the signal goes nowhere, and the page's call
      // is over all the same.
      EXPECT_FALSE(rt.run(calls::call_signal(d.handle(), "g", k.member, k.call_id, k.kind, "{}")));
    }
    EXPECT_EQ(d.shell.window_requests().size(), k.raises ? 1u : 0u);
    EXPECT_EQ(d.shell.count("pet-event"), k.raises ? 1u : 0u);
  }
}

TEST_F(CallSignalOnOneDevice, AnEmitFailureIsTheHandlersErrorButTheRingStays) {
  d.shell.fail_emit("call-signal", "window main is gone");
  auto r = handle("ring", "r1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "window main is gone");
  EXPECT_EQ(d.shell.count("pet-event"), 1u);
  auto ring = take();
  ASSERT_TRUE(ring);
  EXPECT_EQ(ring->call_id, "r1");
}

// Two devices of one group on loopback: the signal travels sealed, the
// receiver's answer comes back as the sender's result.
class CallSignalBetweenDevices : public ::testing::Test {
 protected:
  CallSignalBetweenDevices() {
    for (TestDevice* dev : {&a, &b}) {
      calls::install(dev->handle());
      dev->install_groups();
      dev->listen();
    }
    make_shared_group("g", "Группа", {&a, &b});
  }

  TextResult<void> send(std::string group, std::string to, std::string kind, std::string call_id = "c1") {
    return rt.run(calls::call_signal(a.handle(), std::move(group), std::move(to), std::move(call_id),
                                     std::move(kind), R"({"video":false})"));
  }

  TestRuntime rt;
  TestDevice a{rt, kIdA, "A"};
  TestDevice b{rt, kIdB, "B"};
};

TEST_F(CallSignalBetweenDevices, ReachesThePageOfTheOtherDeviceOrFailsWithItsText) {
  struct Case {
    std::string group;
    std::string to;
    std::string kind;
    std::string error;  // empty: delivered
    const char* why;
  };
  const Case cases[] = {
      {"g", kIdA, "ring", "участник не найден", "this device itself"},
      {"nope", kIdB, "ring", "участник не найден", "a group this device does not have"},
      {"g", kIdC, "ring", "участник не найден", "not a member"},
      {"g", kIdB, "Ring", "bad call signal", "the receiver refuses"},
      {"g", kIdB, "ring", "", "delivered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = send(c.group, c.to, c.kind);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Only the delivered signal reached B's page: the refused ones and those
  // that found no member never came.
  const auto events = b.shell.events_named("call-signal");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, R"({"group":"g","from":")" + std::string(kIdA) +
                                   R"(","from_name":"A","call_id":"c1","kind":"ring","data":"{\"video\":false}"})");
  EXPECT_TRUE(calls::take_pending_ring(*b.state, 40s));
}

// A call this device placed, or one it answered, is under way on both
// devices: an answered one for hours without a signal, not one minute.
TEST_F(CallSignalBetweenDevices, ACallPlacedAndAnsweredHoldsTheWindowForItsLife) {
  TestMonoClock mono;
  calls::set_ring_clock(*a.state, mono.clock());
  auto signal = [&](TestDevice& from, std::string to, std::string call_id, std::string kind) {
    return rt.run(calls::call_signal(from.handle(), "g", std::move(to), std::move(call_id), std::move(kind), "{}"));
  };
  ASSERT_TRUE(send("g", kIdB, "ring", "c1"));
  EXPECT_EQ(b.shell.window_requests().size(), 1u) << "B hears a new call";
  ASSERT_TRUE(signal(b, kIdA, "c2", "ring"));
  EXPECT_TRUE(a.shell.window_requests().empty()) << "A's own call is under way";
  ASSERT_TRUE(signal(b, kIdA, "c1", "accept"));
  mono.advance(61s);
  ASSERT_TRUE(signal(b, kIdA, "c3", "ring"));
  EXPECT_TRUE(a.shell.window_requests().empty()) << "an answered call lasts past the unanswered call's minute";
  mono.advance(4h);
  ASSERT_TRUE(signal(b, kIdA, "c4", "ring"));
  EXPECT_EQ(a.shell.window_requests().size(), 1u) << "a call silent for four hours is over";
  EXPECT_EQ(a.shell.count("call-signal"), 4u) << "every signal reached the page";
}

TEST_F(CallSignalBetweenDevices, AnUnreachableMemberFailsWithTheSendPathsText) {
  b.stop();
  auto r = send("g", kIdB, "ring");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_TRUE(b.shell.events_named("call-signal").empty());
}

}  // namespace
}  // namespace qf::test
