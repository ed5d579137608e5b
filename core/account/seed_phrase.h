// The 12-word recovery phrase of an account seed (BIP-39, English list):
// the 128 seed bits followed by the first 4 bits of SHA-256 of the seed, cut
// into 12 groups of 11 bits, most significant first, each naming a word.
//
// Thread safety: pure functions and a constant table, any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/account/account_keys.h"

namespace qf::account {

// The 2,048 words, in index order.
extern const std::array<std::string_view, 2048> kPhraseWordList;

// The phrase: 12 lower-case words joined by single spaces. It is as secret
// as the seed.
std::string seed_phrase(const Seed& seed);

// The seed of a phrase's words (already split and lower-cased), or none:
// not exactly 12 words, a word outside the list, or checksum bits that do
// not match the seed.
std::optional<Seed> phrase_seed(const std::vector<std::string>& words);

}  // namespace qf::account
