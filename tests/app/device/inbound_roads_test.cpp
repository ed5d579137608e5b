// What other devices send to a product device, by both roads: every kind
// reaching the module that takes it directly and through the relay, each
// road's refusals and sender checks; and, through the test relay, the relay
// half of a join by code and two devices that reach each other only through
// the relay (clips, answers, route marks, messages held for a device that is
// away, a join by code).
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/clipboard/clip_frame.h"
#include "app/clipboard/formats.h"
#include "app/accounts/accounts.h"
#include "app/agents/agents.h"
#include "app/chat/chat.h"
#include "app/clipsync/clipsync.h"
#include "app/device/services.h"
#include "app/groups/groups.h"
#include "app/invitations/invitations.h"
#include "app/relay/relay.h"
#include "app/transport/relay_road.h"
#include "core/crypto/derived_ids.h"
#include "core/crypto/encoding.h"
#include "core/crypto/pairing.h"
#include "core/crypto/sha256.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/test_device.h"
#include "support/test_relay/test_relay.h"
#include "support/test_relay/virtual_device.h"

namespace qf::test {
namespace {

namespace inv = app::invitations;
using MonoClock = std::chrono::steady_clock;

// The relay road's answer to a kind it does not take, and also to a message whose named sender is
// not the device the relay received it from.
constexpr std::string_view kRefusal = "only encrypted group messages via relay";

// Throws instead of returning null, so the fixtures that call it in SetUp stop with the relay's
// own error text rather than going on to use an empty pointer.
std::unique_ptr<TestRelay> start_test_relay() {
  TestRelayOptions o;
  o.ack_interval = 0ms;
  auto started = TestRelay::start(std::move(o));
  if (!started) throw std::runtime_error(started.error().detail());
  return std::move(*started);
}

// Direct addresses that refuse every connection: only the relay is left.
void make_unreachable(TestDevice& d, const std::string& group_id, std::uint16_t port) {
  // Replaces the stored addresses of the group's members with one loopback port. It has to run
  // after the group has been set up, since it changes just what is already stored.
  auto config = d.state->config.lock();
  for (auto& g : config->groups) {
    if (g.id != group_id) continue;
    for (auto& m : g.members) m.addrs = {app::format_socket_addr(loopback(port))};
  }
}

std::vector<app::clipsync::HistoryEntry> history_on(TestDevice& d) { return app::clipsync::history_entries(*d.state); }

// False stands both for an unknown group and for a group without that member, so a negative check
// does not tell the two apart.
bool lists_group(TestDevice& d, const std::string& group_id, const std::string& member) {
  auto config = d.state->config.lock();
  for (const auto& g : config->groups) {
    if (g.id != group_id) continue;
    for (const auto& m : g.members) {
      if (m.id == member) return true;
    }
  }
  return false;
}

// A is a full product device and B is played by hand on the relay. The shared group holds A alone
// at first; a test that needs B's sealed messages to open adds B itself.
class RelayDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the relay must be running before A is pointed at it, and A must be online
    // before B sends, or the message would meet a device that is not there.
    relay = start_test_relay();
    a = std::make_unique<TestDevice>(runtime, kIdA, "A");
    group = make_shared_group("g-relay", "Дача", {a.get()});
    a->use_relay(relay->address(), relay->fingerprint());
    ASSERT_TRUE(relay->wait_online(kIdA, true));
    auto vb = VirtualDevice::connect_as(*relay, kIdB, "secret-b");
    ASSERT_TRUE(vb) << vb.error().detail();
    b = std::move(*vb);
  }

  // B sends `inner` to A; A's answer, or none within `limit`.
  std::optional<proto::Frame> exchange(const proto::Frame& inner, std::chrono::milliseconds limit = 10s) {
    // The relay id of the sending ties the answer to it. A's reply arrives as a delivery whose
    // reply_to holds that id, so unrelated frames that B receives meanwhile are passed over.
    auto id = b->relay_send(kIdA, inner);
    EXPECT_TRUE(id);
    if (!id) return std::nullopt;
    auto answer = b->next_matching(
        [&](const proto::Frame& f) {
          const auto* d = std::get_if<msg::RelayDeliver>(&f.message);
          return d != nullptr && d->reply_to == *id;
        },
        limit);
    if (!answer) return std::nullopt;
    // The delivery is just the outer wrapping; A's real answer is a complete frame encoded in its
    // payload and has to be decoded once more.
    auto decoded = proto::decode_frame(answer->payload);
    EXPECT_TRUE(decoded);
    return decoded ? std::optional<proto::Frame>(std::move(*decoded)) : std::nullopt;
  }

