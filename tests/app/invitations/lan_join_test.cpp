// The join exchange over the local network: a whole join between two
// devices, wrong codes and their limit, and the inviter's answers to broken
// or silent joiners.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "app/invitations/invitations.h"
#include "core/crypto/encoding.h"
#include "support/eventually.h"
#include "tests/app/invitations/fixture.h"

namespace qf::test {
namespace {

namespace inv = app::invitations;

// Another six-digit code than `code`.
std::string other_code(const std::string& code) {
  // Changes only the last digit, wrapping at nine: 123456 becomes 123457 and 123459 becomes
  // 123450. The result keeps its length and always differs. The code must have at least six
  // characters.
  std::string c = code;
  c[5] = c[5] == '9' ? '0' : static_cast<char>(c[5] + 1);
  return c;
}

// Device a invites and device b joins. The runtime and the router live in the base class, so they
// are built before both devices and outlive them.
class LanJoin : public InviteTest {
 protected:
  void SetUp() override {
    // Only b is told of a. Whatever a knows of b after a join, it learned from the exchange
    // itself.
    b.know(a);
    group = a.add_group("Дом");
  }

  app::invitations::PendingInvite invite() {
    auto opened = inv::open_invite(a.handle(), group.id);
    EXPECT_TRUE(opened) << opened.error();
    return *opened;
  }

  std::uint32_t wrong_codes() {
    auto slot = app::invitations::invite_slot(a.state()).lock();
    // Zero means either no wrong code yet or no open invitation, so a test that expects closing
    // must check for that separately.
    return *slot ? (*slot)->wrong_codes : 0;
  }

  // The inviter counts a joiner's wrong code when the joiner hangs up,
  // which may come just after the joiner's own answer.
  bool wait_for_wrong_codes(std::uint32_t n) {
    return eventually([&] { return wrong_codes() == n; });
  }

  bool wait_until_closed() {
    return eventually([&] { return !inv::current_invite(a.state()); });
  }

  InviteDevice a{runtime, router, "Компьютер"};
  InviteDevice b{runtime, router, "Ноутбук"};
  app::storage::Group group;
};

TEST_F(LanJoin, JoinerAndInviterListEachOtherAsMembers) {
  const app::invitations::PendingInvite opened = invite();
  // The code is passed in two groups, as "123 456" for 123456, so the join must accept the space.
  // Neither device is on the relay here, which leaves the local network as the only way.
  auto joined = b.run(inv::join_by_code(b.handle(), opened.code.substr(0, 3) + " " + opened.code.substr(3)));
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(joined->name, "Дом");

  auto at_b = b.group(group.id);
  ASSERT_TRUE(at_b);
  EXPECT_EQ(at_b->key, group.key);
  ASSERT_FALSE(at_b->members.empty());
  EXPECT_EQ(at_b->members[0].id, a.id());
  ASSERT_FALSE(at_b->members[0].addrs.empty());
  EXPECT_EQ(at_b->members[0].addrs[0], app::format_socket_addr(a.addr()));
  EXPECT_TRUE(at_b->clipboard);
  EXPECT_TRUE(at_b->agents);

  auto at_a = a.group(group.id);
  ASSERT_TRUE(at_a);
  ASSERT_EQ(at_a->members.size(), 1u);
  EXPECT_EQ(at_a->members[0].id, b.id());
  // The address a stored must be b's listener, not the temporary port b connected from.
  EXPECT_EQ(at_a->members[0].addrs, std::vector<std::string>{app::format_socket_addr(b.addr())});

  // The invitation is used up and its relay room closed.
  EXPECT_FALSE(inv::current_invite(a.state()));
  // CountingRoad counts a message before passing it on, so the room shows as opened and closed
  // although a is off the relay.
  EXPECT_EQ(a.relay->opened(opened.code), 1u);
  EXPECT_EQ(a.relay->closed(opened.code), 1u);
  EXPECT_GE(a.shell.count("state-changed"), 1u);
  EXPECT_GE(b.shell.count("state-changed"), 1u);
}

TEST_F(LanJoin, WrongCodesAreCountedAndTheFifthClosesTheInvitation) {
  const app::invitations::PendingInvite opened = invite();
  b.relay_up(true);  // a local wrong code must keep the relay out of it
  for (std::uint32_t n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    auto joined = b.run(inv::join_by_code(b.handle(), other_code(opened.code)));
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), inv::kJoinWrongCode);
    // Only attempts one to four can be seen in the counter. The fifth empties the slot, after
    // which the count reads 0 again, so closing is polled for after the loop.
    if (n < 5) {
      EXPECT_TRUE(wait_for_wrong_codes(n)) << wrong_codes();
      EXPECT_EQ(a.relay->closed(opened.code), 0u);
    }
  }
  EXPECT_TRUE(wait_until_closed());
  EXPECT_EQ(a.relay->closed(opened.code), 1u);
  // Device b was on the relay throughout, so zero lookups show that a wrong code met locally ended
  // each join without trying the relay.
  EXPECT_EQ(b.relay->pair_joins.load(), 0);

