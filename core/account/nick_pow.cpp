/*
 * Builds, checks and solves the hash puzzle for a new nick. Checking hashes the full pre-image for
 * one counter, while solving hashes the text part once and appends counters to copies of that
 * state. Both use the same text and counter helpers, so they agree on every byte.
 */
#include "core/account/nick_pow.h"

#include <bit>

#include "core/crypto/sha256.h"
#include "core/labels/labels.h"

namespace qf::account {

unsigned nick_pow_difficulty(std::string_view nick) {
  // Counts bytes: "abcd" needs 26 bits, "abcde" 23.
  return nick.size() < kShortNickBytes ? kNickPowBitsShort : kNickPowBitsLong;
}

std::string nick_pow_text(std::string_view nick, std::string_view sign_pub, std::uint64_t hour) {
  std::string out(labels::kNickPow);
  out.append(1, '|').append(nick).append(1, '|').append(sign_pub).append(1, '|');
  out.append(std::to_string(hour)).append(1, '|');
  return out;
}

std::array<std::uint8_t, 8> nick_pow_counter_bytes(std::uint64_t counter) {
  std::array<std::uint8_t, 8> out;
  // Counter 258 gives 2, 1, then six zero bytes, whatever the machine's byte order.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return out;
}

crypto::Bytes nick_pow_preimage(std::string_view nick, std::string_view sign_pub,
                                std::uint64_t hour, std::uint64_t counter) {
  const std::string text = nick_pow_text(nick, sign_pub, hour);
  const auto tail = nick_pow_counter_bytes(counter);
  crypto::Bytes out(text.begin(), text.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

unsigned leading_zero_bits(const crypto::Key32& digest) {
  unsigned bits = 0;
  for (std::uint8_t byte : digest) {
    // A digest starting 00 1F gives 8 + 3 = 11.
    if (byte != 0) return bits + static_cast<unsigned>(std::countl_zero(byte));
    bits += 8;
  }
  return bits;
}

unsigned nick_pow_bits(std::string_view nick, std::string_view sign_pub, std::uint64_t hour,
                       std::uint64_t counter) {
  return leading_zero_bits(crypto::sha256(nick_pow_preimage(nick, sign_pub, hour, counter)));
}

std::uint64_t solve_nick_pow(std::string_view nick, std::string_view sign_pub, std::uint64_t hour,
                             unsigned difficulty) {
  crypto::Sha256 prefix;
  prefix.update(nick_pow_text(nick, sign_pub, hour));
  crypto::Sha256 attempt;
  for (std::uint64_t counter = 0;; ++counter) {
    const auto tail = nick_pow_counter_bytes(counter);
    // finish() ends a hash, so each attempt restarts from the untouched prefix state.
    attempt.copy_from(prefix);
    attempt.update(crypto::ByteView(tail.data(), tail.size()));
    // Difficulty 0 returns counter 0; above 256 no digest could qualify and the loop would not
    // end.
    if (leading_zero_bits(attempt.finish()) >= difficulty) return counter;
  }
}

}  // namespace qf::account
