/*
 * Walks UTF-8 with one strict decoder, decode_utf8, shared by the checking, repairing, trimming,
 * cutting and cleaning code. A length above 0 steps over a character; 0 means the bytes are
 * ill-formed, and code that goes on steps over `bad` bytes instead. Both steps are at least one
 * byte, so the loops end on any input. The ASCII case functions work on single bytes and never
 * decode. No state is kept between calls.
 */
#include "core/text/unicode.h"

#include <algorithm>

namespace qf::text {

std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad) {
  auto byte = [&](std::size_t k) -> int { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1; };
  // Callers pass i below s.size(): at the end c would be -1 and pass the ASCII test. For later
  // bytes -1 fails the range test, which makes a truncated sequence ill-formed.
  int c = byte(0);
  bad = 1;
  if (c < 0x80) {
    cp = static_cast<char32_t>(c);
    return 1;
  }
  int need;
  int lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t value;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    value = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // UTF-16 surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    value = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    // Stray continuation bytes, C0 and C1 (overlong forms only) and F5 to FF cannot start a
    // character; `bad` is still 1.
    return 0;
  }
  for (int k = 1; k <= need; ++k) {
    int b = byte(static_cast<std::size_t>(k));
    int min = k == 1 ? lo : 0x80;
    int max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
    value = (value << 6) | static_cast<char32_t>(b & 0x3F);
    // Counts the bytes accepted so far. In E2 82 41 the 82 makes it 2 and 41 then fails, so E2 82
    // is one bad subpart and "A" is read next.
    bad = static_cast<std::size_t>(k) + 1;
  }
  cp = value;
  return static_cast<std::size_t>(need) + 1;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Plain ASCII runs are the common case.
    while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    // The run above may have reached the end, where there is no byte to decode.
    if (i == n) break;
    char32_t cp;
    std::size_t bad;
    std::size_t len = decode_utf8(s, i, cp, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t bad;
    std::size_t len = decode_utf8(s, i, cp, bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  // The range stops at U+200A because U+200B, the zero width space, lacks the property.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  char32_t c;
  std::size_t bad;
  while (begin < s.size()) {
    std::size_t n = decode_utf8(s, begin, c, bad);
    if (n == 0 || !is_white_space(c)) break;
    begin += n;
  }
  std::size_t end = begin;  // just past the last character that is not space
  // Scans forward because characters are decoded from their first byte. Ill-formed bytes count as
  // text, so they are never trimmed. When all is space, `end` stays at `begin` and the view is
  // empty.
  for (std::size_t i = begin; i < s.size();) {
    std::size_t n = decode_utf8(s, i, c, bad);
    bool space = n != 0 && is_white_space(c);
    i += n != 0 ? n : bad;
    if (!space) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string first_chars(std::string_view s, std::size_t limit) {
  std::string out;
  out.reserve(std::min(s.size(), limit * 4));
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size() && count < limit; ++count) {
    char32_t cp;
    std::size_t bad;
    std::size_t n = decode_utf8(s, i, cp, bad);
    if (n == 0) {
      append_utf8(out, kReplacementCharacter);
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_direction_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string clean_name(std::string_view s, std::size_t max_chars) {
  std::string out;
  out.reserve(std::min(s.size(), max_chars));
  std::size_t kept = 0;
  for (std::size_t i = 0; i < s.size() && kept < max_chars;) {
    char32_t c;
    std::size_t bad;
    const std::size_t n = decode_utf8(s, i, c, bad);
    if (n == 0) c = kReplacementCharacter;
    i += n != 0 ? n : bad;
    const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    // Tab and U+0085 become spaces, while U+0001 is dropped: "a", tab, "b", U+0001, "c" gives "a
    // bc".
    if (control && is_white_space(c)) {
      out.push_back(' ');
    } else if (!control && !is_direction_control(c)) {
      append_utf8(out, c);
    } else {
      // Skips the count, so dropped characters use up none of max_chars.
      continue;
    }
    ++kept;
  }
  return out;
}

std::string clean_label(std::string_view s) {
  // Cleaning comes first because a dropped control could shield a space at either end from the
  // trim. Cutting comes last, or 40 leading spaces would use up the whole label.
  return first_chars(trim_white_space(clean_name(s)), kMaxLabelChars);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Bytes of multi-byte characters are 0x80 or above, outside A-Z, so they stay unchanged.
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equal_ascii_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace qf::text
