#include "core/text/unicode.h"

#include <gtest/gtest.h>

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

}  // namespace
