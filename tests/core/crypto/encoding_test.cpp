/*
 * Checks the text forms of binary data, hex and base64 in both directions, and random version 4
 * UUIDs. Encoders must give one exact spelling, and decoders must refuse what breaks their strict
 * rules instead of skipping or repairing it. Base64 has two decoders, one that returns only a
 * failure and one that also words it, and the table of worded faults is run through both so that
 * they can't drift apart.
 */
#include "core/crypto/encoding.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

using qf::crypto::Bytes;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Hex, EncodesLowercaseAndDecodesEitherCaseStrictly) {
  const Bytes all = [] {
    Bytes b(256);
    for (int i = 0; i < 256; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
  }();
  const std::string hex = qf::crypto::hex_encode(all);
  ASSERT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  // The last eight digits stand for the last four bytes, 252 to 255.
  EXPECT_EQ(hex.substr(504), "fcfdfeff");
  // The decoder takes both cases, so the round trip alone would not notice upper-case output.
  EXPECT_EQ(hex.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_EQ(qf::crypto::hex_decode(hex), all);

  struct Case {
    const char* text;
    std::optional<Bytes> expected;
  };
  const Case cases[] = {
      {"", Bytes{}},
      {"00ff", Bytes{0x00, 0xff}},
      {"ABcd", Bytes{0xab, 0xcd}},
      {"abc", std::nullopt},    // odd length
      {"0g", std::nullopt},     // not a hex digit
      {"0 ", std::nullopt},     // white space is not skipped
      {" 00", std::nullopt},
      {"0x00", std::nullopt},   // no prefix
      {"+0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(qf::crypto::hex_decode(c.text), c.expected);
  }
}

TEST(Hex, FixedSizeDecodeNeedsExactLength) {
  const std::string key(64, 'A');
  ASSERT_TRUE(qf::crypto::hex_decode_key(key).has_value());
  // Index 31 is the last byte, so the whole key was filled: each "AA" pair gives 0xaa.
  EXPECT_EQ((*qf::crypto::hex_decode_key(key))[31], 0xaa);
  EXPECT_FALSE(qf::crypto::hex_decode_key(std::string(62, 'a')));
  EXPECT_FALSE(qf::crypto::hex_decode_key(std::string(63, 'a')));
  EXPECT_FALSE(qf::crypto::hex_decode_key(std::string(66, 'a')));
  // The length is right here, so only the digit check can refuse it.
  EXPECT_FALSE(qf::crypto::hex_decode_key(std::string(63, 'a') + "z"));
}

TEST(Base64, RoundTripsAndRejectsEveryNonCanonicalText) {
  // RFC 4648 section 10 vectors.
  const std::pair<const char*, const char*> rfc[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : rfc) {
    SCOPED_TRACE(text);
    EXPECT_EQ(qf::crypto::base64_encode(bytes_of(plain)), text);
    EXPECT_EQ(qf::crypto::base64_decode(text), bytes_of(plain));
  }
  // The 24 bits split into the values 62, 63, 62, 63, which reach the two symbols where the
  // alphabets differ.
  const Bytes high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(qf::crypto::base64_encode(high), "+/+/");  // standard alphabet, not URL-safe

  // Strict refusal leaves each byte string one accepted text. In "Zh==" the symbol h is 33, binary
  // 100001, and its low four bits fall outside the single decoded byte, so they must be zero, as
  // they are in "Zg==".
  const char* rejected[] = {
      "Zg",         // padding missing
      "Zg=",        // padding short
      "Zg===",      // padding long
      "Zh==",       // leftover bits not zero
      "Zm9=",       // leftover bits not zero
      "Zm8=Zm8=",   // padding in the middle
      "Zm9v\n",     // trailing line feed
      " Zm9v",      // leading space
      "Zm 9v",      // inner space
      "-_-_",       // URL-safe alphabet
      "Zm9v====",   // extra padding group
      "====",
      "Z===",
  };
  for (const char* text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(qf::crypto::base64_decode(text).has_value());
  }
}

TEST(Base64, ExplainsTheFirstFaultInTheDecodersWords) {
  struct Case {
    std::string text;
    const char* error;
    const char* why;
  };
  // Offsets count from zero and symbols are given as decimal byte values. The order of checks
  // matters: a lone byte after whole groups is named first if it is neither a symbol nor padding,
  // which is why "!m9v\n" reports offset 4 and not 0. A lone "=" gets no such priority, so "Zg==="
  // reports offset 2.
  const Case cases[] = {
      {"Zg", "Invalid padding", "padding missing"},
      {"Zg=", "Invalid padding", "padding short"},
      {"Zm9", "Invalid padding", "three characters unpadded"},
      {"Zg===", "Invalid symbol 61, offset 2.", "padding long: the first group holds padding"},
      {"Zh==", "Invalid last symbol 104, offset 1.", "leftover bits of a one-byte tail"},
      {"Zm9=", "Invalid last symbol 57, offset 2.", "leftover bits of a two-byte tail"},
      {"Zm8=Zm8=", "Invalid symbol 61, offset 3.", "padding in a middle group"},
      {"Zm9v\n", "Invalid symbol 10, offset 4.", "a trailing line feed is named, not the length"},
      {"!m9v\n", "Invalid symbol 10, offset 4.", "a bad lone last byte is named before earlier faults"},
      {" Zm9v", "Invalid symbol 32, offset 0.", "leading space"},
      {"Zm 9v", "Invalid symbol 32, offset 2.", "inner space"},
      {"-_-_", "Invalid symbol 45, offset 0.", "URL-safe alphabet"},
      {"Zm9v====", "Invalid symbol 61, offset 4.", "a group of padding only"},
      {"Z===", "Invalid symbol 61, offset 1.", "padding after one character"},
      {"Zm=v", "Invalid symbol 61, offset 2.", "a character after padding"},
      {"A", "Invalid input length: 1", "one character"},
      {"Zm9vA", "Invalid input length: 5", "one character over whole groups"},
      {"Zm9v=", "Invalid symbol 61, offset 4.", "padding alone after whole groups"},
      {std::string(40, 'A') + "*AAA", "Invalid symbol 42, offset 40.", "a fault deep in a long text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto decoded = qf::crypto::base64_decode_explained(c.text);
    // Stops on an unexpected success, since the error may only be read from a failed result.
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.error);
    EXPECT_FALSE(qf::crypto::base64_decode(c.text).has_value());
  }

  // Every length of tail decodes, and a text with all 256 byte values round
  // trips through the explaining decoder.
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // Lengths 0 to 256 pass through each remainder modulo 3, so texts with no, one and two padding
  // characters all occur.
  for (std::size_t len = 0; len <= all.size(); len += 1) {
    const Bytes part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(len));
    auto decoded = qf::crypto::base64_decode_explained(qf::crypto::base64_encode(part));
    ASSERT_TRUE(decoded) << len << ": " << decoded.error();
    EXPECT_EQ(*decoded, part);
  }
}

TEST(Uuid, VersionFourLowercaseAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = qf::crypto::new_uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t p : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[p], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    // Position 14 holds the version and position 19 the variant, whose top bits 10 leave only 8,
    // 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
