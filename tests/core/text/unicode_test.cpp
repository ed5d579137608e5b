#include "core/text/unicode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(Unicode, ValidUtf8) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The row with a NUL passes its length, 10, explicitly; built from the bare literal, the string
  // would end after "nul".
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
    // A text is blank exactly when trimming leaves nothing, so the empty string counts as blank,
    // and so does a lone no-break space.
    EXPECT_EQ(qf::text::is_blank(c.text), c.trimmed.empty());
  }
}

TEST(Unicode, LossyRepairUsesOneReplacementPerMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  // E2 82 is a correct start of a three-byte sequence, so it is replaced as one unit. After F0 the
  // second byte must be 90 to BF, and after ED it must be 80 to 9F; F0 80 80 and ED A0 80
  // therefore break after the first byte, and the stray continuation bytes are replaced one by
  // one, giving three. The literal before "A" is split because A is a hex digit and would extend
  // the escape.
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
  // The limit counts characters after repair: E2 82 followed by "ab" with limit 2 gives one
  // replacement character and the "a". The SIZE_MAX row would expose arithmetic on the limit that
  // wraps round.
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
  // '@' is 0x40 and '`' is 0x60, the same distance apart as 'A' and 'a'. Folding by setting bit
  // 0x20 without a range check would make them equal.
  EXPECT_FALSE(qf::text::equal_ascii_folded("@", "`")) << "neighbours of the letters do not fold";
}

// Every direction control, wherever it stands in a name, goes; so do the
// other controls. A name without them comes back as it was.
TEST(Unicode, CleanNameDropsDirectionAndOtherControls) {
  struct Case {
    std::string in;
    std::string out;
    const char* why;
  };
  const char32_t direction[] = {0x200E, 0x200F, 0x202A, 0x202B, 0x202C, 0x202D,
                                0x202E, 0x2066, 0x2067, 0x2068, 0x2069, 0x061C};
  // A vector, because the rows for the twelve direction controls are generated, two for each,
  // before the fixed rows are added.
  std::vector<Case> cases;
  for (char32_t c : direction) {
    std::string control;
    qf::text::append_utf8(control, c);
    // With U+202E in that place, the rest would be displayed backwards, "fdp.html" as "lmth.pdf",
    // and the name would seem to end in .pdf.
    cases.push_back({"invoice" + control + "fdp.html", "invoicefdp.html", "a direction control inside the name"});
    cases.push_back({control + "photo.jpg" + control, "photo.jpg", "a direction control at each end"});
  }
  // Only the escape byte itself is dropped from a terminal sequence; the printable "[31m" after it
  // stays.
  cases.insert(cases.end(), {
      {"", "", "empty"},
      {"Кухня · ноутбук 😀", "Кухня · ноутбук 😀", "letters of any script, symbols and emoji stay"},
      {"שלום-Laptop", "שלום-Laptop", "right-to-left letters themselves stay"},
      {"a\tb\nc\rd", "a b c d", "tab and line breaks become spaces"},
      {std::string("a\0b\x1b[31mc\x7f", 10), "ab[31mc", "NUL, escape and DEL go"},
      {"a\xC2\x85" "b\xC2\x9B" "c", "a bc", "C1: the next line becomes a space, the rest go"},
      {"a\u200Bb\u00ADc", "a\u200Bb\u00ADc", "other invisible characters are not direction controls"},
      {"a\xE2\x80" "b", "a\xEF\xBF\xBD" "b", "ill-formed UTF-8 is repaired"},
      {"\xE2\x80\xAE", "", "nothing but an override"},
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string got = qf::text::clean_name(c.in);
    EXPECT_EQ(got, c.out);
    qf::text::for_each_code_point(got, [](char32_t cp) { EXPECT_FALSE(qf::text::is_direction_control(cp)); });
  }

  // A cut counts the characters kept, and reads no further.
  EXPECT_EQ(qf::text::clean_name("\u202Eab\u2066\u2069cd", 3), "abc");
  // The tab becomes a space and counts as the second character. The space stays at the end, since
  // clean_name does not trim.
  EXPECT_EQ(qf::text::clean_name("a\tbc", 2), "a ");
  // Dropped controls use up none of the limit, however many come first.
  EXPECT_EQ(qf::text::clean_name(std::string(1000, '\x07') + "xyz", 2), "xy");
  EXPECT_EQ(qf::text::clean_name("ab\xff", 2), "ab");
}

// A label is cleaned before it is trimmed and cut: the controls neither
// count among its characters nor keep white space inside its ends.
TEST(Unicode, CleanLabelCleansBeforeTrimmingAndCutting) {
  struct Case {
    std::string in;
    std::string out;
    const char* why;
  };
  // Trimming first would stop at U+202E and keep the spaces behind it. The limit of 40 applies to
  // what is left after cleaning: U+200F with 41 letters gives 40 letters, not 39.
  const Case cases[] = {
      {"  Laptop  ", "Laptop", "trimmed"},
      {"\u202E Laptop \u202C", "Laptop", "controls outside the spaces do not keep them"},
      {"\nLaptop\t", "Laptop", "line breaks at the ends are trimmed as spaces"},
      {std::string(40, 'a') + "\u202E", std::string(40, 'a'), "a control does not count as a character"},
      {"\u200F" + std::string(41, 'b'), std::string(40, 'b'), "cut after cleaning"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(qf::text::clean_label(c.in), c.out);
  }
}

}  // namespace
