// Texts of decoding faults, value descriptions and UTF-8 checks.
#include "core/json/json.h"

namespace qf::json {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when none starts there.
// `prefix` gets the length of the longest start of a valid sequence, so that
// a broken sequence is replaced by one U+FFFD (maximal subpart rule).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& prefix) {
  auto byte = [&](std::size_t k) -> int {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1;
  };
  int c = byte(0);
  prefix = 1;
  if (c < 0x80) return 1;
  int need;
  int lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // UTF-16 surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  for (int k = 1; k <= need; ++k) {
    int b = byte(static_cast<std::size_t>(k));
    int min = k == 1 ? lo : 0x80;
    int max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
    prefix = static_cast<std::size_t>(k) + 1;
  }
  return static_cast<std::size_t>(need) + 1;
}

std::string quoted_for_description(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Plain ASCII runs are the common case.
    while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    if (i == n) break;
    std::size_t prefix;
    std::size_t len = utf8_sequence(s, i, prefix);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t prefix;
    std::size_t len = utf8_sequence(s, i, prefix);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += prefix;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  return out;
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: return "null";
    case Kind::kBool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::kU64: return "integer `" + std::to_string(v.as_u64()) + "`";
    case Kind::kI64: return "integer `" + std::to_string(v.as_i64()) + "`";
    case Kind::kF64: return "floating point `" + format_float(v.as_f64()) + "`";
    case Kind::kString: return "string " + quoted_for_description(v.as_string());
    case Kind::kArray: return "sequence";
    case Kind::kObject: return "map";
  }
  return "null";
}

std::string invalid_type(const Value& found, std::string_view expected) {
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found_description, std::string_view expected) {
  return "invalid value: " + std::string(found_description) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

std::string unknown_variant(std::string_view got, std::span<const std::string_view> names) {
  std::string out = "unknown variant `" + std::string(got) + "`, expected ";
  if (names.empty()) return out + "nothing";
  out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string count_elements(std::size_t k) {
  return k == 1 ? std::string("1 element") : std::to_string(k) + " elements";
}

}  // namespace qf::json
