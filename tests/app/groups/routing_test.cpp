// Sealed requests: the road taken, how answers are judged and what the peer
// table remembers of each attempt.
#include <gtest/gtest.h>

#include "app/groups/groups.h"
#include "core/crypto/aead.h"
#include "support/relay_router.h"
#include "support/test_device.h"

namespace qf::test {
namespace {

using app::groups::InnerFrame;
using app::groups::SendTarget;
using std::chrono::steady_clock;

// Sends sealed requests from device A to device B over a direct connection, through a scripted
// relay, or with no road open, and checks what comes of them. A test sets up the roads, runs the
// request to its end, then compares the result, the requests the router logged and two pieces of
// A's shared state: B's entry in the peer table and B's route mark, which can put the relay first.
// The last tests check sealing and the queue flag without a device.
InnerFrame frame_of(msg::Message m) { return std::make_shared<const proto::Frame>(proto::Frame{std::move(m), {}}); }

// A on the asking side with a set clock; B a full device that answers
// directly (when listening) and through the relay.
class Routing : public ::testing::Test {
 protected:
  // Members are built from top to bottom and destroyed in reverse, so the runtime, clock and
  // router must stay above the devices that use them.
  TestRuntime rt;
  TestClock clock;
  RelayRouter router;
  TestDevice a{rt, "dev-a", "Ay", short_timings(), clock.clock()};
  TestDevice b{rt, "dev-b", "Bee"};
  app::storage::Group group;

  void SetUp() override {
    b.install_groups();
    b.listen();
    a.join_relay(router);
    b.join_relay(router);
    group = make_shared_group("g", "Home", {&a, &b});
    // Must follow the making of the group: seeding reads A's stored groups, and peer_b calls
    // at("dev-b"), which throws when the entry is missing.
    app::groups::seed_peers_from_groups(*a.state);
  }

  InnerFrame hello() { return frame_of(msg::Hello{a.state->me, 1}); }

  // Takes the real target from A's group, so key and ids are the stored ones, and replaces only
  // its addresses. An empty list leaves no direct road.
  SendTarget target_at(std::vector<app::SocketAddr> addrs) {
    auto targets = app::groups::group_send_targets(*a.state, "g");
    EXPECT_EQ(targets.size(), 1u);
    SendTarget t = targets.at(0);
    t.addrs = std::move(addrs);
    return t;
  }

  app::Peer peer_b() { return a.state->peers.lock()->at("dev-b"); }

  // Route marks are steady_clock times, which the TestClock does not move, so an old mark is made
  // by backdating it, not by advancing the clock.
  void mark_b(std::chrono::seconds age) {
    app::transport::route_marks(*a.state).routes.lock()->insert_or_assign("dev-b", steady_clock::now() - age);
  }
  bool b_marked() { return app::transport::route_marks(*a.state).routes.lock()->contains("dev-b"); }

