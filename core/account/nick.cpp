#include "core/account/nick.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/crypto/bytes.h"
#include "core/text/unicode.h"

namespace qf::account {
namespace {

constexpr std::size_t kNickMin = 3;
constexpr std::size_t kNickMax = 24;

// The code point at byte offset i and the offset after it; bad UTF-8 reads as
// U+FFFD so it can never pass as white space or a nick character.
UChar32 code_point_at(std::string_view s, std::size_t& i) {
  UChar32 c;
  const auto len = static_cast<int32_t>(s.size());
  auto pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, len, c);
  i = static_cast<std::size_t>(pos);
  return c < 0 ? 0xfffd : c;
}

bool is_white_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; }

bool nick_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::optional<std::string> normalize_nick(std::string_view input) {
  // Trim white space from the start and the end, by code points.
  std::size_t begin = 0;
  while (begin < input.size()) {
    std::size_t next = begin;
    if (!is_white_space(code_point_at(input, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < input.size();) {
    if (!is_white_space(code_point_at(input, i))) end = i;
  }
  std::string_view rest = input.substr(begin, end - begin);
  while (!rest.empty() && rest.front() == '@') rest.remove_prefix(1);
  // No character takes more than 4 bytes, so a longer text cannot lower-case
  // to a valid nick; refusing it here keeps pasted megabytes cheap.
  if (rest.size() > kNickMax * 4) return std::nullopt;

  std::string nick = text::lower_full(rest);
  if (nick.size() < kNickMin || nick.size() > kNickMax) return std::nullopt;
  for (char c : nick) {
    if (!nick_char(c)) return std::nullopt;
  }
  if (nick.front() < 'a' || nick.front() > 'z') return std::nullopt;
  if (nick.back() == '-' || nick.back() == '_') return std::nullopt;
  return nick;
}

PhraseWords::PhraseWords(std::string_view phrase) : phrase_(phrase) {}

PhraseWords::~PhraseWords() { crypto::wipe(phrase_.data(), phrase_.size()); }

std::optional<std::string> PhraseWords::next() {
  while (pos_ < phrase_.size()) {
    std::size_t after = pos_;
    if (!is_white_space(code_point_at(phrase_, after))) break;
    pos_ = after;
  }
  if (pos_ >= phrase_.size()) return std::nullopt;
  const std::size_t start = pos_;
  while (pos_ < phrase_.size()) {
    std::size_t after = pos_;
    if (is_white_space(code_point_at(phrase_, after))) break;
    pos_ = after;
  }
  return text::lower_full(std::string_view(phrase_).substr(start, pos_ - start));
}

}  // namespace qf::account
