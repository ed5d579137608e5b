#include "core/account/seed_phrase.h"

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
      index = (index << 1) | ((bits[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    if (word != 0) phrase += ' ';
    phrase += kPhraseWordList[index];
  }
  return phrase;
}

}  // namespace qf::account