  // Gives 0 when no invitation is open as well as when nothing wrong was entered, which the
  // closed-invitation row below relies on.
  std::uint32_t wrong_codes() {
    auto slot = app::invitations::invite_slot(*a->state).lock();
    return *slot ? (*slot)->wrong_codes : 0;
  }

  // Members are destroyed from the bottom up, so both devices end before the relay they are
  // connected to and the runtime they work on.
  TestRuntime runtime;
  std::unique_ptr<TestRelay> relay;
  std::unique_ptr<TestDevice> a;
  std::unique_ptr<VirtualDevice> b;
  app::storage::Group group;
};

msg::DeviceInfo device_info(const char* id) { return msg::DeviceInfo{id, std::string("dev-") + id, "linux", ""}; }

TEST_F(RelayDelivery, OnlyTheAcceptedKindsFromTheirOwnSender) {
  // B as a member, so that its sealed messages open.
  {
    // The group made in SetUp is the first in A's settings, hence the fixed index.
    auto config = a->state->config.lock();
    app::storage::Member member;
    member.id = kIdB;
    member.name = "B";
    member.platform = "linux";
    config->groups[0].members.push_back(member);
  }
  crypto::Key32 key{};
  // The length is checked before the copy because key has room for exactly 32 bytes.
  auto decoded_key = crypto::base64_decode(group.key);
  ASSERT_TRUE(decoded_key && decoded_key->size() == 32);
  std::copy(decoded_key->begin(), decoded_key->end(), key.begin());
  // The envelope and the greeting inside name the same sender and the group's true key is used.
  // The one that claims to come from C is therefore sound in itself, and is refused because the
  // relay delivered it from B.
  auto sealed_by = [&](const char* from) {
    proto::Frame hello{msg::Hello{device_info(from), 0}, {}};
    return *app::groups::seal_group_message(group.id, key, from, hello);
  };

  struct Case {
    proto::Frame inner;
    std::string error;  // the ack's; empty: ok true
    const char* why;
  };
  const std::string refusal(kRefusal);
  const Case cases[] = {
      {sealed_by(kIdB), "", "a sealed message from the relay's sender opens"},
      {sealed_by(kIdC), refusal, "a sealed message claiming another sender is not opened"},
      {{msg::PairStart{device_info(kIdC), 1, "00"}, {}}, refusal, "a join start naming another device"},
      {{msg::PairStart{device_info(kIdB), 1, "00"}, {}}, "на этом устройстве нет открытого приглашения",
       "a join start from its own device reaches the invitations"},
      {{msg::LinkStart{device_info(kIdC), "00"}, {}}, refusal, "a link start naming another device"},
      {{msg::AccountShare{device_info(kIdB)}, {}}, refusal, "account sharing only inside a sealed message"},
      {{msg::Hello{device_info(kIdB), 0}, {}}, refusal, "any other kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto answer = exchange(c.inner);
    ASSERT_TRUE(answer);
    const auto* ack = std::get_if<msg::Ack>(&answer->message);
    ASSERT_NE(ack, nullptr) << ::testing::PrintToString(*answer);
    EXPECT_EQ(ack->ok, c.error.empty());
    EXPECT_EQ(ack->error.value_or(""), c.error);
  }

  // Bytes that are no frame get no answer: the message after them is
  // answered, and it is the only answer.
  const std::size_t answers = relay->count(kIdA, "relay_send");
  // Sent as a raw relay frame because relay_send takes a well-formed inner frame, and these three
  // bytes are not one.
  ASSERT_TRUE(b->send(proto::Frame{msg::RelaySend{kIdA, "garbage", std::nullopt, false}, crypto::Bytes{1, 2, 3}}));
  ASSERT_TRUE(exchange(proto::Frame{msg::Hello{device_info(kIdB), 0}, {}}));
  EXPECT_EQ(relay->count(kIdA, "relay_send"), answers + 1);
}

TEST_F(RelayDelivery, ALateOrClosedJoinIsAWrongCode) {
  // Time for A stands still at base and moves just when the test stores an offset, so the gap
  // between start and confirmation is exact and needs no waiting. The offset is shared by pointer
  // because the device keeps the clock function and may call it after this test body has ended.
  const auto base = MonoClock::now();
  auto offset = std::make_shared<std::atomic<MonoClock::duration>>(MonoClock::duration::zero());
  inv::set_monotonic_clock(*a->state, [base, offset] { return base + offset->load(); });
  struct Case {
    std::chrono::milliseconds delay;
    bool close_first;
    std::uint32_t wrong_codes;
    const char* why;
  };
  const Case cases[] = {
      {60'000ms, false, 1, "sixty seconds after the start; the open invitation counts it"},
      {1'000ms, true, 0, "the invitation closed meanwhile: nothing is left to count against"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Undoes the 60 s left by the previous row, so that the new invitation and its join both start
    // at offset zero.
    offset->store(MonoClock::duration::zero());
    auto invite = inv::open_invite(a->handle(), group.id);
    ASSERT_TRUE(invite) << invite.error();
    // B uses the right code, so its confirmation is correct. What turns it into a wrong code is
    // the delay or the closed invitation. The message text is taken first because pairing is moved
    // away when the exchange is finished.
    auto pairing = crypto::pairing_start(invite->code, false);
    const std::string spake = pairing.message_hex();
    auto reply = exchange(proto::Frame{msg::PairStart{device_info(kIdB), 1, spake}, {}});
    ASSERT_TRUE(reply);
    const auto* pair_reply = std::get_if<msg::PairReply>(&reply->message);
    ASSERT_NE(pair_reply, nullptr) << ::testing::PrintToString(*reply);
    auto keys = crypto::pairing_finish(std::move(pairing), *crypto::hex_decode(pair_reply->spake));
    ASSERT_TRUE(keys);
    // The jump comes after A has replied to the start and before the confirmation is sent, so the
    // delay falls inside the join. A delay of exactly 60'000 ms is already too late.
    offset->store(c.delay);
    if (c.close_first) inv::close_invite(a->handle());
    auto done = exchange(proto::Frame{msg::PairDone{crypto::hex_encode(keys->confirm)}, {}});
    ASSERT_TRUE(done);
    // Both rows get the same answer, so the joining side cannot tell a late confirmation from a
    // closed invitation.
    EXPECT_EQ(done->message, (msg::Message{msg::Ack{false, std::string("неверный код")}}));
    // Read before the invitation is closed below, since afterwards the helper would give 0 in
    // either case.
    EXPECT_EQ(wrong_codes(), c.wrong_codes);
    EXPECT_FALSE(lists_group(*a, group.id, kIdB));
    // The first row leaves its invitation open; closing it here lets the next row begin without
    // one.
    inv::close_invite(a->handle());
  }
}

// Two devices whose direct addresses refuse: everything goes through the
// relay.
class RelayOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    relay = start_test_relay();
    for (auto* d : {&a, &b}) d->install_groups();
    make_shared_group("g-home", "Дом", {&a, &b});
    // One port that nobody listens on serves for both devices, so a direct attempt is refused at
    // once instead of running into a timeout.
    const std::uint16_t refused = closed_port();
    for (auto* d : {&a, &b}) make_unreachable(*d, "g-home", refused);
    for (auto* d : {&a, &b}) d->use_relay(relay->address(), relay->fingerprint());
    ASSERT_TRUE(relay->wait_online(kIdA, true));
    ASSERT_TRUE(relay->wait_online(kIdB, true));
    // The relay counting a device as online and the device knowing that it is connected are two
    // separate events. Both are awaited, since a send that started in between could find its own
    // side not ready.
    ASSERT_TRUE(eventually([&] { return a.host.relay->connected() && b.host.relay->connected(); }));
  }

  // Finds B among the targets A would send to, which gives the test the group id and key to seal
  // with. The result is a copy, as the list itself is gone when the loop ends.
  std::optional<app::groups::SendTarget> target_b() {
    for (auto& t : app::groups::collect_send_targets(*a.state, false)) {
      if (t.device_id == kIdB) return t;
    }
    return std::nullopt;
  }

  TestRuntime runtime;
  std::unique_ptr<TestRelay> relay;
  TestDevice a{runtime, kIdA, "A"};
  // A name with a control character: log lines must not carry it raw.
  TestDevice b{runtime, kIdB, "B\nforged"};
};

TEST_F(RelayOnly, AClipGoesThroughTheRelayAndTheAnswerComesBack) {
  for (auto* d : {&a, &b}) d->start_clipboard();
  (void)a.clipboard_now();
  (void)b.clipboard_now();
  a.board.put({{app::clipboard::ClipFormat::kText, *app::clipboard::utf8_to_utf16le_block("через сервер")}});
  ASSERT_TRUE(eventually([&] { return history_on(b).size() == 1; }));
  EXPECT_EQ(history_on(b)[0].text, std::optional<std::string>("через сервер"));
  EXPECT_EQ(history_on(b)[0].origin, "remote");
  // B's ack came back through the relay: only an answer that came that way
  // marks the route, for 90 s.
  ASSERT_TRUE(eventually([&] { return app::transport::relay_route_fresh(*a.state, kIdB); }));
  // The mark was set before this moment, so a point 90 s from now is at least 90 s after it and
  // the route must count as stale.
  EXPECT_FALSE(app::transport::relay_route_fresh(*a.state, kIdB, MonoClock::now() + 90s)) << "for 90 s";
  // Taken from the relay's own record, which shows that the clip really went that way and was
  // addressed to B.
  const auto sent = relay->frames(kIdA, "relay_send");
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(std::get<msg::RelaySend>(sent[0].frame.message).to == kIdB);
}

TEST_F(RelayOnly, AMessageHeldForADeviceThatIsAwayArrivesAfterItsNextLogin) {
  LogCapture log("relay");
  b.start_clipboard();
  (void)b.clipboard_now();
  // B logs out.
  b.state->config.lock()->relay_enabled = false;
  // The setting alone does not reach a relay task that is waiting; the wake-up makes it look
  // again. The change comes first, so the task finds the new value when it wakes, and the login
  // further down follows the same order.
  app::relay::relay_state(*b.state).relay_notify.wake_one();
  ASSERT_TRUE(relay->wait_online(kIdB, false));

  // B is still a target while it is away, because targets come from the stored groups and not from
  // who is logged in.
  auto target = target_b();
  ASSERT_TRUE(target);
  auto built = app::clipboard::build_outgoing_clip(app::clipboard::ClipText{"für später"}, "entry-held", a.state->clock());
  ASSERT_TRUE(built.clip);
  const proto::Frame inner = app::clipsync::local_clip_frame(a.state->me, std::move(*built.clip));
  auto sealed = app::groups::seal_group_message(target->group_id, target->key, kIdA, inner);
  ASSERT_TRUE(sealed);
  // With B logged out there is no answer to wait for, so the request ends as queued instead of
  // with B's ack. The relay's own count on the next lines confirms that one message is held.
  auto outcome = runtime.run(a.host.relay->request(kIdB, std::move(*sealed), true));
  EXPECT_TRUE(std::holds_alternative<app::transport::RelayQueued>(outcome));
  EXPECT_EQ(relay->queued_for(kIdB), 1u);

  b.state->config.lock()->relay_enabled = true;
  app::relay::relay_state(*b.state).relay_notify.wake_one();
  // Allows more time than the other waits because B has to log in again before the held message
  // can reach it.
  ASSERT_TRUE(eventually([&] { return history_on(b).size() == 1; }, 20s));
  EXPECT_EQ(history_on(b)[0].text, std::optional<std::string>("für später"));
  EXPECT_TRUE(log.contains("info", "relay: 1 messages waited for us"));
}

TEST_F(RelayOnly, JoinByCodeMeetsInTheRelayRoom) {
  LogCapture log("groups");
  // A separate group that just A has, next to the one both share from SetUp, so finding it on B
  // proves that the join worked.
  auto group = make_shared_group("g-new", "Новая", {&a});
  auto invite = inv::open_invite(a.handle(), group.id);
  ASSERT_TRUE(invite) << invite.error();
  // Waits until A owns the room before B tries to join. The room id is computed from the code
  // alone, which is how two devices that share nothing else for this group meet in the same room.
  ASSERT_TRUE(eventually([&] { return relay->room_owner(crypto::pair_room_id(invite->code)) == std::string(kIdA); }));

  auto joined = runtime.run(inv::join_by_code(b.handle(), invite->code), 60s);
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(joined->name, "Новая");
  EXPECT_TRUE(lists_group(b, group.id, kIdA));
  // B has stored the group by the time its join returns and can be checked at once. A records the
  // new member on its own side, so that check has to wait.
  ASSERT_TRUE(eventually([&] { return lists_group(a, group.id, kIdB); }));
  EXPECT_FALSE(inv::current_invite(*a.state)) << "the join closed the invitation";
  // The line feed in B's name appears as the four characters \x0a, so the name cannot start a log
  // line of its own.
  EXPECT_TRUE(log.contains("info", "B\\x0aforged joined via relay")) << ::testing::PrintToString(log.lines());
  EXPECT_GE(relay->count(kIdB, "relay_pair_join"), 1u);
}

// ---------------------------------------------------------------------------
// Both roads into one product device

enum class Road { kDirect, kRelay };

// An answer as one text: "ok", a refusal's text, the kind of any other
// frame, or "nothing" when none came.
std::string answer_text(const std::optional<proto::Frame>& answer) {
  // A sealed answer shows up as its outer kind, "sealed", without being opened. A refusal that
  // carries no text gives an empty string, which matches none of the expected answers.
  if (!answer) return "nothing";
  if (const auto* ack = std::get_if<msg::Ack>(&answer->message)) return ack->ok ? "ok" : ack->error.value_or("");
  return std::string(msg::message_tag(answer->message));
}

// Device A as setup builds it (every module's kinds registered), listening,
// logged in to the test relay and sharing a group with B, which plays its
// side by hand: straight to A's listener, or as a virtual device on the
// relay.
class BothRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    relay = start_test_relay();
    std::filesystem::create_directories(a.folder.path() / "chat" / "files");
    // The modules register their kinds before A starts listening or logs in, so no message can
    // arrive ahead of its handler.
    app::install_modules(a.handle());
    a.state->agent_access.store(true);
    a.start_clipboard();
    a.listen();
    group = make_shared_group("g-roads", "Дом", {&a});
    {
      // B is entered straight into A's settings without an address. An address that later appears
      // for B must therefore come from its messages.
      auto config = a.state->config.lock();
      app::storage::Member member;
      member.id = kIdB;
      member.name = "B";
      member.platform = "linux";
      config->groups[0].members.push_back(member);
    }
    key = *app::groups::decode_group_key(group.key);
    a.use_relay(relay->address(), relay->fingerprint());
    ASSERT_TRUE(relay->wait_online(kIdA, true));
    auto vb = VirtualDevice::connect_as(*relay, kIdB, "secret-b");
    ASSERT_TRUE(vb) << vb.error().detail();
    b = std::move(*vb);
  }

  // A's answer to `frame` by `road`; none when A closes without one.
  std::optional<proto::Frame> send(Road road, const proto::Frame& frame) {
    // A failed request and a connection closed without an answer both come back as none; the short
    // timings keep the rows that expect nothing from holding up the test.
    if (road == Road::kDirect) {
      std::vector<app::SocketAddr> to{a.addr()};
      auto reply = runtime.run(app::transport::peer_request(std::move(to), frame, short_timings()));
      if (!reply) return std::nullopt;
      return std::move(*reply);
    }
    // Works as on the other fixture: the id that the relay gives the sending is matched with
    // reply_to, and the payload is decoded as A's actual answer.
    auto id = b->relay_send(kIdA, frame);
    EXPECT_TRUE(id);
    if (!id) return std::nullopt;
    auto answer = b->next_matching([&](const proto::Frame& f) {
      const auto* d = std::get_if<msg::RelayDeliver>(&f.message);
      return d != nullptr && d->reply_to == *id;
    });
    if (!answer) return std::nullopt;
    auto decoded = proto::decode_frame(answer->payload);
    EXPECT_TRUE(decoded);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }

  // `inner` sealed for the group as `from` seals it.
  proto::Frame sealed(msg::Message inner, std::string_view payload = {}, const char* from = kIdB) {
    // The sender named on the envelope is a separate argument from the one inside the message, so
    // a test can let the two differ or make both name C.
    crypto::Bytes bytes(payload.begin(), payload.end());
    return *app::groups::seal_group_message(group.id, key, from, proto::Frame{std::move(inner), std::move(bytes)});
  }

  std::vector<std::string> group_members() {
    std::vector<std::string> ids;
    auto config = a.state->config.lock();
    // The group is in A's settings from SetUp on, so the lookup is used without a null check.
    for (const auto& m : app::storage::find_group(*config, group.id)->members) ids.push_back(m.id);
    return ids;
  }

  TestRuntime runtime;
  std::unique_ptr<TestRelay> relay;
  TestDevice a{runtime, kIdA, "A"};
  std::unique_ptr<VirtualDevice> b;
  app::storage::Group group;
  crypto::Key32 key{};
};

