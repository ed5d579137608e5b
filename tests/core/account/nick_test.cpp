#include "core/account/nick.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(NormalizeNick, Table) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  const std::string max = "a" + std::string(23, 'b');
  std::string kelvins;
  for (int i = 0; i < 24; ++i) kelvins += "\xe2\x84\xaa";
  const Case cases[] = {
      {"  @@Alice_01 ", "alice_01"},
      {"ALICE", "alice"},
      {"abc", "abc"},
      {"a-b_c9", "a-b_c9"},
      {max, max},
      {max + "b", std::nullopt},                // 25 characters
      {"ab", std::nullopt},                     // too short
      {"1abc", std::nullopt},                   // must start with a letter
      {"_abc", std::nullopt},
      {"abc-", std::nullopt},                   // must not end in - or _
      {"abc_", std::nullopt},
      {"ab.c", std::nullopt},
      {"ab c", std::nullopt},
      {"alice@", std::nullopt},                 // only leading @ are removed
      {"@ alice", std::nullopt},                // the space after @ stays
      {"@\talice", std::nullopt},
      {"", std::nullopt},
      {"@@@", std::nullopt},
      {"   ", std::nullopt},
      // White_Space trimming reaches beyond ASCII ...
      {"\xe3\x80\x80" "alice\xc2\xa0", "alice"},            // U+3000, U+00A0
      {"\xc2\x85" "bob\xe2\x80\xa8", "bob"},                // U+0085, U+2028
      // ... but U+200B and U+FEFF are not white space.
      {"\xe2\x80\x8b" "alice", std::nullopt},
      {"alice\xef\xbb\xbf", std::nullopt},
      // Full lower-casing: the Kelvin sign becomes "k"; capital I with dot
      // becomes "i" plus a combining dot, which is no nick character.
      {"\xe2\x84\xaa" "ate", "kate"},
      {"ma\xe2\x84\xaa" "e", "make"},
      {"\xc4\xb0stanbul", std::nullopt},
      {kelvins, std::string(24, 'k')},          // 72 bytes, 24 characters
      {"ali\xff" "ce", std::nullopt},           // not UTF-8
      {std::string("ali\0ce", 6), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(qf::account::normalize_nick(c.input), c.expected);
  }
}

std::vector<std::string> drain(std::string_view phrase) {
  qf::account::PhraseWords words(phrase);
  std::vector<std::string> out;
  while (auto w = qf::account::next_phrase_word(words)) out.push_back(*w);
  // Exhausted stays exhausted.
  EXPECT_FALSE(words.next().has_value());
  return out;
}

TEST(PhraseWords, SplitsAtUnicodeWhiteSpaceAndLowerCases) {
  using V = std::vector<std::string>;
  struct Case {
    std::string phrase;
    V expected;
  };
  const Case cases[] = {
      {"  ABANDON\tability  able\n", {"abandon", "ability", "able"}},
      {"", {}},
      {" \t\r\n\v\f ", {}},
      {"\xe3\x80\x80\xc2\xa0", {}},
      {"a\xc2\x85" "b\xc2\xa0" "c\xe3\x80\x80" "d", {"a", "b", "c", "d"}},
      {"x\xe2\x80\xa9y\xe1\x9a\x80z", {"x", "y", "z"}},  // U+2029, U+1680
      {"a\xe2\x80\x8b" "b", {"a\xe2\x80\x8b" "b"}},      // U+200B joins
      {"\xc3\x84" "PFEL", {"\xc3\xa4" "pfel"}},          // Ä -> ä
      {"\xc4\xb0", {"i\xcc\x87"}},                        // İ -> i + U+0307
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phrase);
    EXPECT_EQ(drain(c.phrase), c.expected);
  }
}

}  // namespace
