// Pairing rooms on the test relay: owners, closing, the time to live, the
// join rate limit and the answer switches.
#include "fixture.h"
#include "support/test_clock.h"

namespace qf::test {
namespace {

using namespace std::chrono_literals;

// Rooms are tried on a relay that reads the test's clock, so the ten-minute life and the
// one-minute join limit pass without waiting.
class RoomsTest : public RelayTest {
 protected:
  TestRelayOptions options() override {
    auto o = RelayTest::options();
    o.clock = clock.clock();
    return o;
  }

  // The device the relay names for `room`, asked by `asker`.
  std::optional<std::string> join(VirtualDevice& asker, const std::string& room) {
    auto answer = asker.ask(msg::RelayPairJoin{crypto::new_uuid_v4(), room});
    const auto* peer = as<msg::RelayPairPeer>(answer);
    // Not an ASSERT, because those can only be used in functions that return void; the null case
    // is handled by the next line instead. No device and no error is how the relay reports a room
    // it does not have.
    EXPECT_NE(peer, nullptr);
    if (peer == nullptr) return std::nullopt;
    EXPECT_EQ(peer->error, std::nullopt);
    return peer->device_id;
  }

  // Sends a message that has no answer, and waits until the relay took it.
  void post(VirtualDevice& from, const std::string& device, msg::Message m) {
    // The kind is read before the message is moved into the frame. The mark is taken before the
    // send so that an earlier message of the same kind cannot satisfy the wait. `device` has to be
    // the id under which `from` logged in.
    const std::string kind(msg::message_tag(m));
    const auto mark = relay->mark();
    ASSERT_TRUE(from.send(proto::Frame{std::move(m), {}}));
    ASSERT_TRUE(relay->wait_frame(device, kind, 10s, mark));
  }

  TestClock clock;
};

TEST_F(RoomsTest, OwnersCloseAndSessionEnd) {
  auto a = device("dev-a");
  auto b = device("dev-b");
  auto c = device("dev-c");
  ASSERT_TRUE(a && b && c);
  const std::string room(64, 'a');
  EXPECT_EQ(join(*b, room), std::nullopt) << "no such room yet";

  post(*a, "dev-a", msg::RelayPairOpen{room});
  EXPECT_EQ(join(*b, room), "dev-a");

  post(*c, "dev-c", msg::RelayPairClose{room});
  EXPECT_EQ(join(*b, room), "dev-a") << "only the owner closes a room";

  post(*c, "dev-c", msg::RelayPairOpen{room});
  EXPECT_EQ(join(*b, room), "dev-c") << "a new opener replaces the owner";

  post(*c, "dev-c", msg::RelayPairClose{room});
  EXPECT_EQ(join(*b, room), std::nullopt) << "closed by its owner";

  post(*a, "dev-a", msg::RelayPairOpen{room});
  a.reset();
  // The relay must have noticed the end of the session first, or the join could still find dev-a.
  ASSERT_TRUE(relay->wait_online("dev-a", false));
  EXPECT_EQ(join(*b, room), std::nullopt) << "rooms go with their owner's session";
}

TEST_F(RoomsTest, RoomsExpire) {
  auto a = device("dev-a");
  auto b = device("dev-b");
  ASSERT_TRUE(a && b);
  const std::string room(64, 'b');
  post(*a, "dev-a", msg::RelayPairOpen{room});
  // The room lives 600,000 ms. It still answers at 599,999 and is gone at exactly 600,000, so the
  // join in between did not extend it.
  clock.advance(10 * 60 * 1000 - 1);
  EXPECT_EQ(join(*b, room), "dev-a");
  clock.advance(1);
  EXPECT_EQ(join(*b, room), std::nullopt);
  EXPECT_EQ(relay->room_owner(room), std::nullopt);
}

TEST_F(RoomsTest, JoinsAreRateLimitedPerDevice) {
  auto a = device("dev-a");
  auto b = device("dev-b");
  auto c = device("dev-c");
  ASSERT_TRUE(a && b && c);
  const std::string room(64, 'c');
  post(*a, "dev-a", msg::RelayPairOpen{room});
  // Ten joins use up b's allowance at one clock reading. The room is open throughout, so the
  // refusal of the eleventh comes from the limit alone.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(join(*b, room), "dev-a") << i;

  auto refused = b->ask(msg::RelayPairJoin{"eleventh", room});
  const auto* peer = as<msg::RelayPairPeer>(refused);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->device_id, std::nullopt);
  EXPECT_EQ(peer->error, "too many attempts");

  EXPECT_EQ(join(*c, room), "dev-a") << "another device has its own allowance";
  // 60,000 ms brings the allowance back and is well within the room's life of 600,000, so the room
  // is still there to be named.
  clock.advance(60'000);
  EXPECT_EQ(join(*b, room), "dev-a") << "a minute later";
}

TEST_F(RoomsTest, AnswerSwitches) {
  auto a = device("dev-a");
  auto b = device("dev-b");
  ASSERT_TRUE(a && b);
  const std::string room(64, 'd');
  post(*a, "dev-a", msg::RelayPairOpen{room});
  using K = PairAnswer::Kind;
  struct Case {
    PairAnswer answer;
    std::string kind;
    std::optional<std::string> device_id, error;
    const char* why;
  };
  const Case cases[] = {
      {{.kind = K::kFixed, .device_id = "dev-x", .error = "also an error"}, "relay_pair_peer", "dev-x", "also an error", "both fields"},
      {{.kind = K::kFixed}, "relay_pair_peer", std::nullopt, std::nullopt, "neither field"},
      {{.kind = K::kFixed, .error = "room closed"}, "relay_pair_peer", std::nullopt, "room closed", "error only"},
      {{.kind = K::kStatus, .error = "no"}, "relay_status", std::nullopt, "no", "a status under the join's id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A fixed answer goes out as it stands, without regard to the room: dev-x is named although
    // dev-a owns it.
    relay->set_pair_answer(c.answer);
    const std::string id = crypto::new_uuid_v4();
    auto got = b->ask(msg::RelayPairJoin{id, room});
    ASSERT_TRUE(got);
    EXPECT_EQ(msg::message_tag(got->message), c.kind);
    if (const auto* peer = as<msg::RelayPairPeer>(got)) {
      EXPECT_EQ(peer->device_id, c.device_id);
      EXPECT_EQ(peer->error, c.error);
    } else if (const auto* status = as<msg::RelayStatus>(got)) {
      EXPECT_EQ(status->id, id);
      EXPECT_FALSE(status->queued);
      EXPECT_EQ(status->error, c.error);
    }
  }
  relay->set_pair_answer(PairAnswer{.kind = K::kNoAnswer});
  // This returns once the relay has taken the join, so answers are still off at that time.
  // Restoring the default any sooner could let the join be answered.
  post(*b, "dev-b", msg::RelayPairJoin{"unanswered", room});
  relay->set_pair_answer(PairAnswer{});
  EXPECT_EQ(join(*b, room), "dev-a");
  // Answers leave in order: an answer to "unanswered" would have come first.
  EXPECT_EQ(b->next_matching([](const proto::Frame& f) { return message_id(f.message) == "unanswered"; }, 0ms),
            std::nullopt);
}

}  // namespace
}  // namespace qf::test