  TextResult<proto::Frame> request(SendTarget t, InnerFrame inner) {
    return rt.run(app::groups::sealed_request(a.handle(), std::move(t), std::move(inner)));
  }
};

// Group and sender are parameters so that an answer can claim another group or member while still
// being sealed with the right key.
std::string sealed_bytes(const std::string& group, const std::string& from, const crypto::Key32& key,
                         const proto::Frame& inner) {
  return frame_bytes(*app::groups::seal_group_message(group, key, from, inner));
}

// A catch-up is answered with the device's sealed batch, every other
// request with an ack; only the device's own sealed answer shows it online.
TEST_F(Routing, DirectAnswersAreJudgedAndRecorded) {
  const crypto::Key32 key = *app::groups::decode_group_key(group.key);
  const proto::Frame batch{msg::ChatBatch{b.state->me, {}}, {}};
  // Sealed with the right key and associated data, so it opens and only the decoding of its plain
  // text fails. The 60 equal bytes of garbage already fail at opening, hence two different errors
  // in the table.
  proto::Frame not_a_frame{msg::Sealed{"g", "dev-b"},
                           crypto::aead_seal(key, crypto::sealed_aad("g", "dev-b"), crypto::as_bytes("these bytes are not a frame at all"))};
  proto::Frame garbage{msg::Sealed{"g", "dev-b"}, crypto::Bytes(60, 1)};
  const InnerFrame greeting = hello();
  const InnerFrame catch_up = frame_of(msg::ChatSync{a.state->me, 0, {}});
  // Sealed once and used in two rows, so the second answer is the same to the byte, nonce
  // included. Sealing again would draw a fresh nonce and give no copy.
  const std::string sealed_batch = sealed_bytes("g", "dev-b", key, batch);
  struct Case {
    const char* why;
    const InnerFrame& request;
    std::string answer;
    std::optional<msg::Message> expected;  // none: an error
    std::string error;
    bool online;
  };
  // The order of rows matters: the copy is refused because the row before it had the same bytes
  // accepted. The rows for a greeting, another member and another group seal anew, so they are not
  // refused as copies.
  const Case cases[] = {
      {"ack ok", greeting, frame_bytes({msg::Ack{true, {}}, {}}), msg::Ack{true, {}}, "", false},
      {"ack refusing with a reason", greeting, frame_bytes({msg::Ack{false, "выключено"}, {}}), {}, "выключено", false},
      {"ack refusing without a reason", greeting, frame_bytes({msg::Ack{false, {}}, {}}), {}, "отклонено", false},
      {"sealed answer of the target", catch_up, sealed_batch, batch.message, "", true},
      {"the same sealed answer again: a copy", catch_up, sealed_batch, {}, "неожиданный ответ", false},
      {"a sealed answer to a greeting", greeting, sealed_bytes("g", "dev-b", key, batch), {}, "неожиданный ответ",
       false},
      {"ack ok to a catch-up", catch_up, frame_bytes({msg::Ack{true, {}}, {}}), {}, "неожиданный ответ", false},
      {"ack refusing a catch-up", catch_up, frame_bytes({msg::Ack{false, "выключено"}, {}}), {}, "выключено", false},
      {"sealed by another member of the group", catch_up, sealed_bytes("g", "dev-c", key, batch), {},
       "неожиданный ответ", false},
      {"sealed in another group", catch_up, sealed_bytes("g2", "dev-b", key, batch), {}, "неожиданный ответ", false},
      {"sealed answer that does not open", catch_up, frame_bytes(garbage), {}, "не удалось расшифровать ответ", false},
      {"sealed answer that is no frame", catch_up, frame_bytes(not_a_frame), {}, "not a Marlicot frame", false},
      {"another kind", greeting, frame_bytes({msg::Hello{b.state->me, 1}, {}}), {}, "неожиданный ответ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RawPeer peer(rt, RawPeer::Mode::kAnswer, c.answer);
    // Set again for each row so that its removal can be seen. At 90 s it no longer puts the relay
    // first, so the direct peer is reached.
    mark_b(std::chrono::seconds(90));  // 90 s old: no longer recent
    clock.advance(1000);
    // Without this reset the stamp of the accepted sealed answer would still stand in the later
    // rows, which expect 0.
    a.state->peers.lock()->at("dev-b").online_at = 0;
    auto result = request(target_at({peer.addr()}), c.request);
    EXPECT_EQ(peer.accepted(), 1);
    EXPECT_FALSE(b_marked()) << "a direct answer removes the route mark";
    const app::Peer p = peer_b();
    EXPECT_EQ(p.online_at, c.online ? clock.now->load() : 0);
    EXPECT_EQ(p.last_ok, std::optional<bool>(c.expected.has_value()));
    if (c.expected) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(result->message, *c.expected);
      EXPECT_FALSE(p.last_error.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error) << "answered: never wrapped";
      EXPECT_EQ(p.last_error, c.error);
    }
  }
}

// The road follows from the age of the mark and the relay's connection. The error text lists what
// was tried: "нет адреса" for the direct road or "via relay" when it was passed over, then "через
// сервер: …" if the relay was asked and failed.
TEST_F(Routing, RoadsAndTheirOutcomes) {
  const std::string no_address = "нет адреса";
  struct Case {
    const char* why;
    std::optional<std::chrono::seconds> mark_age;
    bool relay_up;
    std::deque<bool> connected_script;  // answers of connected() before the steady one
    std::optional<RelayRouter::Answer> relay_answer;  // none: delivered to B
    InnerFrame inner;
    // Expected:
    std::string error;  // empty: success
    bool relay_asked;
    bool marked_after;
    std::optional<bool> queue_flag;
  };
  // A mark of 30 s is under the 90 s limit and puts the relay first; one of 95 s puts the direct
  // road first, and a failure there leaves the mark in place. In the dropped row connected() first
  // says true, which chooses the relay, then false before the send, so the relay is never asked
  // and the text has no relay part.
  const Case cases[] = {
      {"relay down after a failed direct road", {}, false, {}, {}, hello(), "не в сети (нет адреса)", false, false,
       {}},
      {"relay delivers after a failed direct road", {}, true, {}, {}, hello(), "", true, true, false},
      {"relay fails after a failed direct road", {}, true, {}, RelayRouter::error("сервер не ответил"), hello(),
       "не в сети (нет адреса; через сервер: сервер не ответил)", true, false, false},
      {"recent mark: relay first, direct never tried", std::chrono::seconds(30), true, {},
       RelayRouter::error("не доставлено"), hello(), "не в сети (via relay; через сервер: не доставлено)", true, true,
       false},
      {"recent mark but relay dropped before asking", std::chrono::seconds(30), true, {true, false}, {}, hello(),
       "не в сети (via relay)", false, true, {}},
      {"recent mark, relay down: direct tried", std::chrono::seconds(30), false, {}, {}, hello(),
       "не в сети (нет адреса)", false, true, {}},
      {"old mark: direct first", std::chrono::seconds(95), true, {}, RelayRouter::error("x"), hello(),
       "не в сети (нет адреса; через сервер: x)", true, true, false},
      {"leave asks the relay to keep it", {}, true, {}, RelayRouter::error("x"), frame_of(msg::Leave{"dev-a"}),
       "не в сети (нет адреса; через сервер: x)", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The marks outlive a request, so one left by an earlier row would change the road of the
    // next.
    app::transport::route_marks(*a.state).routes.lock()->clear();
    if (c.mark_age) mark_b(*c.mark_age);
    router.set_connected("dev-a", c.relay_up);
    if (!c.connected_script.empty()) router.script_connected("dev-a", c.connected_script);
    if (c.relay_answer) {
      router.answer_requests_to("dev-b", *c.relay_answer);
    } else {
      router.deliver_requests_to("dev-b");
    }
    RawPeer direct(rt, RawPeer::Mode::kAnswer, frame_bytes({msg::Ack{true, {}}, {}}));
    const auto before = router.requests().size();
    // With a recent usable mark the direct address must stay untouched.
    const bool direct_allowed = !(c.mark_age && *c.mark_age < std::chrono::seconds(90) && c.relay_up);
    // The listening address is handed over only in rows where it must not be used; the others get
    // an empty list, which produces "нет адреса". So accepted() is 0 in every row, and a wrong
    // direct attempt would show, as that listener answers with an ok ack.
    auto result = request(target_at(direct_allowed ? std::vector<app::SocketAddr>{} : std::vector{direct.addr()}),
                          c.inner);
    EXPECT_EQ(direct.accepted(), 0);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
    auto requests = router.requests();
    EXPECT_EQ(requests.size() - before, c.relay_asked ? 1u : 0u);
    // The relay sees the kind "sealed" and not the inner kind, so the wish to have a request kept
    // travels as a flag of its own.
    if (c.queue_flag && requests.size() > before) {
      EXPECT_EQ(requests.back().queue, *c.queue_flag);
      EXPECT_EQ(requests.back().to, "dev-b");
      EXPECT_EQ(requests.back().kind, "sealed");
    }
    EXPECT_EQ(b_marked(), c.marked_after);
    // What the peer table keeps is the text without "не в сети (…)".
    const app::Peer p = peer_b();
    EXPECT_EQ(p.last_ok, std::optional<bool>(c.error.empty()));
    if (!c.error.empty()) {
      // Cuts the opening words and the last bracket. In UTF-8 "не в сети (нет адреса)" has 38
      // bytes, 18 of them prefix, so substr(18, 38 - 18 - 1) gives the 19 bytes of "нет адреса".
      const std::string inner_text = c.error.substr(std::string("не в сети (").size(),
                                                    c.error.size() - std::string("не в сети (").size() - 1);
      EXPECT_EQ(p.last_error, inner_text);
    }
  }
}

TEST_F(Routing, QueuedByTheRelayIsAnOkAckAndLeavesThePeerAlone) {
  router.answer_requests_to("dev-b", RelayRouter::queued());
  {
    auto peers = a.state->peers.lock();
    auto& p = peers->at("dev-b");
    // Neither a success nor a failure would write these three values together, so an update of the
    // entry shows in the comparison with before.
    p.online_at = 123;
    p.last_ok = false;
    p.last_error = "раньше";
  }
  const app::Peer before = peer_b();
  // Prefs is a kind that asks to be kept, so "queued" counts as success and becomes an ok ack.
  // Kept is not delivered, though: B was not reached, so its entry and mark must not change.
  auto result = request(target_at({}), frame_of(msg::Prefs{a.state->me, 5, "{}"}));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->message, msg::Message(msg::Ack{true, std::nullopt}));
  EXPECT_TRUE(result->payload.empty());
  EXPECT_EQ(peer_b(), before);
  EXPECT_FALSE(b_marked());
  ASSERT_FALSE(router.requests().empty());
  EXPECT_TRUE(router.requests().back().queue);
}

// A relay that answers "queued" to a request that did not ask to be kept
// has delivered nothing.
TEST_F(Routing, QueuedForARequestThatDidNotAskIsNoDelivery) {
  router.answer_requests_to("dev-b", RelayRouter::queued());
  // Hello is not a kind to be kept, so it goes out with the flag unset, and "queued" turns into
  // the relay failure "не доставлено".
  auto result = request(target_at({}), hello());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "не в сети (нет адреса; через сервер: не доставлено)");
  EXPECT_EQ(peer_b().last_ok, std::optional<bool>(false));
  ASSERT_FALSE(router.requests().empty());
  EXPECT_FALSE(router.requests().back().queue);
}

// A chat catch-up is answered with the member's sealed batch: an ack in
// its place (from whoever answers at the address) is no answer to it.
TEST_F(Routing, AnAckToACatchUpIsAFailure) {
  RawPeer peer(rt, RawPeer::Mode::kAnswer, frame_bytes({msg::Ack{true, {}}, {}}));
  auto result = request(target_at({peer.addr()}), frame_of(msg::ChatSync{a.state->me, 0, {}}));
  EXPECT_EQ(peer.accepted(), 1);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "неожиданный ответ");
  EXPECT_EQ(peer_b().last_ok, std::optional<bool>(false));
  EXPECT_FALSE(app::peer_is_online(*a.state, "dev-b"));
}

