// The invitation record's JSON forms, and how the joiner words a failed join.
#include <gtest/gtest.h>

#include "app/invitations/invitations.h"

namespace qf::app::invitations {
namespace {

// The sample leaves `direct`, `hidden`, `assistant` and `contact` unset, so one test can check
// that they are left out and the next can set them on the same base. The member has an empty last
// field while the inviter has 64 characters there, which covers both forms of `dh`: missing from
// the text for `m1`, written for `i1`.
Invitation sample() {
  Invitation inv;
  inv.group.id = "g1";
  inv.group.name = "Дом";
  inv.group.key = "S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2U=";
  inv.group.clipboard = true;
  inv.group.agents = false;
  inv.group.created_at = 1700000000000;
  inv.group.members.push_back(app::storage::Member{"m1", "Ноутбук", "linux", {"10.0.0.2:47845"}, ""});
  inv.inviter = app::storage::Member{"i1", "ПК", "linux", {"192.168.1.20:47845"}, std::string(64, 'b')};
  return inv;
}

// The whole text is compared, so the order of the fields is pinned along with their presence.
// `agents` is false and still written; leaving out a false value applies to the flags that
// `sample` does not set, not to `clipboard` or `agents`.
TEST(InvitationRecord, PlainGroupLeavesOutUnsetFlagsAndContact) {
  EXPECT_EQ(serialize_invitation(sample()),
            R"({"group":{"id":"g1","name":"Дом","key":"S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2U=",)"
            R"("clipboard":true,"agents":false,"created_at":1700000000000,"members":[{"id":"m1","name":"Ноутбук",)"
            R"("platform":"linux","addrs":["10.0.0.2:47845"]}]},"inviter":{"id":"i1","name":"ПК","platform":"linux",)"
            R"("addrs":["192.168.1.20:47845"],"dh":")" +
                std::string(64, 'b') + R"("}})");
}

TEST(InvitationRecord, SetFlagsAndContactAreWrittenAndReadBack) {
  Invitation inv = sample();
  inv.group.direct = true;
  inv.group.hidden = true;
  inv.group.assistant = true;
  inv.group.contact = app::storage::ContactLink{"me", "them", "dh", {{"a", "A", "linux"}}, {}};
  const std::string text = serialize_invitation(inv);
  // This search only proves that each key is written, wherever it stands. The contents of the
  // contact link are covered by the round trip below, which compares the complete record.
  for (const char* key : {"\"direct\":true", "\"hidden\":true", "\"assistant\":true", "\"contact\":{"}) {
    EXPECT_NE(text.find(key), std::string::npos) << key;
  }
  auto back = deserialize_invitation(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, inv);
}

// Reading is looser than writing: the two parts may come in either order or as a two-element
// array, an unknown key is skipped, and white space after the record is allowed. A repeated or
// missing part, other text after the record and empty input are errors.
TEST(InvitationRecord, ReadingForms) {
  const std::string group = R"({"id":"g1","name":"Дом","key":"k"})";
  const std::string inviter = R"({"id":"i1","name":"ПК"})";
  // The short texts name no flags, members or creation time, so equality with this record also
  // shows that such fields keep their default values when absent.
  Invitation expected;
  expected.group.id = "g1";
  expected.group.name = "Дом";
  expected.group.key = "k";
  expected.inviter.id = "i1";
  expected.inviter.name = "ПК";

  struct Case {
    std::string text;
    std::string error;  // empty: reads as `expected`
  };
  const Case cases[] = {
      {R"({"group":)" + group + R"(,"inviter":)" + inviter + "}", ""},
      {R"({"inviter":)" + inviter + R"(,"group":)" + group + "}", ""},
      {"[" + group + "," + inviter + "]", ""},
      {R"({"x":1,"group":)" + group + R"(,"inviter":)" + inviter + "} \n", ""},
      {R"({"group":)" + group + R"(,"group":)" + group + R"(,"inviter":)" + inviter + "}", "duplicate field `group`"},
      {R"({"group":)" + group + "}", "missing field `inviter`"},
      {R"({"group":)" + group + R"(,"inviter":)" + inviter + "} x", "trailing characters at line 1 column"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = deserialize_invitation(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, expected);
    } else {
      ASSERT_FALSE(r);
      // `rfind` with position 0 matches only at the start, so this is a prefix test. The
      // trailing-characters case needs it, because its expected text stops before the column
      // number.
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    }
  }
}

// Only `kFailed` carries a detail text; the other kinds are told apart by the kind alone.
LanJoinOutcome fail(std::string label, LanJoinFailure::Kind kind) {
  return LanJoinOutcome{std::move(label), LanJoinFailure{kind, kind == LanJoinFailure::Kind::kFailed ? "timeout" : ""}};
}

// The group id is the one part of the invitation that is filled in, which is enough to tell which
// of several successes was chosen.
LanJoinOutcome ok(std::string label, std::string group) {
  LanJoinSuccess s;
  s.invitation.group.id = std::move(group);
  s.addr = SocketAddr{asio::ip::make_address("127.0.0.1"), 1, 0};
  return LanJoinOutcome{std::move(label), std::move(s)};
}

// The order of precedence is success, wrong code, unreachable devices, then no inviter. It does
// not depend on which attempt comes first: a wrong code at A still loses to a success at B.
TEST(JoinAnswer, PrecedenceAfterEveryAttempt) {
  using K = LanJoinFailure::Kind;
  // X stands between A and B in that case but answered as not the inviter, so it is not named
  // here.
  const std::string unreachable_ab = "Вижу в сети «A», «B», но не могу к нему подключиться.";
  const std::string unreachable_a = "Вижу в сети «Ноутбук», но не могу к нему подключиться.";
  struct Case {
    const char* why;
    // An empty entry is an attempt that ended without an outcome. It must neither stop the tally
    // nor count as a failure to report.
    std::vector<std::optional<LanJoinOutcome>> outcomes;
    std::string success_group;  // empty: no success
    std::string answer_prefix;
  };
  const Case cases[] = {
      {"nothing to try", {}, "", std::string(kJoinNoInviter)},
      {"only refusals and time-outs", {fail("A", K::kNotInviter), fail("B", K::kFailed)}, "",
       std::string(kJoinNoInviter)},
      {"one unreachable", {fail("Ноутбук", K::kUnreachable)}, "", unreachable_a},
      {"two unreachable, in candidate order", {fail("A", K::kUnreachable), fail("X", K::kNotInviter),
                                               fail("B", K::kUnreachable)}, "", unreachable_ab},
      {"wrong code beats unreachable", {fail("A", K::kUnreachable), fail("B", K::kWrongCode)}, "",
       std::string(kJoinWrongCode)},
      {"a success beats a wrong code", {fail("A", K::kWrongCode), ok("B", "g2")}, "g2", ""},
      {"the first success wins", {ok("A", "g1"), std::nullopt, ok("B", "g2")}, "g1", ""},
      {"an abnormal end is ignored", {std::nullopt}, "", std::string(kJoinNoInviter)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    JoinTally tally = tally_lan_outcomes(c.outcomes);
    if (!c.success_group.empty()) {
      ASSERT_TRUE(tally.success);
      EXPECT_EQ(tally.success->invitation.group.id, c.success_group);
      // The failure wording applies only when no attempt succeeded, so a success case ends here.
      continue;
    }
    EXPECT_FALSE(tally.success);
    EXPECT_EQ(join_failure_text(tally).rfind(c.answer_prefix, 0), 0u) << join_failure_text(tally);
  }
}

}  // namespace
}  // namespace qf::app::invitations