const char* road_name(Road road) { return road == Road::kDirect ? "directly" : "through the relay"; }

// Each kind reaches the module that registered it, by each road it was
// registered for; a kind a road does not take is answered as that road
// answers it. Every message is new to A (the handlers drop repeats), and
// every envelope sealed anew, as a sender seals each exchange (a copy of
// one A took opens nothing by either road).
TEST_F(BothRoads, EachKindReachesItsModuleByTheRoadsThatTakeIt) {
  const msg::DeviceInfo bee{kIdB, "B", "linux", ""};
  const msg::DeviceInfo cee{kIdC, "C", "linux", ""};
  const std::string relay_only = "only encrypted group messages via relay";
  const std::string not_shared = "устройства не в общей группе — объедините их в группу по коду";
  // Opened once and left open for the whole table, since the join rows need an invitation on A's
  // side and a start message made from its code.
  auto invite = app::invitations::open_invite(a.handle(), group.id);
  ASSERT_TRUE(invite) << invite.error();
  const std::string spake = crypto::pairing_start(invite->code, false).message_hex();
  {
    auto config = a.state->config.lock();
    // The group's shared appearance starts with stamp 1, so the two messages of the table, stamped
    // 10 and 20, are each newer than what A holds.
    config->appearance_group = group.id;
    config->appearance_at = 1;
  }

  // Text and id both differ by road, so the second clip is not taken for a repeat and A's history
  // grows to two. The checksum is that of the text actually sent.
  auto clip = [&](Road road) {
    const std::string text = std::string("буфер ") + road_name(road);
    msg::Clip m{bee, {}};
    m.meta.id = road == Road::kDirect ? "clip-direct" : "clip-relayed";
    m.meta.created_at = 1;
    m.meta.sha256 = crypto::sha256_hex(text);
    return sealed(m, text);
  };
  // Both roads carry the same text here and differ just in the id, so the two entries expected in
  // the inbox show that equal text alone does not make a repeat.
  auto agent = [&](Road road) {
    const std::string text = "{}";
    msg::Agent m{bee, {}};
    m.meta.id = road == Road::kDirect ? "agent-direct" : "agent-relayed";
    m.meta.channel = "roads";
    m.meta.created_at = 1;
    m.meta.text_len = text.size();
    m.meta.sha256 = crypto::sha256_hex(text);
    return sealed(m, text);
  };
  // Stamped with A's own clock, unlike the clip and the agent message, which use a fixed 1.
  auto chat_item = [&](Road road) {
    const std::string text = std::string("чат ") + road_name(road);
    msg::Chat m{bee, {}};
    m.meta.id = road == Road::kDirect ? "chat-direct" : "chat-relayed";
    m.meta.created_at = a.state->clock();
    m.meta.device_id = kIdB;
    m.meta.device_name = "B";
    m.meta.text_len = text.size();
    m.meta.sha256 = crypto::sha256_hex(text);
    return sealed(m, text);
  };
  // The direct message goes first, so the relayed one needs the later stamp. The row then expects
  // 20 to be what remains.
  auto prefs = [&](Road road) { return sealed(msg::Prefs{bee, road == Road::kDirect ? 10u : 20u, "{}"}); };
  // The same call id goes by both roads and the shell must still hear two signals: a call message
  // is not dropped for repeating an id.
  auto call = [&](Road) { return sealed(msg::Call{bee, "call-1", "offer", "sdp"}); };
  auto share = [&](Road) {
    return sealed(msg::AccountShare{bee}, app::accounts::serialize_share({"marta", std::string(64, '0')}));
  };
  // For bare messages, which need no seal: the same ready frame can go by both roads. The frame is
  // captured by value because the argument is gone by the time the row runs.
  auto same = [](proto::Frame frame) { return [frame](Road) { return frame; }; };
  // Seals when it is called and not when the table is built, so each road gets its own envelope
  // from the same inner message.
  auto each = [this](msg::Message inner, const char* from = kIdB) {
    return [this, inner, from](Road) { return sealed(inner, {}, from); };
  };
  // Bare content with a checksum that holds, so that only its kind decides.
  msg::Clip bare_clip{bee, {}};
  bare_clip.meta.sha256 = crypto::sha256_hex(std::string_view());
  msg::Agent bare_agent{bee, {}};
  bare_agent.meta.sha256 = crypto::sha256_hex(std::string_view());

  // The frame is a function so that it is made just before its sending, separately for each road.
  // The last check runs once after both, which is why the counts in the rows are two.
  struct Case {
    const char* why;
    std::function<proto::Frame(Road)> frame;
    std::string direct;   // the answer by the direct road
    std::string relayed;  // and through the relay
    std::function<bool()> left = {};  // what the handlers left behind, after both roads
  };
  // The rows run in order on one device, and some build on earlier ones. The envelope naming C is
  // accepted by the direct road and leaves C as a member; the leave after it then removes B, which
  // gives the expected list of A and C. The second leave, by the relay, comes from a device
  // already removed and is still answered "ok".
  const Case cases[] = {
      // Inside envelopes: the group layer opens them, whichever road they
      // took, and hands the inner kind to its module.
      {"a sealed greeting: groups", each(msg::Hello{bee, 4242}), "ok", "ok",
       [&] { return app::peer_is_online(*a.state, kIdB); }},
      {"a sealed clip: incoming clips", clip, "ok", "ok",
       [&] { return history_on(a).size() == 2; }},
      {"a sealed agent message: agents", agent, "ok", "ok",
       [&] { return app::agents::read_agent_inbox(app::agents::agent_inbox(*a.state), "roads", 0).size() == 2; }},
      {"a sealed chat item: chat", chat_item, "ok", "ok",
       [&] { return app::chat::chat_snapshot(*a.state, group.id).size() == 2; }},
      {"a sealed chat catch-up: chat, answered sealed", each(msg::ChatSync{bee, 0, {}}), "sealed",
       "sealed"},
      {"a sealed shared appearance: groups", prefs, "ok", "ok",
       [&] { return a.state->config.snapshot().appearance_at == 20; }},
      {"a sealed call signal: calls", call, "ok", "ok", [&] { return a.shell.count("call-signal") == 2; }},
      {"a sealed nick offer of an own device: accounts", share, "ok", "ok",
       [&] {
         // Both roads bring the same nick, and one offer is expected to stand afterwards. Its
         // presence is tested first, so a missing offer fails the row instead of being read.
         auto offer = app::accounts::pending_share_view(*a.state);
         return offer && offer->from_name == "B" && offer->nick == "marta";
       }},
      {"an unasked chat batch inside an envelope", each(msg::ChatBatch{bee, {}}), "unexpected message",
       "unexpected message"},
      {"an envelope whose message names no sender", each(msg::Ack{true, std::nullopt}), "sender mismatch",
       "sender mismatch"},
      // Bare messages: each road takes its own.
      {"a greeting in the clear: the transport, its address a member's candidate", same({msg::Hello{bee, 4243}, {}}),
       "hello", relay_only,
       [&] {
         // Port 4243 appears in this row alone, the sealed greeting having used 4242, so finding
         // it shows that the address came from the greeting in the clear. The list is copied
         // because the snapshot it comes from ends with the statement.
         const auto addrs = a.state->peers.snapshot().at(kIdB).addrs;
         return std::find(addrs.begin(), addrs.end(), loopback(4243)) != addrs.end();
       }},
      {"a reachability probe: the transport", same({msg::Probe{a.port()}, {}}), "ok", relay_only},
      {"an ack is answered by nobody", same({msg::Ack{true, std::nullopt}, {}}), "nothing", relay_only},
      {"a clip in the clear", same({bare_clip, {}}), not_shared, relay_only},
      {"an agent message in the clear", same({bare_agent, {}}), not_shared, relay_only},
      {"a nick offer in the clear", same({msg::AccountShare{bee}, {}}), "unexpected message", relay_only},
      {"a relay kind", same({msg::RelayTurn{"1"}, {}}), "unexpected message", relay_only},
      {"a join start: invitations", same({msg::PairStart{bee, 1, spake}, {}}), "pair_reply", "pair_reply"},
      {"a join start naming another device", same({msg::PairStart{cee, 1, spake}, {}}), "pair_reply", relay_only},
      {"a join confirmation: invitations, through the relay only", same({msg::PairDone{std::string(64, '0')}, {}}),
       "unexpected message", "неверный код"},
      {"a nearby request: invitations, directly only", same({msg::NearbyAsk{bee, 1, std::string(64, 'b')}, {}}),
       "ok", relay_only},
      {"a nearby answer nobody asked for", same({msg::NearbyAnswer{bee, "", true}, {}}), "запроса не было",
       relay_only},
      {"a contact message: accounts, through the relay only", same({msg::Contact{kIdB, "bob", "alice", ""}, {}}),
       "unexpected message", std::string(app::accounts::kNoAccountText)},
      {"a contact message naming another device", same({msg::Contact{kIdC, "bob", "alice", ""}, {}}),
       "unexpected message", relay_only},
      {"a device link start: accounts, through the relay only", same({msg::LinkStart{bee, spake}, {}}),
       "unexpected message", std::string(app::accounts::kLinkExpiredText)},
      {"a device link start naming another device", same({msg::LinkStart{cee, spake}, {}}), "unexpected message",
       relay_only},
      {"a device link confirmation", same({msg::LinkDone{std::string(64, '0')}, {}}), "unexpected message",
       std::string(app::accounts::kLinkWrongCodeText)},
      // Anyone with the group key can seal as C; only the relay proves who
      // sent an envelope.
      {"an envelope naming another sender than the relay's", each(msg::Hello{cee, 1}, kIdC), "ok",
       relay_only},
      {"a sealed leave: groups", each(msg::Leave{kIdB}), "ok", "ok",
       [&] { return group_members() == std::vector<std::string>{kIdA, kIdC}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Direct goes first in each row, which the stamps of the shared appearance depend on. The road
    // is named in the failure message because the two checks are otherwise alike.
    EXPECT_EQ(answer_text(send(Road::kDirect, c.frame(Road::kDirect))), c.direct) << "directly";
    EXPECT_EQ(answer_text(send(Road::kRelay, c.frame(Road::kRelay))), c.relayed) << "through the relay";
    // Rows with nothing to look at afterwards leave this function empty, and calling an empty
    // std::function would throw.
    if (c.left) {
      EXPECT_TRUE(c.left());
    }
  }
}

}  // namespace
}  // namespace qf::test
