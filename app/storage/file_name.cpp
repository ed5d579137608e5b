/*
 * Builds a file name in one pass over the code points: keeps() decides whether each one stays or
 * becomes "_", the first that passes a limit ends the name, and only then are the ends trimmed and
 * an unusable result replaced.
 */
#include "app/storage/file_name.h"

#include <algorithm>

#include "core/text/unicode.h"

namespace qf::app::storage {
namespace {

bool keeps(NameChars keep, char32_t c) {
  switch (keep) {
    case NameChars::kLettersNumbersAndPunctuation:
      if (c == U' ' || c == U'(' || c == U')' || c == U'-' || c == U'.' || c == U'_') return true;
      return text::is_letter_or_number(c);
    case NameChars::kAllButReserved:
      if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || text::is_direction_control(c)) return false;
      return std::u32string_view(U"<>:\"/\\|?*").find(c) == std::u32string_view::npos;
  }
  return false;
}

}  // namespace

std::string clean_file_name(std::string_view name, const FileNameRule& rule) {
  // For an empty name or one of dots alone the search gives npos; the min turns that into the
  // whole length.
  if (rule.drop_leading_dots) name.remove_prefix(std::min(name.find_first_not_of('.'), name.size()));

  std::string out;
  std::size_t chars = 0;
  bool full = false;
  text::for_each_code_point(name, [&](char32_t c) {
    if (full) return;
    std::string one;
    if (keeps(rule.keep, c)) {
      text::append_utf8(one, c);
    } else {
      one = "_";
    }
    // out never exceeds max_bytes, so the subtraction cannot wrap. With max_bytes 4 and "ab"
    // written, a three-byte character ends the name, and full keeps a later, shorter one from
    // slipping in.
    if (chars == rule.max_chars || one.size() > rule.max_bytes - out.size()) {
      full = true;
      return;
    }
    out += one;
    ++chars;
  });

  if (rule.trim_ends) {
    std::string_view trimmed = text::trim_white_space(out);
    while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
    out = std::string(trimmed);
  }
  if (out.empty() || out == "." || out == ".." || (rule.blank_is_empty && text::is_blank(out))) return "file";
  return out;
}

}  // namespace qf::app::storage
