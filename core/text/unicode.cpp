#include "core/text/unicode.h"

#include <cstdint>

namespace qf::text {
namespace {

// Decodes one scalar value at `i`. Returns its length in bytes, or 0 when the
// bytes there are not a well-formed sequence.
size_t decode(std::string_view s, size_t i, char32_t& out) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  size_t len;
  char32_t cp;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;   // no overlongs
    if (b0 == 0xED) hi = 0x9F;   // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;   // no overlongs
    if (b0 == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    uint8_t b = byte(i + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  out = cp;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  char32_t c;
  for (size_t i = 0; i < s.size();) {
    size_t n = decode(s, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }

std::string_view trim_white_space(std::string_view s) {
  size_t begin = 0;
  char32_t c;
  while (begin < s.size()) {
    size_t n = decode(s, begin, c);
    if (n == 0 || !is_white_space(c)) break;
    begin += n;
  }
  size_t end = begin;  // just past the last character that is not space
  for (size_t i = begin; i < s.size();) {
    size_t n = decode(s, i, c);
    bool space = n != 0 && is_white_space(c);
    i += n != 0 ? n : 1;
    if (!space) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char32_t c;
  for (size_t i = 0; i < s.size();) {
    size_t n = decode(s, i, c);
    if (n != 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    // One replacement character for the longest start of a sequence that
    // could still have become valid (the usual "maximal subpart" rule).
    size_t bad = 1;
    for (size_t k = 2; k <= 4 && i + k <= s.size(); ++k) {
      std::string_view probe = s.substr(i, k);
      std::string padded(probe);
      padded.append(4 - k, '\x80');
      char32_t ignored;
      // The prefix is viable when completing it with continuation bytes
      // could give a valid sequence of the lead byte's length.
      size_t want = decode(padded, 0, ignored);
      if (want == 0 || want < k) break;
      bad = k;
    }
    out += "\xEF\xBF\xBD";
    i += bad;
  }
  return out;
}

}  // namespace qf::text
