/*
 * Pins the ids, room names and safety numbers that two parties compute separately, so that a
 * change in hashing or ordering shows up as a failure. Fixed outputs catch a change of the result,
 * while the later tests rebuild the same texts from SHA-256 and the label constants to show how
 * they are made. The functions are called with plain strings and the tests share no state, so they
 * can run in any order.
 */
#include "core/crypto/derived_ids.h"

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "core/crypto/sha256.h"
#include "core/labels/labels.h"

namespace {

using namespace qf::crypto;

// Frozen outputs computed with an independent script (Python hashlib).
TEST(DerivedIds, FrozenVectors) {
  EXPECT_EQ(dm_id("device-a", "device-b"), "dm-730c47925053779617c17a0eee26d81d");
  EXPECT_EQ(contact_id("alice", "bob"), "ct-4dde656f11bd527ff4fcd2cd136ae41b");
  EXPECT_EQ(pair_room_id("000000"),
            "92d8af783a1a62cdd6fca6cc09a72d12734b27f8da3e6fd2509e8b4c6b3b80c7");
  EXPECT_EQ(nick_link_room("000000"),
            "8d19c88bb4d2d39362237df75c11ae14e5ef439c920800df1891892b24ed9f72");
  // A group whose remainder is 42 keeps its two leading zeros, and so does 4.
  EXPECT_EQ(safety_number(std::string(60, '0') + "17ff", std::string(56, '0') + "02e64912"),
            "0042 8635 4755 2606 4524 8341");
  EXPECT_EQ(safety_number(std::string(62, '0') + "55", std::string(64, 'f')),
            "5410 0004 1318 0808 1624 8876");
}

// Two-party texts put their inputs in unsigned bytewise order, so both
// parties compute the same text.
TEST(DerivedIds, TwoPartyTextsUseBytewiseOrder) {
  struct Case {
    std::string lower;
    std::string upper;
    const char* why;
  };
  const Case cases[] = {
      {"ab", "abc", "a prefix comes first"},
      {"B-device", "a-device", "upper-case B (0x42) before lower-case a (0x61)"},
      {"z", "\xc3\xa9", "bytes from 0x80 sort after ASCII (unsigned compare)"},
      {"\x7f", "\x80", "0x7f before 0x80"},
      {"", "x", "an empty text first"},
      {"same", "same", "equal texts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string joined = c.lower + "|" + c.upper;
    // Passing the larger text first makes the function do the swap itself; the hash is then
    // rebuilt from the sorted pair. For "ab" and "abc" the hashed text is the label followed by
    // "ab|abc".
    const std::string dm = dm_id(c.upper, c.lower);
    EXPECT_EQ(dm, dm_id(c.lower, c.upper));
    EXPECT_EQ(dm, "dm-" + sha256_hex(std::string(qf::labels::kDmId) + joined).substr(0, 32));
    const std::string ct = contact_id(c.upper, c.lower);
    EXPECT_EQ(ct, contact_id(c.lower, c.upper));
    EXPECT_EQ(ct, "ct-" + sha256_hex(std::string(qf::labels::kContactId) + joined).substr(0, 32));
    // Both ids hash the same joined text, so cutting the three-character prefixes shows that the
    // label alone separates the two.
    EXPECT_NE(dm.substr(3), ct.substr(3));
    EXPECT_EQ(safety_number(c.upper, c.lower), safety_number(c.lower, c.upper));
  }
}

TEST(DerivedIds, OutputForms) {
  const std::regex safety(R"(\d{4} \d{4} \d{4} \d{4} \d{4} \d{4})");
  const std::regex hex32("(dm|ct)-[0-9a-f]{32}");
  for (int i = 0; i < 50; ++i) {
    const std::string a = "key-" + std::to_string(i);
    const std::string b = "other-" + std::to_string(i * 31);
    const std::string sn = safety_number(a, b);
    // Six groups of four digits and five spaces make 29 characters.
    EXPECT_EQ(sn.size(), 29u);
    EXPECT_TRUE(std::regex_match(sn, safety)) << sn;
    EXPECT_TRUE(std::regex_match(dm_id(a, b), hex32));
    EXPECT_TRUE(std::regex_match(contact_id(a, b), hex32));
  }
  const std::string room = pair_room_id("123456");
  EXPECT_EQ(room, sha256_hex(std::string(qf::labels::kPairRoom) + "123456"));
  // The device-link room of the same digits is a different room.
  EXPECT_NE(nick_link_room("123456"), room);
  // The link room is the pair room of label plus digits, so its hashed text carries both labels
  // ahead of the digits.
  EXPECT_EQ(nick_link_room("123456"), pair_room_id(std::string(qf::labels::kNickLinkRoom) + "123456"));
  EXPECT_EQ(link_uri("0f3c-dev", "123456"), "quillfern:link/0f3c-dev/123456");
}

}  // namespace
