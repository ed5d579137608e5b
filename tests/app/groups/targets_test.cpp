// Who a message goes to, and at which addresses.
#include <gtest/gtest.h>

#include "app/groups/groups.h"
#include "core/crypto/aead.h"
#include "core/crypto/encoding.h"
#include "support/test_device.h"

namespace qf::test {
namespace {

using app::groups::collect_send_targets;
using app::groups::group_send_targets;
using app::groups::SendTarget;

// Checks how stored groups become send targets and how a frame is sealed for one of them. The
// target tests put groups straight into the device's config, since the collecting functions read
// it there together with the peer table, and compare device, group, key and addresses. The two
// keys are filled with different bytes, so a target's key tells which group it came from. The
// sealing tests need no device and open the result with the same key and associated data.
const std::string kKeyA = crypto::base64_encode(crypto::Bytes(32, 1));
const std::string kKeyB = crypto::base64_encode(crypto::Bytes(32, 2));

app::storage::Member member(std::string id, std::vector<std::string> addrs = {}) {
  return app::storage::Member{id, "name-" + id, "linux", std::move(addrs), ""};
}

app::storage::Group group(std::string id, std::string key, bool clipboard, std::vector<app::storage::Member> members) {
  app::storage::Group g;
  g.id = std::move(id);
  g.name = "group " + g.id;
  g.key = std::move(key);
  g.clipboard = clipboard;
  g.members = std::move(members);
  return g;
}

// Keeps the order of the targets, so the comparisons also check that groups and members are walked
// in their stored order.
std::vector<std::pair<std::string, std::string>> device_and_group(const std::vector<SendTarget>& targets) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& t : targets) out.emplace_back(t.device_id, t.group_id);
  return out;
}

class Targets : public ::testing::Test {
 protected:
  TestRuntime rt;
  TestDevice me{rt, "me", "Me"};

  // Replaces the whole list, so a row of a table does not inherit the groups of the row before.
  void set_groups(std::vector<app::storage::Group> groups) { me.state->config.lock()->groups = std::move(groups); }
};

TEST_F(Targets, EachDeviceOnceThroughTheFirstFittingGroup) {
  // "b" is in both groups; only the second shares the clipboard.
  set_groups({group("g1", kKeyA, false, {member("me"), member("a"), member("b")}),
              group("g2", kKeyB, true, {member("b"), member("c"), member("me")})});

  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(device_and_group(collect_send_targets(*me.state, false)),
            (Pairs{{"a", "g1"}, {"b", "g1"}, {"c", "g2"}}));
  // With the clipboard required, g1 drops out before devices are matched to groups, so "b" is
  // reached through g2 instead of being lost with g1. "a" is only in g1 and gets nothing.
  auto sharing = collect_send_targets(*me.state, true);
  EXPECT_EQ(device_and_group(sharing), (Pairs{{"b", "g2"}, {"c", "g2"}}));
  // The sharing group's key seals to "b", not the first group's.
  EXPECT_EQ(sharing[0].key, crypto::Key32{[] {
              crypto::Key32 k;
              k.fill(2);
              return k;
            }()});
}

