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
  EXPECT_EQ(hex.substr(504), "fcfdfeff");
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
  EXPECT_EQ((*qf::crypto::hex_decode_key(key))[31], 0xaa);
  EXPECT_FALSE(qf::crypto::hex_decode_key(std::string(62, 'a')));
  EXPECT_FALSE(qf::crypto::hex_decode_key(std::string(63, 'a')));
  EXPECT_FALSE(qf::crypto::hex_decode_key(std::string(66, 'a')));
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
  const Bytes high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(qf::crypto::base64_encode(high), "+/+/");  // standard alphabet, not URL-safe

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

TEST(Uuid, VersionFourLowercaseAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = qf::crypto::new_uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t p : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[p], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
