// The strict reader: one left-to-right pass, recursion bounded by the depth
// limit, faults with the exact texts and positions.
//
// Positions: a syntax fault counts the bytes up to and including the byte at
// which it was found; a text that ended too early counts all of it. Faults of
// meaning (reported by callers through error_after) count the bytes consumed.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "core/crypto/bytes.h"
#include "core/json/json.h"
#include "core/json/scan.h"

namespace qf::json {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectEnd = "expected `,` or `}`";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kOutOfRange = "number out of range";
constexpr std::string_view kRecursion = "recursion limit exceeded";
constexpr std::string_view kTrailing = "trailing characters";

inline bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where a value that is checked but not built puts its text: nowhere.
struct NoText {
  void append(const char*, std::size_t) {}
  NoText& operator+=(char) { return *this; }
};

template <class Text>
void append_utf8(Text& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// For a decimal text that std::from_chars found out of range: does its value
// lie beyond the largest double (true) or below the smallest (false)? The
// decimal exponent of the first significant digit tells them apart, because
// out-of-range values are hundreds of orders of magnitude from 1.
bool overflows(std::string_view num) {
  std::size_t i = 0;
  if (i < num.size() && num[i] == '-') ++i;
  std::int64_t e10 = 0;
  std::size_t int_start = i;
  while (i < num.size() && is_digit(num[i])) ++i;
  bool int_zero = (i - int_start == 1 && num[int_start] == '0');
  if (!int_zero) {
    e10 = static_cast<std::int64_t>(i - int_start);
  }
  if (i < num.size() && num[i] == '.') {
    ++i;
    std::int64_t zeros = 0;
    bool seen = false;
    while (i < num.size() && is_digit(num[i])) {
      if (int_zero && !seen) {
        if (num[i] == '0') {
          ++zeros;
        } else {
          seen = true;
        }
      }
      ++i;
    }
    if (int_zero) e10 = -zeros;
  }
  if (i < num.size() && (num[i] == 'e' || num[i] == 'E')) {
    ++i;
    bool neg = false;
    if (num[i] == '+' || num[i] == '-') neg = num[i++] == '-';
    std::int64_t exp = 0;
    for (; i < num.size(); ++i) {
      exp = std::min<std::int64_t>(exp * 10 + (num[i] - '0'), 1'000'000'000);
    }
    e10 += neg ? -exp : exp;
  }
  return e10 > 0;
}

// From this many items an array doubles into memory advised as huge pages
// (about 2.5 MiB of values): faulting in fresh pages took a sixth of the
// parse of a 1 MiB flat array of numbers, and nothing of a 16 KiB one, which
// made the parse time grow faster than the text.
constexpr std::size_t kLargeArrayItems = 1u << 16;

// What push_back does when full, with the advice given before the new block
// is touched.
void grow_large(Array& items) {
  Array bigger;
  bigger.reserve(2 * items.size());
  crypto::advise_huge_pages(bigger.data(), bigger.capacity() * sizeof(Value));
  for (Value& v : items) bigger.push_back(std::move(v));
  items.swap(bigger);
}

}  // namespace

std::string DecodeError::display() const {
  if (!has_position) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Reader::Reader(std::string_view text) : text_(text), remaining_depth_(kMaxDepth + 1) {}

void Reader::skip_ws() {
  while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
}

int Reader::peek() {
  skip_ws();
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

DecodeError Reader::error_at(std::size_t consumed, std::string message) const {
  consumed = std::min(consumed, text_.size());
  std::string_view before = text_.substr(0, consumed);
  std::size_t last_lf = before.rfind('\n');
  std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  DecodeError e;
  e.message = std::move(message);
  e.has_position = true;
  e.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  e.column = consumed - line_start;
  return e;
}

DecodeError Reader::error_after(std::string message) const { return error_at(pos_, std::move(message)); }

bool Reader::fail_upto(std::size_t upto, std::string_view message) {
  error_ = error_at(upto, std::string(message));
  return false;
}

bool Reader::fail_here(std::string_view message) {
  return fail_upto(std::min(pos_ + 1, text_.size()), message);
}

DecodeError Reader::take_error() { return std::move(error_); }

DecodeError Reader::fault_here(std::string_view message) {
  fail_here(message);
  return take_error();
}

bool Reader::enter() {
  if (remaining_depth_ == 1) return fail_here(kRecursion);
  --remaining_depth_;
  ++pos_;
  return true;
}

template <bool kBuild>
bool Reader::parse_value(Value& out) {
  skip_ws();
  if (pos_ == text_.size()) return fail_upto(pos_, kEofValue);
  switch (text_[pos_]) {
    case '"': {
      ++pos_;
      if constexpr (kBuild) {
        // Read straight into the value's own string.
        out = Value::string({});
        return parse_string_body(out.as_string());
      } else {
        NoText none;
        return parse_string_body(none);
      }
    }
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return parse_number(out);
    case 't':
      if (!parse_literal("true")) return false;
      out = Value::boolean(true);
      return true;
    case 'f':
      if (!parse_literal("false")) return false;
      out = Value::boolean(false);
      return true;
    case 'n':
      if (!parse_literal("null")) return false;
      out = Value();
      return true;
    case '[':
      return parse_array<kBuild>(out);
    case '{':
      return parse_object<kBuild>(out);
    default:
      return fail_here(kExpectedValue);
  }
}

bool Reader::parse_literal(std::string_view word) {
  ++pos_;  // the first letter chose the word
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (pos_ == text_.size()) return fail_upto(pos_, kEofValue);
    if (text_[pos_] != word[i]) return fail_here(kExpectedIdent);
    ++pos_;
  }
  return true;
}

bool Reader::parse_number(Value& out) {
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  bool neg = false;
  if (text_[pos_] == '-') {
    neg = true;
    ++pos_;
    if (pos_ == n) return fail_upto(pos_, kInvalidNumber);
    if (!is_digit(text_[pos_])) return fail_here(kInvalidNumber);
  }
  std::uint64_t mag = 0;
  bool too_big = false;
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < n && is_digit(text_[pos_])) return fail_here(kInvalidNumber);
  } else {
    while (pos_ < n && is_digit(text_[pos_])) {
      unsigned d = static_cast<unsigned>(text_[pos_] - '0');
      if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) too_big = true;
      mag = mag * 10 + d;
      ++pos_;
    }
  }
  bool is_float = false;
  if (pos_ < n && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ == n) return fail_upto(pos_, kEofValue);
    if (!is_digit(text_[pos_])) return fail_here(kInvalidNumber);
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ == n) return fail_upto(pos_, kEofValue);
    if (!is_digit(text_[pos_])) return fail_here(kInvalidNumber);
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  if (!is_float && !too_big) {
    if (!neg) {
      out = Value::u64(mag);
      return true;
    }
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (mag != 0 && mag <= kMinMagnitude) {
      // -(2^63) has no positive counterpart in int64: go through the unsigned.
      out = Value::i64(static_cast<std::int64_t>(~mag + 1));
      return true;
    }
    // "-0" and integers below -2^63 are floats.
  }
  std::string_view num = text_.substr(start, pos_ - start);
  double d = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow as out of range too, leaving d untouched;
    // a value too small for a double reads as zero.
    if (overflows(num)) return fail_upto(pos_, kOutOfRange);
    d = neg ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != num.data() + num.size()) {
    return fail_upto(pos_, kInvalidNumber);  // not reached: the text was checked above
  }
  out = Value::f64(d);
  return true;
}