// B has left the address it proved itself at, and a stranger has said
// hello under B's id naming a listener of its own that acknowledges
// everything. A's sealed message goes where B proved itself, then through
// the relay, never to that listener; and the acks it gets (the relay's
// included) are no sign of B itself.
TEST_F(Routing, NothingSealedGoesWhereOnlyAClearHelloPointed) {
  RawPeer stranger(rt, RawPeer::Mode::kAnswer, frame_bytes({msg::Ack{true, {}}, {}}));
  b.stop();
  {
    auto config = a.state->config.lock();
    // Member 1 is B, second in the list given to make_shared_group. Nothing listens on the closed
    // port, so the direct attempt fails and the relay's turn comes.
    app::storage::find_group(*config, "g")->members.at(1).addrs = {app::format_socket_addr(loopback(closed_port()))};
  }
  app::Peer hello_under_bs_id;
  hello_under_bs_id.id = "dev-b";
  hello_under_bs_id.name = "Bee";
  hello_under_bs_id.platform = "linux";
  hello_under_bs_id.addrs = {stranger.addr()};
  hello_under_bs_id.source = "hello";
  app::upsert_discovered_peer(*a.state, hello_under_bs_id);
  // Read after the stranger's hello is stored, so that its address could have been picked.
  // target_at would replace the very addresses under test.
  const auto target = app::groups::group_send_targets(*a.state, "g").at(0);

  auto sent = rt.run(app::groups::sealed_send(a.handle(), target, frame_of(msg::Prefs{a.state->me, 5, "{}"})));
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(stranger.accepted(), 0);
  ASSERT_EQ(router.requests().size(), 1u) << "the relay took it";
  EXPECT_EQ(router.requests().back().to, "dev-b");
  EXPECT_FALSE(app::peer_is_online(*a.state, "dev-b"));
}

