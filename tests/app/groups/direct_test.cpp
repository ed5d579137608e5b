// Direct groups: both devices derive the same group on their own.
#include <gtest/gtest.h>

#include "app/groups/groups.h"
#include "core/crypto/derived_ids.h"
#include "core/crypto/encoding.h"
#include "core/crypto/kdf.h"
#include "support/test_device.h"

namespace qf::test {
namespace {

using app::groups::derive_direct_group;
using app::groups::open_direct_group;

// The halves are kept in the encodings the config stores: base64 for dh_secret, hex for a member's
// public key.
struct Keys {
  std::string secret_b64;
  std::string public_hex;
};

Keys new_keys() {
  auto pair = crypto::generate_dh_keypair();
  return {crypto::base64_encode(pair.secret), crypto::hex_encode(pair.public_key)};
}

// With `direct` set, the record lists its members just the same but must not count as proof that
// two devices share a group; the "dm-other" row of the refusals relies on that.
app::storage::Group ordinary(std::string id, std::vector<app::storage::Member> members, bool direct = false) {
  app::storage::Group g;
  g.id = std::move(id);
  g.name = "group";
  g.key = crypto::base64_encode(crypto::Bytes(32, 9));
  g.members = std::move(members);
  g.direct = direct;
  return g;
}

// Each config holds its own secret and the other side's public half, and neither holds a direct
// group. Nothing passes between them, so an equal id and key can come only from the derivation.
TEST(DirectGroup, BothSidesDeriveTheSameIdAndKey) {
  const Keys a = new_keys(), b = new_keys();
  app::storage::Config on_a, on_b;
  on_a.dh_secret = a.secret_b64;
  on_b.dh_secret = b.secret_b64;
  on_a.groups = {ordinary("g", {{"dev-b", "Bee", "linux", {"10.0.0.2:47845"}, b.public_hex}})};
  on_b.groups = {ordinary("g", {{"dev-a", "Ay", "linux", {}, a.public_hex}})};

  // The two calls swap the ids and use different stamps, 5 and 6: neither the order of the ids nor
  // the time of creation may enter the id or the key.
  auto ga = derive_direct_group(on_a, "dev-a", "dev-b", 5);
  auto gb = derive_direct_group(on_b, "dev-b", "dev-a", 6);
  ASSERT_TRUE(ga.has_value()) << ga.error();
  ASSERT_TRUE(gb.has_value()) << gb.error();
  EXPECT_EQ(ga->id, crypto::dm_id("dev-a", "dev-b"));
  EXPECT_EQ(ga->id, gb->id);
  EXPECT_EQ(ga->key, gb->key);
  // Base64 writes 4 characters for every 3 bytes begun, so a key of 32 bytes takes 4 * 11 = 44.
  EXPECT_EQ(ga->key.size(), 44u);
  EXPECT_TRUE(app::groups::decode_group_key(ga->key).has_value());
  // The group names and lists the other device only, with what we knew of it.
  EXPECT_EQ(ga->name, "Bee");
  ASSERT_EQ(ga->members.size(), 1u);
  // The whole record is compared, so the address and the public key must be carried over from the
  // shared group too.
  EXPECT_EQ(ga->members[0], on_a.groups[0].members[0]);
  EXPECT_TRUE(ga->direct);
  EXPECT_FALSE(ga->clipboard);
  EXPECT_FALSE(ga->agents);
  EXPECT_FALSE(ga->hidden);
  EXPECT_FALSE(ga->contact.has_value());
  EXPECT_EQ(ga->created_at, 5u);
}

TEST(DirectGroup, RefusalsTable) {
  const Keys mine = new_keys(), theirs = new_keys();
  struct Case {
    const char* why;
    std::vector<app::storage::Group> groups;
    std::string secret;
    std::string expected;
  };
  // Each row spoils one precondition and leaves the others good, so the text tells which check
  // refused. A key of 62 hex digits is 31 bytes, one short, and is answered like a missing key. A
  // secret of the wrong length is likewise answered like a missing one.
  const Case cases[] = {
      {"not in any group", {ordinary("g", {{"dev-x", "X", "linux", {}, theirs.public_hex}})}, mine.secret_b64,
       "это устройство не состоит в ваших группах"},
      {"known only from another direct group",
       {ordinary("dm-other", {{"dev-b", "Bee", "linux", {}, theirs.public_hex}}, true)}, mine.secret_b64,
       "это устройство не состоит в ваших группах"},
      {"member without a key", {ordinary("g", {{"dev-b", "Bee", "linux", {}, ""}})}, mine.secret_b64,
       "На «Bee» старая версия Quillfern — обновите её, чтобы писать лично."},
      {"member key of 31 bytes", {ordinary("g", {{"dev-b", "Bee", "linux", {}, std::string(62, 'a')}})},
       mine.secret_b64, "На «Bee» старая версия Quillfern — обновите её, чтобы писать лично."},
      {"our secret missing", {ordinary("g", {{"dev-b", "Bee", "linux", {}, theirs.public_hex}})}, "",
       "нет ключа этого устройства"},
      {"our secret not 32 bytes", {ordinary("g", {{"dev-b", "Bee", "linux", {}, theirs.public_hex}})},
       crypto::base64_encode(crypto::Bytes(16, 3)), "нет ключа этого устройства"},
      {"low-order peer key gives an all-zero secret",
       {ordinary("g", {{"dev-b", "Bee", "linux", {}, std::string(64, '0')}})}, mine.secret_b64, "bad key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    app::storage::Config config;
    config.dh_secret = c.secret;
    config.groups = c.groups;
    auto g = derive_direct_group(config, "dev-a", "dev-b", 1);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error(), c.expected);
  }
}

// One device can be listed in several groups, with its key in only some of them. Both orders are
// tried because a search that stops at the first match passes with the keyed record in g1, but
// fails with "Old name" there.
TEST(DirectGroup, TheRecordWithAKeyWinsWhicheverGroupComesFirst) {
  const Keys mine = new_keys(), theirs = new_keys();
  const app::storage::Member without{"dev-b", "Old name", "linux", {}, ""};
  const app::storage::Member with{"dev-b", "Bee", "linux", {}, theirs.public_hex};
  for (bool keyed_first : {true, false}) {
    SCOPED_TRACE(keyed_first ? "keyed record first" : "keyed record second");
    app::storage::Config config;
    config.dh_secret = mine.secret_b64;
    config.groups = {ordinary("g1", {keyed_first ? with : without}), ordinary("g2", {keyed_first ? without : with})};
    auto g = derive_direct_group(config, "dev-a", "dev-b", 1);
    ASSERT_TRUE(g.has_value()) << g.error();
    // The keyed record is taken whole: its name "Bee" comes along, and nothing is mixed in from
    // the other record.
    EXPECT_EQ(g->members[0], with);
  }
}

class OpenDirect : public ::testing::Test {
 protected:
  TestRuntime rt;
  TestDevice a{rt, "dev-a", "Ay"};
  TestDevice b{rt, "dev-b", "Bee"};
  // The shared group is what entitles the pair to a direct one, and it gives each config one group
  // to start with.
  void SetUp() override { make_shared_group("g", "Home", {&a, &b}); }
};

TEST_F(OpenDirect, SecondOpenReturnsTheSameGroupAndCreatesNothing) {
  auto first = open_direct_group(a.handle(), "dev-b", true);
  ASSERT_TRUE(first.has_value()) << first.error();
  // Creation announces itself once. The count still being 1 after the second open shows that
  // finding an existing group announces nothing.
  EXPECT_EQ(a.shell.count("state-changed"), 1u);
  auto second = open_direct_group(a.handle(), "dev-b", true);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  // "Home" and the direct group; a second open that created again would make three.
  EXPECT_EQ(a.state->config.lock()->groups.size(), 2u);
  EXPECT_EQ(a.shell.count("state-changed"), 1u);
  // Saved to disk.
  auto saved = app::storage::deserialize_config(read_file(a.folder.path() / "config.json"));
  ASSERT_TRUE(saved.has_value());
  // A new direct group is appended, so back() is the one just created; the later tests reach it
  // the same way.
  EXPECT_EQ(saved->groups.back(), *first);

  // B has received nothing from A, so it derives the group from its own config.
  auto other_side = open_direct_group(b.handle(), "dev-a", true);
  ASSERT_TRUE(other_side.has_value());
  EXPECT_EQ(other_side->id, first->id);
  EXPECT_EQ(other_side->key, first->key);
}

TEST_F(OpenDirect, UnhideShowsAHiddenGroupAgainOnlyWhenAsked) {
  auto g = open_direct_group(a.handle(), "dev-b", true);
  ASSERT_TRUE(g.has_value());
  // The flag is set straight in the config, and the events of the creation are then cleared, so
  // the counts below start from zero.
  a.state->config.lock()->groups.back().hidden = true;
  a.shell.clear();

  auto kept = open_direct_group(a.handle(), "dev-b", false);
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->hidden);
  EXPECT_EQ(a.shell.count("state-changed"), 0u);

  auto shown = open_direct_group(a.handle(), "dev-b", true);
  ASSERT_TRUE(shown.has_value());
  EXPECT_FALSE(shown->hidden);
  // The stored group is checked besides the returned one, since changing only the returned copy
  // would leave the group hidden.
  EXPECT_FALSE(a.state->config.lock()->groups.back().hidden);
  EXPECT_EQ(a.shell.count("state-changed"), 1u);
}

TEST_F(OpenDirect, FailureChangesNothing) {
  // Membership stays intact, so the derivation gets as far as the missing secret before it fails.
  a.state->config.lock()->dh_secret.clear();
  auto before = a.state->config.snapshot();
  auto g = open_direct_group(a.handle(), "dev-b", true);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error(), "нет ключа этого устройства");
  // Comparing whole snapshots catches a half-made group as well as any other change to the config.
  EXPECT_EQ(a.state->config.snapshot(), before);
  EXPECT_EQ(a.shell.count("state-changed"), 0u);
}

}  // namespace
}  // namespace qf::test