template <class Text>
bool Reader::parse_string_body(Text& out) {
  const std::size_t n = text_.size();
  [[maybe_unused]] const std::size_t start = pos_;  // for a string not kept
  std::uint64_t seen = 0;
  for (;;) {
    std::size_t run = pos_;
    pos_ += detail::plain_run(text_, pos_, seen);
    out.append(text_.data() + run, pos_ - run);
    if (pos_ == n) return fail_upto(n, kEofString);
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      // Checked on the whole string once it is complete, so an earlier
      // control character or the end of the text is reported first. Escapes
      // only ever add whole, valid sequences, so checking the decoded bytes
      // is checking the raw ones, and raw runs without a byte of 0x80 or
      // above are valid as they are. For the same reason a string that is
      // not kept is checked in its raw form, its escapes' ASCII included:
      // its raw runs are valid exactly when the decoded bytes are.
      if ((seen & 0x8080808080808080u) != 0) {
        bool valid = false;
        if constexpr (std::is_same_v<Text, std::string>) {
          valid = is_valid_utf8(out);
        } else {
          valid = is_valid_utf8(text_.substr(start, pos_ - 1 - start));
        }
        if (!valid) return fail_upto(pos_, kInvalidUnicode);
      }
      return true;
    }
    if (c < 0x20) return fail_here(kControlChar);
    // A backslash.
    ++pos_;
    if (pos_ == n) return fail_upto(n, kEofString);
    char e = text_[pos_];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [&](std::uint32_t& v) {
          v = 0;
          for (int i = 0; i < 4; ++i) {
            if (pos_ == n) return fail_upto(n, kEofString);
            int h = hex_value(static_cast<unsigned char>(text_[pos_]));
            if (h < 0) return fail_here(kInvalidEscape);
            v = v * 16 + static_cast<std::uint32_t>(h);
            ++pos_;
          }
          return true;
        };
        ++pos_;
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_upto(pos_, kLoneSurrogate);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A leading surrogate must be followed by the escape of a trailing one.
          for (char want : {'\\', 'u'}) {
            if (pos_ == n) return fail_upto(n, kEofString);
            if (text_[pos_] != want) return fail_here(kEndOfHexEscape);
            ++pos_;
          }
          std::uint32_t low = 0;
          if (!hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail_upto(pos_, kLoneSurrogate);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        continue;  // pos_ already stands after the escape
      }
      default:
        return fail_here(kInvalidEscape);
    }
    ++pos_;
  }
}