TEST_F(Targets, GroupsWithAnUnusableKeySkipped) {
  const std::string canonical = kKeyA;
  std::string non_canonical = canonical;
  // 32 bytes encode to 43 characters and one "=", and character 42 carries only 4 bits of data.
  // For bytes of 1 it is "E" (000100); "F" (000101) sets an unused bit and still stands for the
  // same bytes.
  non_canonical[42] = 'F';  // unused low bits set: decodes leniently, refused strictly
  struct Case {
    const char* why;
    std::string key;
    bool usable;
  };
  // The 64 hex digits are also valid base64 characters, but they decode to 48 bytes, so the length
  // rules them out.
  const Case cases[] = {
      {"32 bytes, canonical", canonical, true},
      {"31 bytes", crypto::base64_encode(crypto::Bytes(31, 1)), false},
      {"33 bytes", crypto::base64_encode(crypto::Bytes(33, 1)), false},
      {"non-canonical padding bits", non_canonical, false},
      {"hex instead of base64", std::string(64, 'a'), false},
      {"without padding", canonical.substr(0, 43), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The group under test comes first and has a member of its own, so the table shows that a bad
    // key skips that group and not those after it.
    set_groups({group("bad", c.key, true, {member("a")}), group("good", kKeyB, true, {member("b")})});
    std::vector<std::string> reached;
    for (const auto& t : collect_send_targets(*me.state, false)) reached.push_back(t.device_id);
    const std::vector<std::string> expected = c.usable ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{"b"};
    EXPECT_EQ(reached, expected);
    EXPECT_EQ(group_send_targets(*me.state, "bad").empty(), !c.usable);
  }
}

// A member is tried only where it proved itself (the addresses its groups
// saved, this group's first, in their order): what the peer table adds (a
// hello under its id, which anyone can send) is tried only for a member
// that proved itself nowhere yet.
TEST_F(Targets, WhereTheMemberProvedItselfThePeerTableOnlyBeforeThat) {
  auto known = *app::parse_socket_addr("10.0.0.1:47845");
  auto stored = *app::parse_socket_addr("[fe80::1]:5000");
  auto elsewhere = *app::parse_socket_addr("10.0.0.2:47845");
  auto hello = *app::parse_socket_addr("192.168.1.9:1");
  struct Case {
    const char* why;
    std::vector<std::string> in_g;
    std::vector<std::string> in_other;  // the member's record in a group listed after "g"
    std::vector<app::SocketAddr> expected;
  };
  const Case cases[] = {
      {"this group's, in order, each once", {"10.0.0.1:47845", "not an address", "[fe80::1]:5000", "10.0.0.1:47845"},
       {}, {known, stored}},
      {"then another group's", {"10.0.0.1:47845"}, {"10.0.0.2:47845", "10.0.0.1:47845"}, {known, elsewhere}},
      {"proved elsewhere only", {}, {"10.0.0.2:47845"}, {elsewhere}},
      {"proved nowhere: the peer table's", {}, {}, {hello, known}},
  };
  {
    app::Peer peer;
    peer.id = "a";
    peer.addrs = {hello, known};
    me.state->peers.lock()->emplace("a", peer);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    set_groups({group("g", kKeyA, true, {member("a", c.in_g)}), group("h", kKeyB, true, {member("a", c.in_other)})});
    auto all = collect_send_targets(*me.state, false);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].group_id, "g");
    EXPECT_EQ(all[0].addrs, c.expected);
    auto one = group_send_targets(*me.state, "g");
    ASSERT_EQ(one.size(), 1u);
    // Asking for "g" alone must give the same target, so the addresses saved in "h" count here
    // too.
    EXPECT_EQ(one[0], all[0]);
    EXPECT_EQ(one[0].name, "name-a");
  }
}

TEST_F(Targets, UnknownGroupAndOnlyOurselvesGiveNothing) {
  set_groups({group("g", kKeyA, true, {member("me")})});
  EXPECT_TRUE(collect_send_targets(*me.state, false).empty());
  EXPECT_TRUE(group_send_targets(*me.state, "g").empty());
  EXPECT_TRUE(group_send_targets(*me.state, "other").empty());
}

TEST(SealGroupMessage, OpensOnlyUnderTheSameGroupSenderAndKey) {
  crypto::Key32 key;
  key.fill(7);
  proto::Frame inner{msg::Leave{"dev-a"}, {}};
  auto sealed = app::groups::seal_group_message("g1", key, "dev-a", inner);
  ASSERT_TRUE(sealed.has_value());
  // Group and sender stand in clear on the envelope, and the receiver needs both to rebuild the
  // associated data. They are bound to the payload, so changing either makes opening fail.
  EXPECT_EQ(sealed->message, msg::Message(msg::Sealed{"g1", "dev-a"}));

  auto plain = crypto::aead_open(key, crypto::sealed_aad("g1", "dev-a"), sealed->payload);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*proto::decode_frame(*plain), inner);
  // Moving the envelope to another group or sender breaks it.
  EXPECT_FALSE(crypto::aead_open(key, crypto::sealed_aad("g2", "dev-a"), sealed->payload).has_value());
  EXPECT_FALSE(crypto::aead_open(key, crypto::sealed_aad("g1", "dev-b"), sealed->payload).has_value());
  // Each sealing draws a fresh nonce.
  EXPECT_NE(app::groups::seal_group_message("g1", key, "dev-a", inner)->payload, sealed->payload);
}

TEST(SealGroupMessage, FrameErrorOfAnOversizedInnerFrame) {
  crypto::Key32 key{};
  // The inner frame is encoded before it can be sealed, so its size error comes back unchanged as
  // the result of the sealing.
  proto::Frame inner{msg::Leave{std::string(proto::kMaxJsonBytes + 1, 'x')}, {}};
  auto sealed = app::groups::seal_group_message("g1", key, "dev-a", inner);
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error(), "frame too large");
}

}  // namespace
}  // namespace qf::test