  // Now even the right code finds no open invitation.
  b.relay_up(false);
  auto late = b.run(inv::join_by_code(b.handle(), opened.code));
  ASSERT_FALSE(late);
  // The error changes from wrong code to no inviter, because a still answers but has no invitation
  // open.
  EXPECT_EQ(late.error(), inv::kJoinNoInviter);
  EXPECT_FALSE(b.group(group.id));
}

TEST_F(LanJoin, ParallelGuessesGetAtMostFivePairReplies) {
  const app::invitations::PendingInvite opened = invite();
  const std::string wrong = other_code(opened.code);
  // The counters are shared because the coroutines are detached: if the wait below fails and the
  // test returns early, those still running keep them alive.
  auto replies = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<std::atomic<int>>(0);
  // Everything comes in as a parameter and nothing is captured, since parameters are kept in the
  // coroutine's own frame while captures would stay in the lambda object.
  auto guess = [](app::SocketAddr to, proto::Frame start, std::shared_ptr<std::atomic<int>> replies,
                  std::shared_ptr<std::atomic<int>> done) -> asio::awaitable<void> {
    // Built before the await: a braced list inside a coroutine trips g++ 12.
    std::vector<std::optional<proto::Frame>> steps;
    steps.emplace_back(std::move(start));
    steps.emplace_back(proto::Frame{msg::PairDone{std::string(64, '0')}, {}});
    auto got = co_await converse(to, std::move(steps));
    // The first reply answers the PairStart. A PairReply there means the inviter let this guess
    // use an attempt; a refusal or a dropped connection is not counted.
    if (!got.empty() && std::holds_alternative<msg::PairReply>(got[0].message)) ++*replies;
    ++*done;
  };
  msg::DeviceInfo guesser{"guesser", "G", "linux", ""};
  for (int i = 0; i < 20; ++i) {
    asio::co_spawn(b.dev.runtime.io().get_executor(), guess(a.addr(), pair_start_frame(guesser, wrong), replies, done),
                   asio::detached);
  }
  // The upper bound below means something only once all twenty guesses have ended.
  ASSERT_TRUE(eventually([&] { return done->load() == 20; }, 20s));
  EXPECT_LE(replies->load(), 5);

  // One by one, the rest of the five attempts still gets replies; then the
  // invitation is closed and nothing more is answered.
  for (int i = 0; i < 10; ++i) {
    auto got = b.run(converse(a.addr(), {pair_start_frame(guesser, wrong), proto::Frame{msg::PairDone{""}, {}}}));
    if (!got.empty() && std::holds_alternative<msg::PairReply>(got[0].message)) ++*replies;
  }
  // The total is exact whatever the parallel round used. If that gave 3 replies, the first 2 of
  // these ten guesses get the others and the remaining 8 get none.
  EXPECT_EQ(replies->load(), 5);
  EXPECT_FALSE(inv::current_invite(a.state()));
  EXPECT_EQ(a.relay->closed(opened.code), 1u);
}

