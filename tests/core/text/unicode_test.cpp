#include "core/text/unicode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(Unicode, ValidUtf8) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"Привет, ☃ 😀", true},
      {std::string("nul\0inside", 10), true},
      {"\xC0\x80", false},              // overlong NUL
      {"\xE0\x80\xAF", false},          // overlong slash
      {"\xED\xA0\x80", false},          // encoded surrogate
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xE2\x82", false},              // truncated
      {"\x80", false},                  // lone continuation byte
      {"\xF5\x80\x80\x80", false},      // invalid lead byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(qf::text::is_valid_utf8(c.text), c.valid);
  }
}

TEST(Unicode, TrimAndBlank) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"  \t\r\n", ""},
      {"\xC2\xA0", ""},                                  // no-break space only
      {"\xE3\x80\x80 name \xE2\x80\xA8", "name"},        // ideographic space, line separator
      {"a b", "a b"},
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},          // zero width space is not White_Space
      {" \xC2\x85" "x\xC2\x85", "x"},                    // NEL counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(qf::text::trim_white_space(c.text), c.trimmed);
    EXPECT_EQ(qf::text::is_blank(c.text), c.trimmed.empty());
  }
}

TEST(Unicode, LossyRepairUsesOneReplacementPerMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"ok", "ok"},
      {"a\xFFz", "a" + r + "z"},
      {"\xE2\x82" "A", r + "A"},            // truncated three-byte sequence
      {"\xE2\x82", r},                      // truncated at the end
      {"\xF0\x80\x80", r + r + r},          // F0 80 can never be valid
      {"\xED\xA0\x80", r + r + r},          // surrogate bytes
      {"Привет", "Привет"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string got = qf::text::to_valid_utf8(c.in);
    EXPECT_EQ(got, c.out);
    EXPECT_TRUE(qf::text::is_valid_utf8(got));
  }
}

TEST(Unicode, FirstCharsCountsScalarValuesAndRepairsFirst) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* why;
    std::string in;
    std::size_t limit;
    std::string out;
  };
  const Case cases[] = {
      {"limit 0", "abc", 0, ""},
      {"limit 0 of ill-formed bytes", "\xFF", 0, ""},
      {"empty text", "", 5, ""},
      {"shorter than the limit", "ab", 5, "ab"},
      {"exactly the limit", "abc", 3, "abc"},
      {"one over the limit", "abcd", 3, "abc"},
      {"two-byte letters count once", "Привет", 3, "При"},
      {"a four-byte emoji counts once", "😀😀x", 2, "😀😀"},
      {"a cut right after a multibyte character", "a€b", 2, "a€"},
      {"a lone bad byte is one character", "\xFF" "ab", 2, r + "a"},
      {"a truncated sequence is one character", "\xE2\x82" "ab", 2, r + "a"},
      {"surrogate bytes are three characters", "\xED\xA0\x80" "a", 3, r + r + r},
      {"a text ending in a cut sequence", "ab\xF0\x9F\x98", 5, "ab" + r},
      {"the largest limit keeps everything", "ab€", SIZE_MAX, "ab€"},
      {"NUL is a character", std::string("a\0b", 3), 2, std::string("a\0", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string got = qf::text::first_chars(c.in, c.limit);
    EXPECT_EQ(got, c.out);
    EXPECT_TRUE(qf::text::is_valid_utf8(got));
  }
}

TEST(Unicode, AsciiCaseTouchesOnlyAsciiLetters) {
  struct Case {
    std::string in;
    std::string lower;
    const char* why;
  };
  const Case cases[] = {
      {"", "", "empty"},
      {"PNG.JpEg", "png.jpeg", "every ASCII letter"},
      {"@[`{AZaz", "@[`{azaz", "the bytes around A-Z and a-z stay"},
      {"ПРИВЕТ", "ПРИВЕТ", "Cyrillic letters are not ASCII"},
      {"\xC3\x84" "X", "\xC3\x84" "x", "the bytes of a UTF-8 letter stay"},
      {"\xC4\xB0", "\xC4\xB0", "a capital I with dot does not fold to an ASCII i"},
      {std::string("A\0B", 3), std::string("a\0b", 3), "a NUL inside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(qf::text::ascii_lower(c.in), c.lower);
    EXPECT_TRUE(qf::text::equal_ascii_folded(c.in, c.lower));
  }
  EXPECT_FALSE(qf::text::equal_ascii_folded("Allow", "allow ")) << "lengths differ";
  EXPECT_FALSE(qf::text::equal_ascii_folded("ПРИВЕТ", "привет")) << "only ASCII folds";
  EXPECT_FALSE(qf::text::equal_ascii_folded("@", "`")) << "neighbours of the letters do not fold";
}

}  // namespace
