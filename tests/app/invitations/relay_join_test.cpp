// Joins through the relay: the inviter's two halves with their 60 s window
// and invitation matching, and the joiner's relay attempt end to end.
#include <gtest/gtest.h>

#include "app/invitations/invitations.h"
#include "app/transport/relay_road.h"
#include "core/crypto/derived_ids.h"
#include "core/crypto/encoding.h"
#include "core/crypto/pairing.h"
#include "tests/app/invitations/fixture.h"

namespace qf::test {
namespace {

namespace inv = app::invitations;
using Clock = std::chrono::steady_clock;

// A joiner's side of one relay exchange, driven by hand.
struct Joiner {
  msg::DeviceInfo device;
  // Empty until `start` is called; `confirm` reads it without a check for a `PairReply`, so
  // `start` has to come first.
  std::optional<crypto::PairingState> pairing;

  // Starting again replaces the earlier exchange, so a reply to the earlier message can no longer
  // be finished with this joiner.
  std::string start(const std::string& code) {
    pairing.emplace(crypto::pairing_start(code, false));
    return pairing->message_hex();
  }
  // The confirmation for the inviter's reply, or "" when it does not finish.
  std::string confirm(const proto::Frame& reply) {
    const auto* r = std::get_if<msg::PairReply>(&reply.message);
    if (r == nullptr) return "";
    // The state is moved into the finishing step, so one `start` serves one `confirm`.
    auto keys = crypto::pairing_finish(std::move(*pairing), *crypto::hex_decode(r->spake));
    return keys ? crypto::hex_encode(keys->confirm) : "";
  }
};

class RelayAccept : public InviteTest {
 protected:
  void SetUp() override {
    group = a.add_group("Дача");
    // The inviter's clock is a fixed base plus `offset` and does not run by itself. The age of a
    // waiting join is therefore exactly what a test sets, which makes 59.9 s and 60.0 s
    // distinguishable without waiting or depending on machine speed.
    inv::set_monotonic_clock(a.state(), [this] { return base + offset.load(); });
  }

  std::string open() { return inv::open_invite(a.handle(), group.id)->code; }
  // Zero is returned both for an open invitation with no wrong codes and for no invitation at all,
  // so tests that care about the difference also check `current_invite`.
  std::uint32_t wrong_codes() {
    auto slot = app::invitations::invite_slot(a.state()).lock();
    return *slot ? (*slot)->wrong_codes : 0;
  }
  bool is_member(const std::string& id) {
    const auto stored = a.group(group.id);
    for (const auto& m : stored->members) {
      if (m.id == id) return true;
    }
    return false;
  }