TEST_F(LanJoin, InviterAnswersToBrokenJoiners) {
  inv::InviteTimings timings;
  timings.pair_done_wait = 300ms;  // stands for the 30 s a silent joiner gets
  inv::set_invite_timings(a.state(), timings);
  msg::DeviceInfo joiner{"joiner", "J", "linux", ""};

  // The script yields the joiner's steps for a given code. The replies are the texts reply_text
  // makes of the inviter's answers, in order, and wrong_codes is the inviter's count afterwards.
  struct Case {
    const char* why;
    bool open = true;
    std::function<std::vector<std::optional<proto::Frame>>(const std::string& code)> script;
    std::vector<std::string> replies;
    std::uint32_t wrong_codes;
  };
  const Case cases[] = {
      {"no open invitation", false, [&](const std::string&) {
         // With nothing open there is no attempt to charge, so the count stays 0. Every other row
         // costs exactly one.
         return std::vector<std::optional<proto::Frame>>{pair_start_frame(joiner, "123456")};
       }, {std::string(inv::kNoOpenInvite)}, 0},
      {"spake is not hex", true, [&](const std::string&) {
         return std::vector<std::optional<proto::Frame>>{proto::Frame{msg::PairStart{joiner, 1, "zz"}, {}}};
       }, {std::string(inv::kHandshakeFailed)}, 1},
      {"spake is no group element", true, [&](const std::string&) {
         // Valid hex of 33 bytes, so it passes the decoding that stops the row above and fails
         // only as a group element.
         return std::vector<std::optional<proto::Frame>>{
             proto::Frame{msg::PairStart{joiner, 1, "41" + std::string(64, 'f')}, {}}};
       }, {std::string(inv::kHandshakeFailed)}, 1},
      {"silent after the reply", true, [&](const std::string& code) {
         // The empty second step writes nothing and just reads, so the second reply is what the
         // inviter sends when its own 300 ms wait runs out, well within the 5 s read limit.
         return std::vector<std::optional<proto::Frame>>{pair_start_frame(joiner, code), std::nullopt};
       }, {"pair_reply", std::string(inv::kWrongCode)}, 1},
      {"another kind instead of PairDone", true, [&](const std::string& code) {
         return std::vector<std::optional<proto::Frame>>{pair_start_frame(joiner, code),
                                                         proto::Frame{msg::Hello{joiner, 1}, {}}};
       }, {"pair_reply", std::string(inv::kWrongCode)}, 1},
      {"a wrong confirmation", true, [&](const std::string& code) {
         return std::vector<std::optional<proto::Frame>>{pair_start_frame(joiner, code),
                                                         proto::Frame{msg::PairDone{std::string(64, 'a')}, {}}};
       }, {"pair_reply", std::string(inv::kWrongCode)}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each row starts without an invitation, so the count of one row does not carry over into the
    // next.
    inv::close_invite(a.handle());
    // Only a placeholder for the row without an invitation, whose script ignores its argument.
    std::string code = "000000";
    if (c.open) code = invite().code;
    auto got = b.run(converse(a.addr(), c.script(code)));
    std::vector<std::string> texts;
    for (const auto& f : got) texts.push_back(reply_text(f));
    EXPECT_EQ(texts, c.replies);
    EXPECT_EQ(wrong_codes(), c.wrong_codes);
    // None of these exchanges may leave the joiner in the group, even those that got as far as a
    // PairReply.
    EXPECT_FALSE(a.group(group.id)->members.size());
  }
}

TEST_F(LanJoin, ExpiredInvitationIsNoneExactlyAtItsExpiry) {
  a.wall.set(1'700'000'000'000);
  const app::invitations::PendingInvite opened = invite();
  // The lifetime is 300,000 ms, five minutes from the clock set above.
  EXPECT_EQ(opened.expires_at, 1'700'000'300'000u);
  EXPECT_EQ(inv::serialize_invite_code(opened),
            R"({"group_id":")" + group.id + R"(","code":")" + opened.code + R"(","expires_at":1700000300000})");
  EXPECT_EQ(opened.code.size(), 6u);

  // The last millisecond still counts as open; at the expiry time itself the invitation is gone.
  a.wall.set(1'700'000'299'999);
  EXPECT_TRUE(inv::current_invite(a.state()));
  a.wall.set(1'700'000'300'000);
  auto got = b.run(converse(a.addr(), {pair_start_frame(b.state().me, opened.code)}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(reply_text(got[0]), inv::kNoOpenInvite);
  // Looks into the slot directly, to show that the joiner's request removed the expired entry and
  // did not merely treat it as absent.
  EXPECT_FALSE(app::invitations::invite_slot(a.state()).lock()->has_value());
  // Dropped silently: its room is not closed from here.
  EXPECT_EQ(a.relay->closed(opened.code), 0u);
}

TEST_F(LanJoin, AnOlderCodeFailsOnceANewInvitationIsOpen) {
  const app::invitations::PendingInvite first = invite();
  const app::invitations::PendingInvite second = invite();
  // Opening a second invitation closes the first one's room. Equal codes share one room id, and
  // then no close is expected.
  EXPECT_EQ(a.relay->closed(first.code), first.code == second.code ? 0u : 1u);
  if (first.code == second.code) GTEST_SKIP() << "the two codes happened to be equal";
  auto joined = b.run(inv::join_by_code(b.handle(), first.code));
  ASSERT_FALSE(joined);
  // The old code reaches an inviter with a different code open, so the join reports a wrong code
  // and not a missing inviter.
  EXPECT_EQ(joined.error(), inv::kJoinWrongCode);
  EXPECT_FALSE(b.group(group.id));
}

// How one local attempt classifies what it meets.
TEST_F(LanJoin, OneAttemptAgainstWhatAnswersThere) {
  // One invitation serves the whole table, because only the last row reaches a and uses it up. A
  // row added after that one would find it closed.
  const std::string code = invite().code;
  RawPeer silent(runtime, RawPeer::Mode::kSilent);
  RawPeer refusing(runtime, RawPeer::Mode::kAnswer,
                   frame_bytes(proto::Frame{msg::Ack{false, std::string(inv::kNoOpenInvite)}, {}}));
  const app::SocketAddr closed = loopback(closed_port());
  using K = inv::LanJoinFailure::Kind;
  struct Case {
    const char* why;
    std::vector<app::SocketAddr> addrs;
    std::optional<inv::LanJoinFailure> failure;  // none: success through the last address
    // Stands for the 15 s an inviter gets to answer: short only where
    // nothing will ever answer.
    std::chrono::milliseconds reply_wait = 20s;
  };
  const Case cases[] = {
      {"no address", {}, inv::LanJoinFailure{K::kFailed, "нет адреса"}},
      {"nothing listens", {closed}, inv::LanJoinFailure{K::kUnreachable, ""}},
      {"accepts and never answers", {silent.addr()}, inv::LanJoinFailure{K::kFailed, "timeout"}, 300ms},
      {"answers with a refusal", {refusing.addr()}, inv::LanJoinFailure{K::kNotInviter, ""}},
      {"the second address is the inviter", {closed, a.addr()}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    inv::InviteTimings timings;
    timings.reply_wait = c.reply_wait;
    // The wait is set on b, since it is the joiner that gives up on a silent peer.
    inv::set_invite_timings(b.state(), timings);
    auto outcome = b.run(inv::join_over_lan(b.handle(), inv::JoinCandidate{"Компьютер", c.addrs}, code));
    EXPECT_EQ(outcome.label, "Компьютер");
    if (c.failure) {
      const auto* failure = std::get_if<inv::LanJoinFailure>(&outcome.result);
      ASSERT_TRUE(failure);
      // Compares the kind and the text together, so the silent peer's "timeout" is told apart from
      // the "нет адреса" of an empty list, though both are kFailed.
      EXPECT_EQ(*failure, *c.failure);
    } else {
      const auto* success = std::get_if<inv::LanJoinSuccess>(&outcome.result);
      ASSERT_TRUE(success);
      // The success names the address that answered: the closed one was tried first and passed
      // over.
      EXPECT_EQ(success->addr, a.addr());
      EXPECT_EQ(success->invitation.group.id, group.id);
      EXPECT_EQ(success->invitation.inviter.id, a.id());
    }
  }
}

}  // namespace
}  // namespace qf::test
