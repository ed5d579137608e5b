// Small Unicode helpers over UTF-8 texts: validity, lossy repair, code point
// iteration, the White_Space property and trimming; full lower-casing and
// the letter-or-number class, which ICU answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qf::text {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the sequence at byte `i` of `s`. Returns its length and sets `cp`;
// returns 0 when the bytes there are ill-formed (overlong, surrogate, above
// U+10FFFF, truncated, stray byte) and sets `bad` to the length of the
// maximal subpart to replace by one U+FFFD (at least 1).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad);

// Calls emit(code point) for each character of `s`, with U+FFFD for each
// maximal ill-formed subpart (the replacement rule Unicode recommends).
template <class Emit>
void for_each_code_point(std::string_view s, Emit&& emit) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t bad;
    std::size_t n = decode_utf8(s, i, cp, bad);
    if (n == 0) {
      emit(kReplacementCharacter);
      i += bad;
    } else {
      emit(cp);
      i += n;
    }
  }
}

// Appends the UTF-8 form of `cp` (REQUIRES: a scalar value).
void append_utf8(std::string& out, char32_t cp);

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed subpart replaced by U+FFFD, so the result can be
// written for a strict reader (host names, file names, process output).
std::string to_valid_utf8(std::string_view s);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// True when `s` is empty or holds only White_Space characters.
bool is_blank(std::string_view s);

// `s` without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view s);

// The first `limit` characters (Unicode scalar values) of `s`. Ill-formed
// UTF-8 is repaired first, each bad sequence becoming one U+FFFD that counts
// as one character, so the result is always valid UTF-8 and a multi-byte
// character is never split.
std::string first_chars(std::string_view s, std::size_t limit);

// `c` lower-cased when it is an ASCII letter A-Z; any other byte as it is.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `s` with its ASCII letters lower-cased and every other byte as it is: for
// fixed ASCII words (extensions, markers) that no other character may fold
// onto, whatever the process's locale.
std::string ascii_lower(std::string_view s);

// Equal when only the ASCII letters A-Z and a-z differ in case; every other
// byte (Cyrillic letters included) must match exactly, so the lengths too.
bool equal_ascii_folded(std::string_view a, std::string_view b);

// Full Unicode lower-casing (root locale), so "ẞ" and "Σ" fold the way
// people expect; ill-formed input is repaired with U+FFFD first.
std::string lower_full(std::string_view s);

// True for letters (the Alphabetic property) and numbers (decimal digits,
// letter numbers such as Roman numerals, other numbers such as "²").
bool is_letter_or_number(char32_t c);

// True for the characters that set the direction text runs in: the
// left-to-right, right-to-left and Arabic letter marks (U+200E, U+200F,
// U+061C), the embeddings, overrides and their end (U+202A-U+202E), the
// isolates and their end (U+2066-U+2069). One of them in a name turns the
// characters after it around, in the name and in the sentence the name is
// put into: "invoice<U+202E>fdp.html" reads as a PDF.
bool is_direction_control(char32_t c);

// A name another device chose (a device name, an author, a file name), as
// it may be kept and shown among other text: ill-formed UTF-8 repaired as
// to_valid_utf8 does, the direction controls and the other control
// characters (C0, DEL, C1) gone. The controls that are White_Space (tab,
// line breaks) become one space each, so the words they parted stay apart.
// Nothing is trimmed; the result ends after `max_chars` characters, counted
// after cleaning, and the rest of `s` is not read.
std::string clean_name(std::string_view s, std::size_t max_chars = SIZE_MAX);

// Names people give (device names, aliases, group names) keep this many
// characters.
inline constexpr std::size_t kMaxLabelChars = 40;

// The rule for such names: cleaned as clean_name does, White_Space trimmed
// from both ends, then the first kMaxLabelChars characters. The cut comes
// after the trimming, so a label may end in a space when the cut falls
// just after one.
std::string clean_label(std::string_view s);

}  // namespace qf::text