template <bool kBuild>
bool Reader::parse_array(Value& out) {
  if (!enter()) return false;
  [[maybe_unused]] Array items;
  skip_ws();
  if (pos_ == text_.size()) return fail_upto(pos_, kEofList);
  if (text_[pos_] != ']') {
    for (;;) {
      if constexpr (kBuild) {
        if (items.size() == items.capacity() && items.size() >= kLargeArrayItems) grow_large(items);
        items.emplace_back();
        if (!parse_value<true>(items.back())) return false;
      } else {
        // `out` takes each item in turn; only scalars are ever put there.
        if (!parse_value<false>(out)) return false;
      }
      skip_ws();
      if (pos_ == text_.size()) return fail_upto(pos_, kEofList);
      char c = text_[pos_];
      if (c == ']') break;
      if (c != ',') return fail_here(kExpectedListEnd);
      ++pos_;
      skip_ws();
      if (pos_ == text_.size()) return fail_upto(pos_, kEofValue);
      if (text_[pos_] == ']') return fail_here(kTrailingComma);
    }
  }
  ++pos_;
  ++remaining_depth_;
  if constexpr (kBuild) out = Value::array(std::move(items));
  return true;
}

template <bool kBuild>
bool Reader::parse_object(Value& out) {
  if (!enter()) return false;
  [[maybe_unused]] Object members;
  skip_ws();
  if (pos_ == text_.size()) return fail_upto(pos_, kEofObject);
  if (text_[pos_] != '}') {
    if (text_[pos_] != '"') return fail_here(kKeyMustBeString);
    [[maybe_unused]] NoText no_key;
    for (;;) {
      // At the key's opening quote.
      ++pos_;
      [[maybe_unused]] Member* m = nullptr;
      if constexpr (kBuild) {
        m = &members.emplace_back();
        if (!parse_string_body(m->key)) return false;
      } else {
        if (!parse_string_body(no_key)) return false;
      }
      skip_ws();
      if (pos_ == text_.size()) return fail_upto(pos_, kEofObject);
      if (text_[pos_] != ':') return fail_here(kExpectedColon);
      ++pos_;
      if constexpr (kBuild) {
        if (!parse_value<true>(m->value)) return false;
      } else {
        if (!parse_value<false>(out)) return false;
      }
      skip_ws();
      if (pos_ == text_.size()) return fail_upto(pos_, kEofObject);
      char c = text_[pos_];
      if (c == '}') break;
      if (c != ',') return fail_here(kExpectedObjectEnd);
      ++pos_;
      skip_ws();
      if (pos_ == text_.size()) return fail_upto(pos_, kEofValue);
      c = text_[pos_];
      if (c == '}') return fail_here(kTrailingComma);
      if (c != '"') return fail_here(kKeyMustBeString);
    }
  }
  ++pos_;
  ++remaining_depth_;
  if constexpr (kBuild) out = Value::object(std::move(members));
  return true;
}

