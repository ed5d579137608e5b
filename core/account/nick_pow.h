// The proof of work that registering a new nick costs.
//
// The pre-image is the text part, built once per attempt run,
//   label ‖ "|" ‖ nick ‖ "|" ‖ sign_pub ‖ "|" ‖ hour in decimal ‖ "|",
// followed by an unsigned 64-bit counter as 8 little-endian bytes. A counter
// solves the puzzle when SHA-256 of the pre-image begins with at least the
// nick's difficulty of zero bits, counted from the most significant bit of the
// first digest byte. Short nicks are scarcer and cost 8 times more work.
//
// The proof binds only the nick, the signing key and the hour; the rest of a
// registration is bound by its signature under that key. The solver keeps a
// hashing state over the text part's whole 64-byte blocks and finishes only
// the tail and the counter per attempt; the relay checks one counter with
// nick_pow_bits().
//
// Thread safety: pure functions, any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/crypto/bytes.h"
#include "core/time/clock.h"

namespace qf::account {

inline constexpr unsigned kNickPowBitsShort = 26;  // nicks of fewer than kShortNickBytes bytes
inline constexpr unsigned kNickPowBitsLong = 23;
inline constexpr std::size_t kShortNickBytes = 5;
inline constexpr UnixMillis kMillisPerHour = 3'600'000;

// The hour number of a wall-clock time: Unix milliseconds / 3,600,000.
inline std::uint64_t pow_hour(UnixMillis now) { return now / kMillisPerHour; }

// The zero bits a counter must reach for this (normalised) nick.
unsigned nick_pow_difficulty(std::string_view nick);

// The text part of the pre-image: everything before the counter.
std::string nick_pow_text(std::string_view nick, std::string_view sign_pub, std::uint64_t hour);

// The counter as it follows the text part: 8 bytes, least significant first.
std::array<std::uint8_t, 8> nick_pow_counter_bytes(std::uint64_t counter);

// The whole pre-image: text part, then counter bytes.
crypto::Bytes nick_pow_preimage(std::string_view nick, std::string_view sign_pub,
                                std::uint64_t hour, std::uint64_t counter);

// Leading zero bits of a digest, from the most significant bit of byte 0
// (256 for an all-zero digest).
unsigned leading_zero_bits(const crypto::Key32& digest);

// Leading zero bits of SHA-256 of the pre-image.
unsigned nick_pow_bits(std::string_view nick, std::string_view sign_pub, std::uint64_t hour,
                       std::uint64_t counter);

// Whether the counter reaches `difficulty` zero bits.
inline bool nick_pow_solves(std::string_view nick, std::string_view sign_pub, std::uint64_t hour,
                            std::uint64_t counter, unsigned difficulty) {
  return nick_pow_bits(nick, sign_pub, hour, counter) >= difficulty;
}

// The first counter, from 0 upwards, whose pre-image reaches `difficulty`
// zero bits. The text part is hashed once; each attempt continues from a
// copy of that state with only the 8 counter bytes. Runs until it finds one
// (about 2^difficulty attempts on average): callers run it off the network
// threads.
std::uint64_t solve_nick_pow(std::string_view nick, std::string_view sign_pub, std::uint64_t hour,
                             unsigned difficulty);

}  // namespace qf::account
