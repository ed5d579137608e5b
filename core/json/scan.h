// Finding the end of a plain run of string bytes eight bytes at a time: the
// reader and the writer spend most of their time in long runs (ids, digests,
// names) that need neither an escape nor a stop.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qf::json::detail {

// The length of the run starting at s[i] of bytes that are none of '"',
// '\\' and 0x00-0x1F. `seen` collects the OR of the run's bytes, so a caller
// can tell a pure ASCII run (no 0x80 bit) without looking again.
inline std::size_t plain_run(std::string_view s, std::size_t i, std::uint64_t& seen) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  const std::size_t start = i;
  const std::size_t n = s.size();
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // Per byte, the high bit is set where the byte is below 0x20, a quote
      // or a backslash; only bytes above the lowest such byte can be set
      // falsely (by a borrow), and the lowest is all that is used.
      const std::uint64_t quote = w ^ (kOnes * '"');
      const std::uint64_t slash = w ^ (kOnes * '\\');
      const std::uint64_t stop = ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash);
      const std::uint64_t hit = stop & kHigh;
      if (hit) {
        const std::size_t k = static_cast<std::size_t>(std::countr_zero(hit)) / 8;
        // k < 8: the bytes before the stop, the low ones of the word.
        seen |= w & ((std::uint64_t{1} << (8 * k)) - 1);
        return i + k - start;
      }
      seen |= w;
      i += 8;
    }
  }
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') break;
    seen |= c;
    ++i;
  }
  return i - start;
}

}  // namespace qf::json::detail