TEST_F(Routing, AFailedRequestKeepsADeviceOnlineOnlyOnItsRecentMessage) {
  router.set_connected("dev-a", false);
  const UnixMillis now = clock.now->load();
  struct Case {
    const char* why;
    UnixMillis ok_at;
    UnixMillis expected_online_at;
  };
  // After a failure online_at falls back to presence_at if that is less than 45 000 ms old, else
  // to 0: an age of 44 999 keeps it, 45 000 does not. A stamp 5 s ahead has a negative age and
  // counts as recent.
  const Case cases[] = {
      {"own message 10 s ago", now - 10'000, now - 10'000},
      {"own message 44.999 s ago", now - 44'999, now - 44'999},
      {"own message exactly 45 s ago", now - 45'000, 0},
      {"own message 50 s ago", now - 50'000, 0},
      {"own message stamped in the future", now + 5'000, now + 5'000},
      {"never", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    {
      auto peers = a.state->peers.lock();
      peers->at("dev-b").presence_at = c.ok_at;
      // Differs from the expected value in every row, so a failed request that left the field
      // alone would be noticed.
      peers->at("dev-b").online_at = now;
    }
    auto result = request(target_at({}), hello());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(peer_b().online_at, c.expected_online_at);
    EXPECT_EQ(app::peer_is_online(*a.state, "dev-b"), c.expected_online_at != 0);
  }
}

TEST_F(Routing, ThroughTheRelayToARealDevice) {
  // B answers a chat catch-up with a sealed batch, through the relay.
  const msg::DeviceInfo bee = b.state->me;
  b.host.inbox.add<msg::ChatSync>(app::transport::Way::kEnvelope,
                                  [bee](app::transport::Delivery) -> asio::awaitable<app::transport::Answer> {
                                    co_return proto::Frame{msg::ChatBatch{bee, {}}, {}};
                                  });
  // With no address the relay is the only road. The success also sets the mark that sends the
  // second request to the relay first.
  auto result = request(target_at({}), frame_of(msg::ChatSync{a.state->me, 0, {}}));
  ASSERT_TRUE(result.has_value()) << result.error();
  auto* batch = std::get_if<msg::ChatBatch>(&result->message);
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->from.id, "dev-b");
  EXPECT_TRUE(b_marked());
  EXPECT_EQ(peer_b().online_at, clock.now->load()) << "B's own sealed answer";

  // The next request goes to the relay first even though B listens.
  const auto asked = router.requests().size();
  auto again = request(target_at({b.addr()}), hello());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(router.requests().size(), asked + 1);
}

TEST_F(Routing, DirectlyToARealDevice) {
  // At 200 s the mark is past the 90 s limit, so the direct road comes first, and its answer
  // removes the mark.
  mark_b(std::chrono::seconds(200));
  auto result = request(target_at({b.addr()}), hello());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->message, msg::Message(msg::Ack{true, std::nullopt}));
  EXPECT_FALSE(b_marked());
  EXPECT_TRUE(router.requests().empty());
}

TEST_F(Routing, DeviceMissingFromThePeerTableChangesNothing) {
  // The target comes from the stored group, not from the peer table, so the request can still be
  // made. Recording its failure may update an entry but must not create one.
  a.state->peers.lock()->clear();
  router.set_connected("dev-a", false);
  auto result = request(target_at({}), hello());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(a.state->peers.lock()->empty());
}

TEST_F(Routing, SealingFailureSendsNothing) {
  // The id alone is one character over the limit, so the JSON head cannot fit. The direct listener
  // and the relay are both ready, so a send on either road would show.
  auto huge = frame_of(msg::Leave{std::string(proto::kMaxJsonBytes + 1, 'x')});
  RawPeer direct(rt, RawPeer::Mode::kAnswer, frame_bytes({msg::Ack{true, {}}, {}}));
  const app::Peer before = peer_b();
  auto result = request(target_at({direct.addr()}), huge);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "frame too large");
  EXPECT_EQ(direct.accepted(), 0);
  EXPECT_TRUE(router.requests().empty());
  EXPECT_EQ(peer_b(), before);
}