// ---------------------------------------------------------------------------
// The step-by-step face.

Decoded<Value> Reader::read_value() {
  Value v;
  if (!parse_value<true>(v)) return take_error();
  return v;
}

Result<void, DecodeError> Reader::skip_value() {
  Value scalar;
  if (!parse_value<false>(scalar)) return take_error();
  return {};
}

Decoded<std::string> Reader::read_string() {
  skip_ws();
  assert(pos_ < text_.size() && text_[pos_] == '"');
  ++pos_;
  std::string s;
  if (!parse_string_body(s)) return take_error();
  return s;
}

Result<void, DecodeError> Reader::begin_object() {
  skip_ws();
  assert(pos_ < text_.size() && text_[pos_] == '{');
  if (!enter()) return take_error();
  first_.push_back(1);
  return {};
}

Result<void, DecodeError> Reader::begin_array() {
  skip_ws();
  assert(pos_ < text_.size() && text_[pos_] == '[');
  if (!enter()) return take_error();
  first_.push_back(1);
  return {};
}

Decoded<bool> Reader::next_entry(char close, std::string_view eof, std::string_view expected_end) {
  assert(!first_.empty());
  skip_ws();
  if (pos_ == text_.size()) return error_at(pos_, std::string(eof));
  if (text_[pos_] == close) {
    ++pos_;
    ++remaining_depth_;
    first_.pop_back();
    return false;
  }
  if (first_.back()) {
    first_.back() = 0;
    return true;
  }
  if (text_[pos_] != ',') return fault_here(expected_end);
  ++pos_;
  skip_ws();
  if (pos_ == text_.size()) return error_at(pos_, std::string(kEofValue));
  if (text_[pos_] == close) return fault_here(kTrailingComma);
  return true;
}

Decoded<bool> Reader::next_key(std::string& key) {
  auto more = next_entry('}', kEofObject, kExpectedObjectEnd);
  if (!more || !*more) return more;
  if (text_[pos_] != '"') return fault_here(kKeyMustBeString);
  ++pos_;
  key.clear();
  if (!parse_string_body(key)) return take_error();
  return true;
}

Result<void, DecodeError> Reader::read_colon() {
  skip_ws();
  if (pos_ == text_.size()) return error_at(pos_, std::string(kEofObject));
  if (text_[pos_] != ':') return fault_here(kExpectedColon);
  ++pos_;
  return {};
}

Decoded<bool> Reader::next_element() { return next_entry(']', kEofList, kExpectedListEnd); }

Result<void, DecodeError> Reader::finish() {
  skip_ws();
  if (pos_ < text_.size()) return fault_here(kTrailing);
  return {};
}

Decoded<Value> parse(std::string_view text) {
  Reader r(text);
  auto v = r.read_value();
  if (!v) return v;
  if (auto end = r.finish(); !end) return Unexpected<DecodeError>{end.error()};
  return v;
}

}  // namespace qf::json
