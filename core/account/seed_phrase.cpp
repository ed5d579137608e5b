/*
 * Converts a seed to twelve words and back. Both directions number bits from the top of byte 0 and
 * recompute the same four checksum bits, so they must change together.
 */
#include "core/account/seed_phrase.h"

#include <algorithm>

#include "core/crypto/sha256.h"

namespace qf::account {

std::string seed_phrase(const Seed& seed) {
  // 132 bits: the seed, then the checksum nibble in the high half of byte 16.
  std::array<std::uint8_t, 17> bits{};
  std::copy(seed.begin(), seed.end(), bits.begin());
  bits[16] = crypto::sha256(crypto::ByteView(seed.data(), seed.size()))[0] & 0xF0;
  std::string phrase;
  for (std::size_t word = 0; word < 12; ++word) {
    unsigned index = 0;
    for (std::size_t bit = word * 11; bit < word * 11 + 11; ++bit) {
      // Word 1 starts at bit 11, which is byte 1 shifted right by 4. Eleven bits give at most
      // 2047, the last list index.
      index = (index << 1) | ((bits[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    if (word != 0) phrase += ' ';
    phrase += kPhraseWordList[index];
  }
  return phrase;
}

std::optional<Seed> phrase_seed(const std::vector<std::string>& words) {
  if (words.size() != 12) return std::nullopt;
  std::array<std::uint8_t, 17> bits{};
  std::size_t bit = 0;
  for (const std::string& word : words) {
    // The English list is in byte order, so a binary search finds a word.
    auto it = std::lower_bound(kPhraseWordList.begin(), kPhraseWordList.end(), std::string_view(word));
    // lower_bound gives the first entry not below the word, so equality must still be checked.
    if (it == kPhraseWordList.end() || *it != word) return std::nullopt;
    const auto index = static_cast<unsigned>(it - kPhraseWordList.begin());
    for (int b = 10; b >= 0; --b, ++bit) {
      if ((index >> b) & 1u) bits[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
    }
  }
  Seed seed;
  std::copy(bits.begin(), bits.begin() + 16, seed.begin());
  const std::uint8_t check = crypto::sha256(crypto::ByteView(seed.data(), seed.size()))[0] & 0xF0;
  // The words fill 132 bits, leaving the low half of byte 16 zero, so it compares directly with
  // the masked hash byte.
  const bool good = check == bits[16];
  crypto::wipe(bits);
  if (!good) {
    crypto::wipe(seed);
    return std::nullopt;
  }
  return seed;
}

}  // namespace qf::account