// A large sealed copy is made with room for the envelope's own head in
// front, so that the relay's encoding takes it where it lies: one copy of
// it exists on the relay road, never a second beside it.
TEST(SealGroupMessage, ALargeCopyBecomesTheRelaysFrameWhereItLies) {
  crypto::Key32 key{};
  key.fill(7);
  crypto::Bytes payload(app::groups::kLargeSealBytes + 3);
  // As 29 is odd, the values run through all 256 bytes before they repeat (1, 30, 59, …), so a
  // payload shifted by a few bytes would not compare equal.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 29 + 1);
  const proto::Frame inner{msg::Leave{"dev-a"}, payload};
  auto sealed = app::groups::seal_group_message("g", key, "dev-a", inner);
  ASSERT_TRUE(sealed) << sealed.error();
  // The const reference picks the copying encoder, which must run before the move below takes the
  // payload away.
  auto copied = proto::encode_frame(static_cast<const proto::Frame&>(*sealed));
  ASSERT_TRUE(copied);
  const std::uint8_t* sealed_bytes = sealed->payload.data();
  const std::size_t sealed_size = sealed->payload.size();
  auto in_place = proto::encode_frame(std::move(*sealed));
  ASSERT_TRUE(in_place);
  EXPECT_EQ(*in_place, *copied) << "the same frame as a copying encoding";
  // The sealed bytes are the tail of the frame, so they start sealed_size bytes before its end.
  // Finding the old address there means the head was written in front of them in the same buffer.
  EXPECT_EQ(in_place->data() + (in_place->size() - sealed_size), sealed_bytes) << "the sealed bytes did not move";
  EXPECT_TRUE(sealed->payload.empty());
  // It is the one sealed form: opened whole, it is the inner frame.
  auto opened = crypto::aead_open(key, crypto::sealed_aad("g", "dev-a"),
                                  crypto::ByteView(*in_place).subspan(in_place->size() - sealed_size));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*proto::decode_frame(*opened), inner);
}

// The kind of the inner message decides, not its content: the samples are nearly empty, yet Agent,
// Leave, Chat and Prefs are to be kept, and Hello, Clip, ChatSync and Call are not.
TEST(RelayQueueFlag, OnlyForKindsWorthKeeping) {
  const msg::DeviceInfo me{"a", "A", "linux", ""};
  struct Case {
    msg::Message m;
    bool queue;
  };
  const Case cases[] = {
      {msg::Agent{me, {}}, true},   {msg::Leave{"a"}, true},         {msg::Chat{me, {}}, true},
      {msg::Prefs{me, 1, ""}, true}, {msg::Hello{me, 1}, false},      {msg::Clip{me, {}}, false},
      {msg::ChatSync{me, 0, {}}, false}, {msg::Call{me, "c", "k", ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(msg::message_tag(c.m)));
    EXPECT_EQ(app::groups::relay_should_queue(c.m), c.queue);
  }
}

}  // namespace
}  // namespace qf::test
