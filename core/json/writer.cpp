// The writers: compact, compact with sorted keys, and pretty (2-space indent).
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <numeric>

#include "core/json/json.h"
#include "core/json/scan.h"

namespace qf::json {
namespace {

// Turns values into JSON text appended to a string. A Writer is driven by calls in document order:
// its first_ stack holds one flag per open container to tell whether a comma is due, and
// after_key_ marks that the next value belongs to the key just written. The tree functions walk a
// Value recursively through those same public calls, so trees and directly written data share
// separators, escapes and number forms. Each begin needs its matching end, and each value in an
// object needs a key before it.
void write_tree(Writer& w, const Value& v, bool sort_keys) {
  switch (v.kind()) {
    case Kind::kNull: w.null(); return;
    case Kind::kBool: w.boolean(v.as_bool()); return;
    case Kind::kU64: w.u64(v.as_u64()); return;
    case Kind::kI64: w.i64(v.as_i64()); return;
    case Kind::kF64: w.f64(v.as_f64()); return;
    case Kind::kString: w.string(v.as_string()); return;
    case Kind::kArray:
      w.begin_array();
      for (const Value& item : v.as_array()) write_tree(w, item, sort_keys);
      w.end_array();
      return;
    case Kind::kObject: {
      const Object& members = v.as_object();
      w.begin_object();
      if (!sort_keys) {
        for (const Member& m : members) {
          w.key(m.key);
          write_tree(w, m.value, sort_keys);
        }
      } else {
        // std::string compares bytes as unsigned; stable keeps repeated keys in
        // document order.
        std::vector<std::size_t> order(members.size());
        // Positions are sorted instead of members, which leaves the const tree alone: the keys b,
        // a, a are written in the order 1, 2, 0.
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return members[a].key < members[b].key; });
        for (std::size_t i : order) {
          w.key(members[i].key);
          write_tree(w, members[i].value, sort_keys);
        }
      }
      w.end_object();
      return;
    }
  }
}

std::string render(const Value& v, Writer::Style style, bool sort_keys) {
  std::string out;
  Writer w(out, style);
  w.value(v, sort_keys);
  return out;
}

}  // namespace

// Bytes that need an escape: '"', '\\' and controls (detail::plain_run
// stops at them). Everything else, '/', 0x7F and every byte of a multi-byte
// sequence included, is written as is.
void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  const std::size_t n = text.size();
  // Each round copies a plain run, possibly empty, and then escapes the one byte that stopped it,
  // so i moves forward every time. For a"b that is a, then \", then b.
  while (i < n) {
    std::size_t run = i;
    // Required by plain_run; its result is not used here.
    std::uint64_t seen = 0;
    i += detail::plain_run(text, i, seen);
    out.append(text.data() + run, i - run);
    if (i == n) break;
    unsigned char c = static_cast<unsigned char>(text[i++]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out += '"';
}

// Starts from the shortest digits that read back as the same double. The texts for NaN and the
// infinities are not JSON and serve descriptions only, as Writer::f64 turns such numbers into null
// first.
std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  (void)ec;  // 64 bytes always suffice for the shortest form
  std::string s(buf, end);
  std::size_t e = s.find('e');
  if (e != std::string::npos) {
    // "1e+20" -> "1e20", "1e-07" -> "1e-7".
    std::string mantissa = s.substr(0, e);
    std::size_t i = e + 1;
    bool neg = false;
    // Steps over the sign and remembers only a minus. The zeros are then skipped up to, but not
    // including, the last digit, so the exponent cannot become empty.
    if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
    while (i + 1 < s.size() && s[i] == '0') ++i;
    return mantissa + (neg ? "e-" : "e") + s.substr(i);
  }
  // A whole number such as 100 has neither point nor exponent here and becomes 100.0, which keeps
  // it a float when read back.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string to_compact(const Value& v) { return render(v, Writer::Style::kCompact, false); }
std::string to_compact_sorted(const Value& v) { return render(v, Writer::Style::kCompact, true); }
std::string to_pretty(const Value& v) { return render(v, Writer::Style::kPretty, false); }

// ---------------------------------------------------------------------------
// Writer

void Writer::separator() {
  // Before an array element or an object key.
  if (first_.empty()) return;
  // The flag is 1 until the container receives its first entry, so [1,2] gets a comma only before
  // the 2.
  if (!first_.back()) out_ += ',';
  first_.back() = 0;
  if (style_ == Style::kPretty) {
    out_ += '\n';
    // The indent follows the number of open containers: four spaces when two are open.
    out_.append(2 * first_.size(), ' ');
  }
}

// A value that follows a key adds nothing, because key() has already placed the separator for the
// pair. Any other value is an array element or the top-level value.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  separator();
}

void Writer::begin_object() {
  // Has to come before the push, since the comma depends on the enclosing container's flag and not
  // on the new one.
  before_value();
  out_ += '{';
  first_.push_back(1);
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(1);
}

void Writer::end_object() { close('}'); }

void Writer::end_array() { close(']'); }

void Writer::close(char bracket) {
  assert(!first_.empty() && !after_key_);
  // A flag still at 1 means nothing was written inside, so an empty container stays on one line in
  // pretty style. It is popped before the indent is computed, which lines the bracket up with the
  // parent's level.
  bool empty = first_.back();
  first_.pop_back();
  if (style_ == Style::kPretty && !empty) {
    out_ += '\n';
    out_.append(2 * first_.size(), ' ');
  }
  out_ += bracket;
}

void Writer::key(std::string_view k) {
  assert(!first_.empty() && !after_key_);
  // Called directly because a key needs the comma and the indent itself; after_key_ then keeps the
  // value from adding them again.
  separator();
  append_string(out_, k);
  out_ += style_ == Style::kPretty ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::u64(std::uint64_t n) {
  before_value();
  // The largest value, 18446744073709551615, has 20 digits, so the conversion cannot run out of
  // room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  out_.append(buf, end);
}

void Writer::i64(std::int64_t n) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  out_.append(buf, end);
}

void Writer::f64(double d) {
  if (!std::isfinite(d)) {
    // JSON has no form for NaN or the infinities. null() calls before_value() itself, so this
    // branch must return before the call below, or an array would get two separators.
    null();
    return;
  }
  before_value();
  out_ += format_float(d);
}

void Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
}

void Writer::value(const Value& v, bool sort_keys) { write_tree(*this, v, sort_keys); }

}  // namespace qf::json
