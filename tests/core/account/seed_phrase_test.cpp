// Recovery phrases of seeds, the reserved nicks and the proof-of-work solver.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/account/account.h"
#include "core/crypto/encoding.h"
#include "core/crypto/sha256.h"

namespace qf::account {
namespace {

// The loop ends when the splitter has no word left, so an empty phrase gives an empty vector,
// which the "no word" case below relies on.
std::vector<std::string> words_of(const std::string& phrase) {
  std::vector<std::string> words;
  PhraseWords split(phrase);
  while (auto w = split.next()) words.push_back(std::move(*w));
  return words;
}

// Each phrase is checked in both directions. A seed of 16 bytes gives 128 bits, and 4 checksum
// bits taken from its SHA-256 make 132, enough for 12 words of 11 bits. The last word therefore
// holds 7 seed bits and the checksum: for the all-ones seed that is 1111111 followed by 0101,
// index 2037, "wrong".
TEST(SeedPhrase, StandardVectors) {
  struct Case {
    std::string seed_hex;
    std::string phrase;
    const char* why;
  };
  const Case cases[] = {
      {std::string(32, '0'), "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
       "all zero bits: the checksum alone picks the last word"},
      {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
       "legal winner thank year wave sausage worth useful legal winner thank yellow", "alternating bit groups"},
      {"80808080808080808080808080808080",
       "letter advice cage absurd amount doctor acoustic avoid letter advice cage above",
       "the top bit set in every byte"},
      {std::string(32, 'f'), "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong",
       "all one bits: the last word is cut short by the checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Seed seed;
    // A failed decode ends the whole test, since comparing phrases of a half-filled seed would say
    // nothing.
    ASSERT_TRUE(crypto::hex_decode_into(c.seed_hex, seed));
    EXPECT_EQ(seed_phrase(seed), c.phrase);
    EXPECT_EQ(phrase_seed(words_of(c.phrase)), seed) << "and back";
  }
}

TEST(SeedPhrase, PhrasesThatGiveNoSeed) {
  const std::string good = "legal winner thank year wave sausage worth useful legal winner thank yellow";
  // The unmodified phrase must be accepted first; otherwise the refusals below could come from a
  // broken base phrase rather than from the change each case makes.
  ASSERT_TRUE(phrase_seed(words_of(good)));
  struct Case {
    std::string phrase;
    const char* why;
  };
  // Ending in "zoo" instead of "yellow" keeps the 7 seed bits of the last word and only turns its
  // checksum from 8 into 15, so that case fails on the checksum alone.
  const Case cases[] = {
      {"legal winner thank year wave sausage worth useful legal winner thank", "11 words"},
      {good + " yellow", "13 words"},
      {"", "no word"},
      {"legal winner thank year wave sausage worth useful legal winner thank zoo", "checksum bits do not match"},
      {"legal winner thank year wave sausage worth useful legal winner thank yelow", "a word outside the list"},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon",
       "every word known, the checksum of the zero seed is not 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(phrase_seed(words_of(c.phrase)));
  }
}

TEST(SeedPhrase, WordListIsTheStandardOne) {
  std::string joined;
  // Every word, the last one included, is followed by a newline. The digest thus fixes spelling
  // and order; a swapped pair would silently change which seed a phrase stands for.
  for (std::string_view word : kPhraseWordList) joined.append(word).append(1, '\n');
  EXPECT_EQ(crypto::sha256_hex(joined), "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
}

TEST(ReservedNicks, TableAndPrefixes) {
  struct Case {
    const char* nick;  // normalised
    bool reserved;
    const char* why;
  };
  const Case cases[] = {
      {"admin", true, "a row"},
      {"kremlin", true, "the last row"},
      {"administrator2", true, "prefix admin"},
      {"supporters", true, "prefix support"},
      {"openai-fan", true, "prefix openai"},
      {"quillfern_fan", true, "prefix quillfern"},
      {"adm", false, "shorter than the prefix admin"},
      {"open", false, "shorter than the prefix openai"},
      {"madmin", false, "a prefix only counts at the start"},
      {"alicex", false, "rows are whole nicks, not prefixes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(is_reserved_nick(c.nick), c.reserved) << c.nick;
  }
  EXPECT_EQ(kReservedNicks.front(), "ai");
  // A nick equal to a prefix, with nothing after it, must count as reserved too.
  for (std::string_view prefix : kReservedPrefixes) EXPECT_TRUE(is_reserved_nick(prefix)) << prefix;
}

// Counters found by an independent SHA-256 (Python's hashlib) for this
// pre-image: the first counter reaching 12, 16 and 23 zero bits.
TEST(SolveNickPow, FindsTheFirstSolvingCounter) {
  std::string sign_pub;
  for (int i = 0; i < 32; ++i) sign_pub += "ab";
  struct Case {
    unsigned bits;
    std::uint64_t counter;
  };
  // A higher counter that also solves the puzzle would fail here, so the solver has to try
  // counters in ascending order from the start.
  const Case cases[] = {{12, 801}, {16, 54672}, {kNickPowBitsLong, 435788}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    EXPECT_EQ(solve_nick_pow("alice", sign_pub, 493000, c.bits), c.counter);
    // At least, not exactly: the first solving hash may happen to have more leading zero bits than
    // were asked for.
    EXPECT_GE(nick_pow_bits("alice", sign_pub, 493000, c.counter), c.bits);
  }
}

}  // namespace
}  // namespace qf::account
