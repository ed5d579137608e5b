// Which road one request takes (direct, or through the relay), what comes
// back, and what the route mark remembers afterwards.
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "app/transport/relay_road.h"
#include "support/relay_router.h"
#include "support/test_device.h"

namespace qf::test {
namespace {

using app::transport::RelayQueued;
using app::transport::request_by_road;
using app::transport::RoadOutcome;
using app::transport::RoadTarget;
using std::chrono::steady_clock;

// Braced byte lists cannot appear inside coroutines with g++ 12.
crypto::Bytes sealed_payload() { return {1, 2, 3, 4}; }

// Runs the cases in order over one runtime, router and device, so whatever a case changes has to
// be set again at the top of the loop. A failed ASSERT leaves the whole test, and the cases after
// it do not run.
TEST(Road, ChoiceOutcomeAndRouteMark) {
  // The two replies must differ, because the message that comes back is what tells which road
  // carried it.
  const msg::Message direct_reply = msg::Ack{true, std::nullopt};
  const msg::Message relay_reply = msg::Ack{false, std::string("from the relay")};

  enum class Relay { kNone, kDown, kUp };
  enum class Reply { kDirect, kRelay, kQueued, kError };
  // kKept means the very time point planted before the request; kRenewed means a fresh mark that
  // is later than a planted one.
  enum class Mark { kNone, kKept, kRenewed };
  struct Case {
    const char* why;
    // Age of the mark planted before the request, none for no mark. In the cases 30 seconds still
    // counts as fresh and 95 no longer does.
    std::optional<std::chrono::seconds> mark_age;
    Relay relay;
    std::deque<bool> connected_script;                // answers of connected() before the steady one
    std::optional<RelayRouter::Answer> relay_answer;  // none: delivered to B, which replies
    bool direct_listens;                              // else the target has no address
    bool queue;
    // Expected:
    Reply reply;
    std::string error;
    bool direct_connected;
    bool relay_asked;
    Mark mark_after;
    // Separate from being connected: with the link down, a relay that is switched on adds its own
    // part to the error, while one switched off leaves the direct error alone.
    bool switched_on = false;  // the relay's status says it is switched on
  };
  // Example: a 30-second mark with the script {true, false} passes the first look, so the
  // relay-first road is taken. The next look finds the link gone, so nothing is asked, the
  // listening direct address stays untouched, and the error is "via relay" alone.
  const Case cases[] = {
      {"direct answers: the relay is not asked and an old mark is forgotten", std::chrono::seconds(95), Relay::kUp,
       {}, {}, true, false, Reply::kDirect, "", true, false, Mark::kNone},
      {"direct fails, the relay answers and marks the route", {}, Relay::kUp, {}, {}, false, false, Reply::kRelay, "",
       false, true, Mark::kRenewed},
      {"fresh mark: the relay first, the direct address untouched", std::chrono::seconds(30), Relay::kUp, {}, {},
       true, false, Reply::kRelay, "", false, true, Mark::kRenewed},
      {"queued by the relay: no reply and no mark", {}, Relay::kUp, {}, RelayRouter::queued(), false, true,
       Reply::kQueued, "", false, true, Mark::kNone},
      {"queued on the relay-first road: the mark stays as it was", std::chrono::seconds(30), Relay::kUp, {},
       RelayRouter::queued(), true, true, Reply::kQueued, "", false, true, Mark::kKept},
      {"relay error after the direct one: both texts", {}, Relay::kUp, {}, RelayRouter::error("сервер не ответил"),
       false, false, Reply::kError, "нет адреса; через сервер: сервер не ответил", false, true, Mark::kNone},
      {"relay error on the relay-first road", std::chrono::seconds(30), Relay::kUp, {},
       RelayRouter::error("не доставлено"), true, false, Reply::kError, "via relay; через сервер: не доставлено",
       false, true, Mark::kKept},
      {"relay dropped between the first look and the fallback", std::chrono::seconds(30), Relay::kUp, {true, false},
       {}, true, false, Reply::kError, "via relay", false, false, Mark::kKept},
      // The router counts only requests that left while it was connected.
      {"relay dropped inside its request", {}, Relay::kUp, {true, false}, {}, false, false, Reply::kError,
       "нет адреса; через сервер: нет связи с сервером", false, false, Mark::kNone},
      {"fresh mark but the relay is down: direct after all", std::chrono::seconds(30), Relay::kDown, {}, {}, true,
       false, Reply::kDirect, "", true, false, Mark::kNone},
      {"relay switched off: the direct error alone", {}, Relay::kDown, {}, {}, false, true, Reply::kError,
       "нет адреса", false, false, Mark::kNone},
      {"relay switched on but its link down: the error says so", {}, Relay::kDown, {}, {}, false, true,
       Reply::kError, "нет адреса; через сервер: нет связи с сервером", false, false, Mark::kNone, true},
      {"relay switched on, dropped after the first look on the relay-first road", std::chrono::seconds(30),
       Relay::kUp, {true, false}, {}, true, false, Reply::kError, "via relay; через сервер: нет связи с сервером",
       false, false, Mark::kKept, true},
      {"no relay client at all", std::chrono::seconds(30), Relay::kNone, {}, {}, false, true, Reply::kError,
       "нет адреса", false, false, Mark::kKept},
  };

  TestRuntime rt;
  RelayRouter router;
  TestDevice a{rt, "dev-a", "A"};
  std::mutex mu;
  std::optional<proto::Frame> delivered;
  router.attach("dev-b", [&](std::string, proto::Frame frame) -> asio::awaitable<std::optional<proto::Frame>> {
    {
      // The frame is stored under the lock because the test body reads it too; the inner block
      // releases the lock before the coroutine returns its reply.
      std::lock_guard lock(mu);
      delivered = std::move(frame);
    }
    co_return proto::Frame{relay_reply, {}};
  });
  app::transport::RelayRoad& road = router.attach("dev-a", nullptr);
  const proto::Frame request{msg::Sealed{"g", "dev-a"}, sealed_payload()};

  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A mark left by the case before would change the road. The relay-first case renews its mark,
    // for instance, and the queued case after it expects to end with none.
    app::transport::route_marks(*a.state).routes.lock()->clear();
    // Kept in a variable because a kept mark is later compared with this exact time point. Without
    // a planted mark the value is simply the current time.
    const auto marked_at = steady_clock::now() - c.mark_age.value_or(std::chrono::seconds(0));
    if (c.mark_age) app::transport::mark_relay_route(*a.state, "dev-b", true, marked_at);
    a.host.relay = c.relay == Relay::kNone ? nullptr : &road;
    router.set_switched_on("dev-a", c.switched_on);
    router.set_connected("dev-a", c.relay == Relay::kUp);
    if (!c.connected_script.empty()) router.script_connected("dev-a", c.connected_script);
    // Both branches set the router, since an answer chosen for one case must not carry over to the
    // next.
    if (c.relay_answer) {
      router.answer_requests_to("dev-b", *c.relay_answer);
    } else {
      router.deliver_requests_to("dev-b");
    }
    {
      std::lock_guard lock(mu);
      // All cases send the same request, so a frame left from an earlier case would pass the
      // comparison below even if nothing had been delivered.
      delivered.reset();
    }
    // Listens even when the target is given no address, so a count of zero below means that no
    // connection was made. A new peer for each case starts that count from zero.
    RawPeer direct(rt, RawPeer::Mode::kAnswer, frame_bytes({direct_reply, {}}));
    // The router's record grows across the cases, so only the difference from this count belongs
    // to the current one.
    const std::size_t asked_before = router.requests().size();

    RoadOutcome outcome = rt.run(request_by_road(
        a.host, RoadTarget{"dev-b", c.direct_listens ? std::vector{direct.addr()} : std::vector<app::SocketAddr>{},
                           c.queue},
        request));

    switch (c.reply) {
      case Reply::kDirect:
      case Reply::kRelay: {
        const auto* reply = std::get_if<proto::Frame>(&outcome);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->message, c.reply == Reply::kDirect ? direct_reply : relay_reply);
        break;
      }
      case Reply::kQueued:
        EXPECT_TRUE(std::holds_alternative<RelayQueued>(outcome));
        break;
      case Reply::kError: {
        const auto* error = std::get_if<std::string>(&outcome);
        ASSERT_NE(error, nullptr);
        // The whole text is compared. Its first half is the direct error, or "via relay" when the
        // direct road was skipped; the relay's own error follows after "; через сервер: ".
        EXPECT_EQ(*error, c.error);
        break;
      }
    }
    EXPECT_EQ(direct.accepted(), c.direct_connected ? 1 : 0);
    const auto requests = router.requests();
    // This has to stop the test on a mismatch, because back() below is meaningful only if this
    // case added a request.
    ASSERT_EQ(requests.size() - asked_before, c.relay_asked ? 1u : 0u);
    if (c.relay_asked) {
      EXPECT_EQ(requests.back().to, "dev-b");
      EXPECT_EQ(requests.back().kind, "sealed");
      EXPECT_EQ(requests.back().queue, c.queue);
    }
    // Only here does the handler of dev-b run and store a frame; queued and failed requests are
    // answered by the router itself.
    if (c.reply == Reply::kRelay) {
      std::lock_guard lock(mu);
      ASSERT_TRUE(delivered.has_value());
      EXPECT_EQ(*delivered, request) << "the relay carries the frame unchanged";
    }
    std::optional<steady_clock::time_point> mark;
    {
      // The time point is copied out within this block, so the lock is released before
      // relay_route_fresh is called on the same state.
      auto routes = app::transport::route_marks(*a.state).routes.lock();
      if (auto it = routes->find("dev-b"); it != routes->end()) mark = it->second;
    }
    switch (c.mark_after) {
      case Mark::kNone:
        EXPECT_FALSE(mark.has_value());
        break;
      case Mark::kKept:
        ASSERT_TRUE(mark.has_value());
        // Equality, not mere presence: even a rewrite with a newer time would fail here.
        EXPECT_EQ(*mark, marked_at);
        break;
      case Mark::kRenewed:
        ASSERT_TRUE(mark.has_value());
        EXPECT_TRUE(app::transport::relay_route_fresh(*a.state, "dev-b"));
        // A planted 30-second mark is fresh already, so freshness alone would not prove a renewal;
        // the later time does. Without a planted mark its presence is proof enough.
        if (c.mark_age) {
          EXPECT_GT(*mark, marked_at);
        }
        break;
    }
  }
}

}  // namespace
}  // namespace qf::test