  InviteDevice a{runtime, router, "A"};
  app::storage::Group group;
  Clock::time_point base = Clock::now();
  std::atomic<Clock::duration> offset{Clock::duration::zero()};
};

// Each case runs a PairStart, optionally disturbs the invitation, moves the clock, then sends
// PairDone. Every refusal has the same wrong-code text, so the cause shows only in the count and
// in whether an invitation is still open.
TEST_F(RelayAccept, PairDoneOutcomes) {
  struct Case {
    const char* why;
    std::chrono::milliseconds delay;
    enum class Between { kNothing, kCancel, kReopen, kRestart } between = Between::kNothing;
    bool right_confirm = true;
    bool from_stranger = false;
    std::string reply;
    std::uint32_t wrong_codes;  // of the invitation open afterwards
    bool joined;
    bool open_after;
  };
  using B = Case::Between;
  const std::string ok = "ok";
  const std::string wrong(inv::kWrongCode);
  // The window excludes its end: 59,900 ms joins, 60,000 ms is refused and counted. After a cancel
  // there is nothing to count against, and after a reopen the newer invitation keeps its count at
  // 0, because the late PairDone belongs to the older one.
  const Case cases[] = {
      {"right confirm at 59.9 s", 59'900ms, B::kNothing, true, false, ok, 0, true, false},
      {"right confirm at 60.0 s", 60'000ms, B::kNothing, true, false, wrong, 1, false, true},
      {"wrong confirm", 1'000ms, B::kNothing, false, false, wrong, 1, false, true},
      {"invitation cancelled meanwhile", 1'000ms, B::kCancel, true, false, wrong, 0, false, false},
      {"a newer invitation is open", 1'000ms, B::kReopen, true, false, wrong, 0, false, true},
      {"second PairStart replaced the first", 1'000ms, B::kRestart, true, false, wrong, 1, false, true},
      {"a device that never started", 1'000ms, B::kNothing, true, true, wrong, 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    InviteDevice fresh(runtime, router, "B");  // a new joiner id per case
    Joiner b{fresh.state().me, {}};
    // Delays are set as absolute offsets, so the clock must be back at zero before PairStart;
    // otherwise the previous case's delay would shorten or reverse the measured age.
    offset = Clock::duration::zero();
    const std::string code = open();
    proto::Frame reply = inv::accept_invite_join(a.handle(), b.device, b.start(code));
    ASSERT_TRUE(std::holds_alternative<msg::PairReply>(reply.message)) << reply_text(reply);
    std::string confirm = b.confirm(reply);
    ASSERT_FALSE(confirm.empty());
    // Changing one digit to another valid digit keeps the length and the hex form, so the refusal
    // comes from the value and not from a malformed text.
    if (!c.right_confirm) confirm[0] = confirm[0] == '0' ? '1' : '0';
    if (c.between == B::kCancel) inv::close_invite(a.handle());
    if (c.between == B::kReopen) open();
    if (c.between == B::kRestart) {
      // The second start uses the same device id and the same code, but the inviter's entry now
      // belongs to this exchange. The confirmation computed from the first reply no longer fits
      // it.
      Joiner again{b.device, {}};
      (void)inv::accept_invite_join(a.handle(), again.device, again.start(code));
    }
    offset = c.delay;
    // The stranger sends a confirmation that would be right for the real joiner, which shows that
    // a waiting join is found by its sender.
    const std::string sender = c.from_stranger ? "stranger" : b.device.id;
    proto::Frame done = inv::finish_relay_join(a.handle(), sender, confirm);
    EXPECT_EQ(reply_text(done), c.reply);
    EXPECT_EQ(is_member(b.device.id), c.joined);
    EXPECT_EQ(inv::current_invite(a.state()).has_value(), c.open_after);
    EXPECT_EQ(wrong_codes(), c.wrong_codes);
    if (c.joined) {
      // The relay road gives no address; a second PairDone finds no entry.
      const auto stored = a.group(group.id);
      for (const auto& m : stored->members) {
        if (m.id == b.device.id) {
          EXPECT_TRUE(m.addrs.empty());
        }
      }
      // The successful join closed its invitation, so another is opened first. The repeated
      // PairDone is then refused with an invitation open, not merely for lack of one.
      open();
      EXPECT_EQ(reply_text(inv::finish_relay_join(a.handle(), b.device.id, confirm)), wrong);
    }
    inv::close_invite(a.handle());
  }
}

TEST_F(RelayAccept, PairStartRefusals) {
  msg::DeviceInfo b{"b-id", "B", "linux", ""};
  // Nothing open: refused, nothing counted.
  EXPECT_EQ(reply_text(inv::accept_invite_join(a.handle(), b, Joiner{b, {}}.start("123456"))), inv::kNoOpenInvite);
  open();
  // A handshake message that cannot be read uses up an attempt just as a wrong code does.
  EXPECT_EQ(reply_text(inv::accept_invite_join(a.handle(), b, "not hex")), inv::kHandshakeFailed);
  EXPECT_EQ(wrong_codes(), 1u);
  // The relay's sender must be the device inside the PairStart; a
  // PairStart refused for it counts nothing.
  auto relayed = [&](std::string from, msg::Message m) {
    // These go through the inbox because `accept_invite_join` is given no sender to compare with
    // the device; the comparison happens on the way to it.
    return a.run(
        a.dev.host.inbox.receive(proto::Frame{std::move(m), {}}, app::transport::from_relay(std::move(from))));
  };
  auto answer = relayed("someone-else", msg::PairStart{b, 1, Joiner{b, {}}.start("123456")});
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(reply_text(**answer), app::transport::kRelayOnlySealed);
  EXPECT_EQ(wrong_codes(), 1u);
  answer = relayed("b-id", msg::PairStart{b, 1, Joiner{b, {}}.start("123456")});
  ASSERT_TRUE(answer && *answer);
  // The code used here is not taken from the open invitation, yet a PairReply comes back:
  // PairStart does not reveal whether the codes agree, which is settled at PairDone.
  EXPECT_TRUE(std::holds_alternative<msg::PairReply>((*answer)->message)) << "from its own device it is taken";
}

TEST_F(RelayAccept, TwoWaitingJoinsBlockAThirdUntilTheyAgeOut) {
  const std::string code = open();
  std::vector<std::string> replies;
  for (const char* id : {"j1", "j2", "j3"}) {
    msg::DeviceInfo d{id, id, "linux", ""};
    replies.push_back(reply_text(inv::accept_invite_join(a.handle(), d, Joiner{d, {}}.start(code))));
  }
  // The third joiner gets the same text as when nothing is open, so it cannot tell that others are
  // waiting.
  EXPECT_EQ(replies, (std::vector<std::string>{"pair_reply", "pair_reply", std::string(inv::kNoOpenInvite)}));
  // A new PairStart of a waiting joiner replaces its own entry.
  msg::DeviceInfo j1{"j1", "j1", "linux", ""};
  // If this added an entry instead of replacing one, j1 would be a third waiting join and would be
  // refused like j3.
  EXPECT_EQ(reply_text(inv::accept_invite_join(a.handle(), j1, Joiner{j1, {}}.start(code))), "pair_reply");
  offset = 60'000ms;  // the waiting joins can no longer finish and are swept
  msg::DeviceInfo j4{"j4", "j4", "linux", ""};
  EXPECT_EQ(reply_text(inv::accept_invite_join(a.handle(), j4, Joiner{j4, {}}.start(code))), "pair_reply");
  // Five attempts are used (j1 twice, j2, j4, and the refused j3 used none).
  msg::DeviceInfo j5{"j5", "j5", "linux", ""};
  EXPECT_EQ(reply_text(inv::accept_invite_join(a.handle(), j5, Joiner{j5, {}}.start(code))), "pair_reply");
  // j4 and j5 started at 60 s and are now 60 s old, so they no longer take up the two places. The
  // refusal of j6 therefore comes from the five used attempts, not from a full list.
  offset = 120'000ms;
  msg::DeviceInfo j6{"j6", "j6", "linux", ""};
  EXPECT_EQ(reply_text(inv::accept_invite_join(a.handle(), j6, Joiner{j6, {}}.start(code))), inv::kNoOpenInvite);
}

// The joiner's relay attempt against a real inviter through the relay.
class RelayJoin : public InviteTest {
 protected:
  void SetUp() override {
    group = a.add_group("Офис");
    a.relay_up(true);
    b.relay_up(true);
  }

  InviteDevice a{runtime, router, "A"};
  InviteDevice b{runtime, router, "B"};
  app::storage::Group group;
};

// Neither device is told about the other beforehand, so the relay is the road left for the join.
// Afterwards each side lists only the other as a member, the invitation is used up and its room is
// closed once.
TEST_F(RelayJoin, JoinsWithNoLocalCandidates) {
  const std::string code = inv::open_invite(a.handle(), group.id)->code;
  auto joined = b.run(inv::join_by_code(b.handle(), code));
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(joined->name, "Офис");
  ASSERT_TRUE(b.group(group.id));
  EXPECT_EQ(b.group(group.id)->members.at(0).id, a.id());
  ASSERT_EQ(a.group(group.id)->members.size(), 1u);
  EXPECT_EQ(a.group(group.id)->members[0].id, b.id());
  EXPECT_FALSE(inv::current_invite(a.state()));
  EXPECT_EQ(a.relay->closed(code), 1u);
  // The inviter answered through the relay: the joiner's first messages to
  // it go there first, not to the addresses the invitation listed.
  EXPECT_TRUE(app::transport::relay_route_fresh(b.state(), a.id()));
}

TEST_F(RelayJoin, RelayAnswersDecideTheJoinersText) {
  enum class Script { kNothing, kWrongCode, kNoRoom, kQueueStart, kQueueDone };
  struct Case {
    const char* why;
    Script script;
    std::string answer;
  };
  const Case cases[] = {
      {"a wrong code the relay still maps to the inviter", Script::kWrongCode, std::string(inv::kJoinWrongCode)},
      {"no room for the code", Script::kNoRoom, std::string(inv::kJoinNoInviter)},
      {"PairStart queued for an offline inviter", Script::kQueueStart, std::string(inv::kJoinNoInviter)},
      {"PairDone queued", Script::kQueueDone, std::string(inv::kJoinWrongCode)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string code = inv::open_invite(a.handle(), group.id)->code;
    // The devices and the router are shared by all cases, so what an earlier script set on them is
    // cleared before the next one is applied.
    b.relay->room_owner.reset();
    a.after_delivery = nullptr;
    switch (c.script) {
      case Script::kNothing:
        break;
      case Script::kWrongCode:
        // The first digit is changed to one it does not already have, so the code is sure to
        // differ from the open one. Naming the room's owner by hand then still leads the joiner to
        // the inviter, where the pairing fails.
        code[0] = code[0] == '1' ? '2' : '1';
        b.relay->room_owner = a.id();
        break;
      case Script::kNoRoom:
        inv::close_invite(a.handle());
        break;
      case Script::kQueueStart:
        // Set before the join begins, so even PairStart is only queued and the joiner never hears
        // from an inviter.
        router.answer_requests_to(a.id(), RelayRouter::queued());
        break;
      case Script::kQueueDone:
        // The switch to queueing waits until PairStart has been delivered, so the inviter's reply
        // still arrives and only PairDone is queued. With the handshake begun but unconfirmed, the
        // joiner reports a wrong code.
        a.after_delivery = [this](const proto::Frame& frame) {
          if (std::holds_alternative<msg::PairStart>(frame.message)) {
            router.answer_requests_to(a.id(), RelayRouter::queued());
          }
        };
        break;
    }
    auto joined = b.run(inv::join_by_code(b.handle(), code));
    // Normal delivery is restored before the next case, which would otherwise find its requests
    // still queued.
    router.deliver_requests_to(a.id());
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), c.answer);
    EXPECT_FALSE(b.group(group.id));
    EXPECT_FALSE(a.has_member(group.id, b.id()));
  }
}

}  // namespace
}  // namespace qf::test
