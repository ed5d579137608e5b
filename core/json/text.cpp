// Texts of decoding faults, value descriptions and UTF-8 checks.
#include "core/json/json.h"

namespace qf::json {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when none starts there.
// `prefix` gets the length of the longest start of a valid sequence, so that
// a broken sequence is replaced by one U+FFFD (maximal subpart rule).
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

// Scalars are shown with their value, arrays and objects by kind alone, so a large container does
// not swell the message. A string is quoted in full.
std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: return "null";
    case Kind::kBool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::kU64: return "integer `" + std::to_string(v.as_u64()) + "`";
    case Kind::kI64: return "integer `" + std::to_string(v.as_i64()) + "`";
    // format_float keeps a decimal point or an exponent, so the float 1.0 is not mistaken for the
    // integer 1.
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

// Takes a finished description, not a Value, so a caller can describe something other than a
// single value, as EnumCodec does with "map".
std::string invalid_value(std::string_view found_description, std::string_view expected) {
  return "invalid value: " + std::string(found_description) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

// Names are listed in the order given, each in backquotes. A single name still gets "one of", and
// an empty list ends in "expected nothing".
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

// Only 1 is singular; zero gives "0 elements".
std::string count_elements(std::size_t k) {
  return k == 1 ? std::string("1 element") : std::to_string(k) + " elements";
}

}  // namespace qf::json
