/*
 * Checks the proof of work that claiming a nick requires, from the hashed bytes up to complete
 * solutions. The preimage is a text part naming the label, nick, key and hour, followed by an
 * eight-byte counter; its SHA-256 must begin with at least as many zero bits as the nick's length
 * demands. The tests take these steps one at a time, so a failing golden vector can be traced to
 * the layout, the bit count or the difficulty.
 */
#include "core/account/nick_pow.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "core/crypto/encoding.h"
#include "core/crypto/sha256.h"
#include "core/labels/labels.h"

namespace qf::account {
namespace {

constexpr std::string_view kNickPowKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(NickPow, PreimageIsTextPartThenLittleEndianCounter) {
  // The text ends with a separator before the raw counter bytes, so the hour's digits cannot run
  // into them.
  const std::string text = std::string(qf::labels::kNickPow) + "|wren|" + std::string(kNickPowKey) + "|472000|";
  EXPECT_EQ(nick_pow_text("wren", kNickPowKey, 472000), text);
  // The hour has no leading zeros and no sign, also at the epoch.
  EXPECT_EQ(nick_pow_text("ab", "k", 0), std::string(qf::labels::kNickPow) + "|ab|k|0|");

  struct Case {
    std::uint64_t counter;
    std::string tail_hex;
    const char* why;
  };
  // The middle row has eight different bytes, so any wrong byte order shows; the last one fails if
  // the counter is cut short or treated as signed.
  const Case cases[] = {
      {1, "0100000000000000", "counter 1 is one low byte first"},
      {0x0102030405060708u, "0807060504030201", "least significant byte first"},
      {UINT64_MAX, "ffffffffffffffff", "the whole unsigned range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto image = nick_pow_preimage("wren", kNickPowKey, 472000, c.counter);
    ASSERT_EQ(image.size(), text.size() + 8);
    EXPECT_EQ(std::string(image.begin(), image.begin() + static_cast<long>(text.size())), text);
    EXPECT_EQ(qf::crypto::hex_encode(qf::crypto::ByteView(image).subspan(text.size())), c.tail_hex);
  }
}

TEST(NickPow, LeadingZeroBitsCountFromTheTopOfByteZero) {
  struct Case {
    std::string digest_hex;
    unsigned bits;
    const char* why;
  };
  const std::string rest(60, 'f');
  // Counting stops at the first set bit. In the golden head three zero bytes give 24, and 0x1e is
  // 00011110 with three more zeros, making 27.
  const Case cases[] = {
      {"8000" + rest, 0, "top bit set"},
      {"0100" + rest, 7, "lowest bit of byte 0"},
      {"0080" + rest, 8, "byte 0 zero, top bit of byte 1"},
      {"0001" + rest, 15, "bits of byte 1 continue the count"},
      {"000000" + std::string("1e") + std::string(56, 'f'), 27, "a golden digest's head"},
      {std::string(64, '0'), 256, "all zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(leading_zero_bits(*qf::crypto::hex_decode_key(c.digest_hex)), c.bits);
  }
}

TEST(NickPow, ShortNicksNeedMoreBits) {
  struct Case {
    std::string nick;
    unsigned bits;
  };
  // The step lies between four and five characters: 26 bits up to four, 23 from five on. Three
  // bits fewer means about an eighth of the expected work.
  const Case cases[] = {{"abc", 26}, {"abcd", 26}, {"abcde", 23}, {std::string(24, 'a'), 23}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nick);
    EXPECT_EQ(nick_pow_difficulty(c.nick), c.bits);
  }
  // Hours are whole hours of milliseconds, rounded down: one millisecond short of 3,600,000 is
  // still hour 0, and 1,699,999,200,000 / 3,600,000 is exactly 472,222.
  EXPECT_EQ(pow_hour(3'599'999), 0u);
  EXPECT_EQ(pow_hour(1'699'999'200'000), 472'222u);
}

// Found once by an exhaustive search at production difficulty (the smallest
// solving counters); a change to the label, the layout or the counter's byte
// order moves every solution.
TEST(NickPow, GoldenVectorsAtProductionDifficulty) {
  struct Case {
    std::string nick;
    std::uint64_t hour;
    std::uint64_t counter;
    std::string digest_hex;
  };
  // Solutions may exceed the target: "wren" needs 26 bits and its digest has 27, while "wrens"
  // needs 23 and 0x5e after three zero bytes gives 25.
  const Case cases[] = {
      {"wren", 472000, 14976009, "0000001e5945dc7a5ba47678a6e12ae11125134cac79f74248632a86d66d1025"},
      {"wrens", 472000, 22081211, "0000005ea90a6a9ed92c6509444a52d136e84f72906e01c04bfb18ef26c66463"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nick);
    EXPECT_EQ(qf::crypto::sha256_hex(nick_pow_preimage(c.nick, kNickPowKey, c.hour, c.counter)), c.digest_hex);
    EXPECT_TRUE(nick_pow_solves(c.nick, kNickPowKey, c.hour, c.counter, nick_pow_difficulty(c.nick)));
    // The same counter for another hour or key is no proof.
    EXPECT_FALSE(nick_pow_solves(c.nick, kNickPowKey, c.hour + 1, c.counter, nick_pow_difficulty(c.nick)));
    // The key is part of the hashed text, so work done for one key cannot be reused to claim the
    // nick with another.
    EXPECT_FALSE(nick_pow_solves(c.nick, std::string(64, '0'), c.hour, c.counter, nick_pow_difficulty(c.nick)));
  }
}

}  // namespace
}  // namespace qf::account
