// The program's one JSON codec: a strict reader, three writers and a small
// declarative record layer. Used for frame headers on the wire, the data
// files, interface commands, the control channel and the tool server.
//
// Why our own: the exact fault texts and their positions, duplicate keys kept
// in document order, the array form of records and the number kinds are
// behaviour that peers and users see.
//
// Reading. `parse(text)` reads one whole JSON text (white space around it
// allowed; only space, tab, LF and CR count as white space). Values nest at
// most `kMaxDepth` levels; the bracket that would open the next level is
// refused with "recursion limit exceeded". Strings must be valid UTF-8 and may
// hold NUL. Numbers become kU64 (no sign, no fraction or exponent, fits 64
// bits), kI64 (minus sign, -2^63..-1) or kF64 (everything else, "-0"
// included; a value too small for a double reads as 0.0, only overflow fails).
// Faults come back as a `DecodeError` whose display is
// "<text> at line L column C" (bytes, not characters; L counts LFs).
// `Reader` gives the same reader step by step, for codecs that must react to a
// key before its value is read (the message tag) and report a fault of
// meaning at the byte where it was found:
//
//   json::Reader r(text);
//   if (r.peek() != '{') ...;
//   if (auto ok = r.begin_object(); !ok) return ok.error();
//   std::string key;
//   for (;;) {
//     auto more = r.next_key(key);           // handles ',', '}' and their faults
//     if (!more) return more.error();
//     if (!*more) break;                      // '}' consumed
//     if (key == "type" && seen) return r.error_after("duplicate field `type`");
//     if (auto c = r.read_colon(); !c) return c.error();
//     auto v = r.read_value();                // any value, depth-limited
//     ...
//   }
//   if (auto end = r.finish(); !end) ...;     // "trailing characters"
//
// Writing. `to_compact` (no white space), `to_compact_sorted` (object keys in
// ascending byte order, for JSON-RPC replies) and `to_pretty` (2-space indent,
// ": ", "{}"/"[]" when empty, no final line break; for data files). Strings
// escape only '"', '\\' and bytes below 0x20 (\b \t \n \f \r, else \u00xx in
// lower case); '/', 0x7F and bytes >= 0x80 pass unchanged. A `Writer` streams
// the same forms straight into a buffer without building a tree.
//
// Records. Describe a C++ struct once; the description reads both the object
// form and the array form with the exact fault texts, and writes the object:
//
//   struct Device { std::string id; std::string dh; std::optional<uint32_t> w; };
//   const json::Record<Device>& device_record() {
//     static const json::Record<Device> r("DeviceInfo", {
//         json::field<&Device::id>("id"),                          // required
//         json::field<&Device::dh>("dh").with_default().omit_when_empty(),
//         json::field<&Device::w>("w"),                            // optional
//     });
//     return r;
//   }
//   auto dev = device_record().parse(R"({"id":"a"})");   // json::Decoded<Device>
//   std::string text = device_record().to_compact(*dev);
//
// Field rules: a std::optional member is optional (absent or null gives none,
// none is written as null); any other member is required ("missing field
// `x`") unless marked with_default(), when an absent key keeps the value the
// member has in a default-constructed record (so give members their defaults
// in the struct) and null is a type fault. omit_when_empty() leaves the key
// out on writing when the value is the empty text, an empty list or map,
// none, false or 0; omit_when(pred) when pred(record) holds. Unknown keys are
// skipped (their values were already checked by the reader); a field given
// twice fails with "duplicate field `x`"; missing required fields are
// reported after the walk, in declaration order. Record faults carry no
// position.
//
// Kinds: a member's type picks its kind (std::string, bool, uint8/16/32/64_t,
// int64_t, double, json::Value, and std::optional / std::vector /
// std::map<std::string, X> of those). Other kinds are given to field():
//   json::field<&Item::from>("from", device_record())            // nested record
//   json::field<&Item::files>("files", json::list_of(file_record()))
//   json::field<&Cfg::account>("account", json::optional_of(account_record()))
//   json::field<&Cfg::declined>("declined",
//       json::map_of(json::default_codec<uint64_t>(), json::Duplicates::kFail))
//   json::field<&Clip::kind>("kind", json::enum_of<ClipKind>({"text", "image", "files"}))
//   json::field<&Ev::at>("at", json::custom<Stamp>("a stamp", read_fn, write_fn))
// Maps default to "the later entry wins" and are written in key byte order.
// Any Codec<T> also reads and writes whole texts (`list_of(r).parse(text)`,
// `.to_pretty(list)`), e.g. a data file holding a list of records.
//
// Message variants: RecordOptions{.variant = true} names the record
// "struct variant <name>" in its texts; read_object(entries) and
// read_array(elements) take the entries or elements the caller kept after
// finding the tag, and write_fields() writes the entries after a "type" entry
// the caller wrote first.
//
// Thread safety: every function is a pure function of its arguments; a
// Reader or Writer is used by one thread at a time. Record descriptions are
// immutable after construction and may be shared by all threads.
// Errors: expected failures are `DecodeError` values; nothing here throws
// except std::bad_alloc.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/result.h"
#include "core/text/unicode.h"

namespace qf::json {

// Arrays and objects nest at most this many levels, counting the outer value
// as level 1. Bounds recursion and memory for hostile input.
inline constexpr int kMaxDepth = 127;

// ---------------------------------------------------------------------------
// Values

enum class Kind : std::uint8_t { kNull, kBool, kU64, kI64, kF64, kString, kArray, kObject };

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;  // document order, repeated keys kept

class Value {
 public:
  Value() noexcept : kind_(Kind::kNull), u_(0) {}
  Value(std::nullptr_t) noexcept : Value() {}
  Value(const Value& other);
  // Moves and destruction of scalars are inline: a large array moves and
  // frees its elements one by one, and most of them are scalars.
  Value(Value&& other) noexcept : kind_(Kind::kNull), u_(0) { take(std::move(other)); }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      if (kind_ >= Kind::kString) destroy();
      take(std::move(other));
    }
    return *this;
  }
  ~Value() {
    if (kind_ >= Kind::kString) destroy();
  }

  static Value boolean(bool b);
  static Value u64(std::uint64_t n);
  // Negative numbers become kI64, the others kU64, as the reader classifies.
  static Value i64(std::int64_t n);
  static Value f64(double d);
  static Value string(std::string s);
  static Value array();  // empty
  static Value array(Array items);
  static Value object();  // empty
  static Value object(Object members);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_u64() const { return kind_ == Kind::kU64; }
  bool is_i64() const { return kind_ == Kind::kI64; }
  bool is_f64() const { return kind_ == Kind::kF64; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  // REQUIRES: the value has that kind.
  bool as_bool() const { assert(is_bool()); return b_; }
  std::uint64_t as_u64() const { assert(is_u64()); return u_; }
  std::int64_t as_i64() const { assert(is_i64()); return i_; }
  double as_f64() const { assert(is_f64()); return f_; }
  const std::string& as_string() const { assert(is_string()); return s_; }
  std::string& as_string() { assert(is_string()); return s_; }
  const Array& as_array() const { assert(is_array()); return a_; }
  Array& as_array() { assert(is_array()); return a_; }
  const Object& as_object() const { assert(is_object()); return o_; }
  Object& as_object() { assert(is_object()); return o_; }

  // The first member with this key, or nullptr (also when not an object).
  const Value* find(std::string_view key) const;
  // Appends a member (REQUIRES: object) or an element (REQUIRES: array).
  Value& add(std::string key, Value v);
  Value& push(Value v);

  // Structural equality; object members compare in order, floats by ==.
  friend bool operator==(const Value& a, const Value& b);

 private:
  void destroy() noexcept;
  void copy_from(const Value& other);
  void move_from(Value&& other) noexcept;
  // REQUIRES: *this holds nothing to free. Leaves `other` null.
  void take(Value&& other) noexcept {
    if (other.kind_ >= Kind::kString) {
      move_from(std::move(other));
    } else {
      kind_ = other.kind_;
      u_ = other.u_;
      other.kind_ = Kind::kNull;
      other.u_ = 0;
    }
  }

  Kind kind_;
  union {
    bool b_;
    std::uint64_t u_;
    std::int64_t i_;
    double f_;
    std::string s_;
    Array a_;
    Object o_;
  };
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// ---------------------------------------------------------------------------
// Errors

// A decoding fault: the exact text and, for faults found while the text itself
// was read, the position. Record faults have no position.
struct DecodeError {
  std::string message;
  bool has_position = false;
  std::size_t line = 0;
  std::size_t column = 0;

  // "<message>" or "<message> at line L column C".
  std::string display() const;
  // For callers that pass it on as a program-wide error (kCorrupt).
  qf::Error to_error() const { return qf::Error::corrupt(display()); }
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

template <class T>
using Decoded = Result<T, DecodeError>;

// ---------------------------------------------------------------------------
// Reading

// Reads one whole JSON text: a value with only white space around it.
Decoded<Value> parse(std::string_view text);

// The reader step by step. It never reads beyond `text`, which must outlive
// the Reader. After a fault the Reader is spent.
class Reader {
 public:
  explicit Reader(std::string_view text);

  // Bytes consumed so far.
  std::size_t offset() const { return pos_; }
  // Skips white space and returns the next byte (0..255), or -1 at the end.
  int peek();

  // One whole value (string, number, literal, array, object) at the current
  // nesting depth. White space before it is skipped.
  Decoded<Value> read_value();
  // A string, escapes decoded. REQUIRES: peek() == '"'.
  Decoded<std::string> read_string();
  // One whole value checked exactly as read_value checks it (the same fault
  // at the same position), but not built: it costs no memory whatever its
  // size, for a reader that decides from the key whether a value is worth
  // building (an unknown key's value, or one read only once something
  // after it has been checked). White space before it is skipped; offset()
  // before and after it gives the value's text.
  Result<void, DecodeError> skip_value();

  // Enters an array or object: counts one level of depth and fails with
  // "recursion limit exceeded" at the bracket when the limit is reached.
  // REQUIRES: peek() == '{' (or '[').
  Result<void, DecodeError> begin_object();
  Result<void, DecodeError> begin_array();
  // Moves to the next entry of the innermost open object and reads its key.
  // false: the closing brace was consumed and the object is closed.
  Decoded<bool> next_key(std::string& key);
  // The ':' after a key.
  Result<void, DecodeError> read_colon();
  // true: an element follows (read it next); false: ']' consumed, closed.
  Decoded<bool> next_element();
  // Only white space may remain: else "trailing characters".
  Result<void, DecodeError> finish();

  // A fault of meaning, positioned after the bytes consumed so far (e.g.
  // after a key's closing quote, after a value, or before a bracket that
  // peek() returned and that was not consumed).
  DecodeError error_after(std::string message) const;
  // The same with the position given as a byte count from the start.
  DecodeError error_at(std::size_t consumed, std::string message) const;

 private:
  // kBuild false: every check, nothing kept (skip_value); `out` then only
  // ever takes scalars.
  template <bool kBuild>
  bool parse_value(Value& out);
  // Text: std::string, or a sink that keeps nothing.
  template <class Text>
  bool parse_string_body(Text& out);
  bool parse_number(Value& out);
  bool parse_literal(std::string_view word);
  template <bool kBuild>
  bool parse_array(Value& out);
  template <bool kBuild>
  bool parse_object(Value& out);
  bool enter();  // at '[' or '{': counts a level of depth, consumes the bracket
  void skip_ws();
  bool fail_here(std::string_view message);   // column includes the byte at pos_
  bool fail_upto(std::size_t upto, std::string_view message);
  DecodeError take_error();
  DecodeError fault_here(std::string_view message);
  // The step of next_key and next_element: consumes the closing bracket
  // (false) or the ',' before a later entry (true, at its first byte).
  Decoded<bool> next_entry(char close, std::string_view eof, std::string_view expected_end);

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_;
  std::vector<std::uint8_t> first_;  // per open container: next entry is the first
  DecodeError error_;
};

// ---------------------------------------------------------------------------
// Writing

// Appends text as a JSON string: quotes and the escapes described above.
void append_string(std::string& out, std::string_view text);
// Shortest text that reads back as the same double, always with a decimal
// point or an exponent: "80.0", "1.5", "1e20", "-0.0", "1e-7".
std::string format_float(double d);

std::string to_compact(const Value& v);
std::string to_compact_sorted(const Value& v);
std::string to_pretty(const Value& v);

// Streams JSON into a caller's buffer. The caller keeps the structure valid
// (key before each object value, balanced begin/end); this is asserted.
class Writer {
 public:
  enum class Style : std::uint8_t { kCompact, kPretty };
  explicit Writer(std::string& out, Style style = Style::kCompact) : out_(out), style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void null();
  void boolean(bool b);
  void u64(std::uint64_t n);
  void i64(std::int64_t n);
  void f64(double d);  // non-finite values are written as null
  void string(std::string_view s);
  // A whole value tree; sort_keys orders object members by key bytes.
  void value(const Value& v, bool sort_keys = false);

 private:
  void before_value();
  void separator();
  void close(char bracket);

  std::string& out_;
  Style style_;
  bool after_key_ = false;
  std::vector<std::uint8_t> first_;  // per open container
};

// ---------------------------------------------------------------------------
// Texts of decoding faults, for record codecs and the message codec.

// "boolean `true`", "integer `-1`", "floating point `80.0`",
// "string \"a\\\"b\"", "null", "sequence", "map".
std::string describe(const Value& v);
// "invalid type: <describe(found)>, expected <expected>"
std::string invalid_type(const Value& found, std::string_view expected);
// "invalid value: <found_description>, expected <expected>"
std::string invalid_value(std::string_view found_description, std::string_view expected);
std::string missing_field(std::string_view name);    // "missing field `x`"
std::string duplicate_field(std::string_view name);  // "duplicate field `x`"
// "unknown variant `x`, expected one of `a`, `b`"
std::string unknown_variant(std::string_view got, std::span<const std::string_view> names);
// "invalid length n, expected <expected>"
std::string invalid_length(std::size_t n, std::string_view expected);
// "1 element" / "k elements"
std::string count_elements(std::size_t k);

// UTF-8 validity and repair live in core/text; named here too because every
// writer of peer-visible text needs them beside the codec.
using text::is_valid_utf8;
using text::to_valid_utf8;

// ---------------------------------------------------------------------------
// Record layer

// How one C++ type maps to JSON. Implementations work on untyped pointers so
// that one compiled reader serves every record; the typed `Codec<T>` and
// `Record<C>` handles keep the pointers honest.
class CodecBase {
 public:
  virtual ~CodecBase() = default;
  // What "expected ..." names for this kind ("a string", "u16", "struct X").
  virtual const std::string& expected() const = 0;
  // Converts v into *out (an existing T); on failure sets err to the text.
  virtual bool read(const Value& v, void* out, std::string& err) const = 0;
  virtual void write(Writer& w, const void* in) const = 0;
  // The empty text, an empty list or map, none, false or 0.
  virtual bool is_empty(const void* in) const = 0;
  // Overwrites every text the value holds with zeros, lengths kept: for a
  // value read from bytes nobody has checked yet, before it is let go.
  // Kinds without texts leave it as it is.
  virtual void wipe(void* in) const { (void)in; }
};

template <class T>
struct Codec {
  std::shared_ptr<const CodecBase> impl;

  Decoded<T> read(const Value& v) const {
    T out{};
    std::string err;
    if (!impl->read(v, &out, err)) return Unexpected<DecodeError>{{std::move(err)}};
    return out;
  }
  void write(Writer& w, const T& v) const { impl->write(w, &v); }

  // A whole JSON text (e.g. a file holding a list of records).
  Decoded<T> parse(std::string_view text) const;
  std::string to_compact(const T& v) const { return render(v, false); }
  std::string to_pretty(const T& v) const { return render(v, true); }

 private:
  std::string render(const T& v, bool pretty) const;
};

enum class Duplicates : std::uint8_t { kFail, kLaterWins };

namespace detail {

struct SeqOps {
  std::size_t (*size)(const void*);
  void (*clear)(void*);
  // Appends one default-constructed element and returns it. Lists grow one
  // element at a time while they are read, so a long array of tiny JSON
  // values cannot make room for as many large records up front.
  void* (*append)(void*);
  void* (*at)(void*, std::size_t);
};
struct OptOps {
  bool (*has)(const void*);
  void (*reset)(void*);
  void* (*emplace)(void*);
  const void* (*get)(const void*);
};
struct MapOps {
  std::size_t (*size)(const void*);
  void (*clear)(void*);
  bool (*contains)(const void*, const std::string&);
  void* (*fresh)(void*, const std::string&);  // slot for key holding a default T
  void (*visit)(const void*, void* ctx, void (*fn)(void* ctx, const std::string& key, const void* value));
};
struct EnumOps {
  std::size_t (*get)(const void*);
  void (*set)(void*, std::size_t);
};

template <class T>
const SeqOps& vector_ops() {
  static_assert(!std::is_same_v<T, bool>, "std::vector<bool> is not supported");
  static constexpr SeqOps ops{
      [](const void* v) { return static_cast<const std::vector<T>*>(v)->size(); },
      [](void* v) { static_cast<std::vector<T>*>(v)->clear(); },
      [](void* v) -> void* { return &static_cast<std::vector<T>*>(v)->emplace_back(); },
      [](void* v, std::size_t i) -> void* { return &(*static_cast<std::vector<T>*>(v))[i]; },
  };
  return ops;
}
template <class T>
const OptOps& optional_ops() {
  static constexpr OptOps ops{
      [](const void* o) { return static_cast<const std::optional<T>*>(o)->has_value(); },
      [](void* o) { static_cast<std::optional<T>*>(o)->reset(); },
      [](void* o) -> void* { return &static_cast<std::optional<T>*>(o)->emplace(); },
      [](const void* o) -> const void* { return &**static_cast<const std::optional<T>*>(o); },
  };
  return ops;
}
template <class T>
const MapOps& map_ops() {
  using M = std::map<std::string, T>;
  static constexpr MapOps ops{
      [](const void* m) { return static_cast<const M*>(m)->size(); },
      [](void* m) { static_cast<M*>(m)->clear(); },
      [](const void* m, const std::string& k) { return static_cast<const M*>(m)->count(k) != 0; },
      [](void* m, const std::string& k) -> void* {
        auto& slot = (*static_cast<M*>(m))[k];
        slot = T{};
        return &slot;
      },
      [](const void* m, void* ctx, void (*fn)(void*, const std::string&, const void*)) {
        for (const auto& [k, v] : *static_cast<const M*>(m)) fn(ctx, k, &v);
      },
  };
  return ops;
}
template <class E>
const EnumOps& enum_ops() {
  static constexpr EnumOps ops{
      [](const void* e) { return static_cast<std::size_t>(*static_cast<const E*>(e)); },
      [](void* e, std::size_t i) { *static_cast<E*>(e) = static_cast<E>(i); },
  };
  return ops;
}

std::shared_ptr<const CodecBase> string_codec();
std::shared_ptr<const CodecBase> bool_codec();
std::shared_ptr<const CodecBase> u8_codec();
std::shared_ptr<const CodecBase> u16_codec();
std::shared_ptr<const CodecBase> u32_codec();
std::shared_ptr<const CodecBase> u64_codec();
std::shared_ptr<const CodecBase> i64_codec();
std::shared_ptr<const CodecBase> f64_codec();
std::shared_ptr<const CodecBase> value_codec();
std::shared_ptr<const CodecBase> make_list(std::shared_ptr<const CodecBase> elem, const SeqOps& ops);
std::shared_ptr<const CodecBase> make_optional(std::shared_ptr<const CodecBase> inner, const OptOps& ops);
std::shared_ptr<const CodecBase> make_map(std::shared_ptr<const CodecBase> value, const MapOps& ops,
                                          Duplicates dup);
std::shared_ptr<const CodecBase> make_enum(std::vector<std::string> names, const EnumOps& ops);
// Overwrites the text's bytes with zeros (CodecBase::wipe).
void wipe_text(std::string& text);
// The same for every text of a JSON value: its strings, and the keys and
// values of its objects.
void wipe_value(Value& v);

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_string_map : std::false_type {};
template <class T> struct is_string_map<std::map<std::string, T>> : std::true_type {};
template <class T> inline constexpr bool always_false = false;

template <class M> struct member_traits;
template <class C, class T> struct member_traits<T C::*> {
  using record = C;
  using type = T;
};

}  // namespace detail

template <class T>
Codec<std::vector<T>> list_of(const Codec<T>& elem) {
  return {detail::make_list(elem.impl, detail::vector_ops<T>())};
}
template <class T>
Codec<std::optional<T>> optional_of(const Codec<T>& inner) {
  return {detail::make_optional(inner.impl, detail::optional_ops<T>())};
}
// A JSON object with text keys; `dup` decides what a repeated key does
// (kFail: "duplicate field `k`"). Written in ascending byte order of keys.
template <class T>
Codec<std::map<std::string, T>> map_of(const Codec<T>& value, Duplicates dup = Duplicates::kLaterWins) {
  return {detail::make_map(value.impl, detail::map_ops<T>(), dup)};
}
// An enumeration without data whose members 0..n-1 are named `names`: read
// from the exact name, or from a map with one entry {"name": null or {}};
// written as the name.
template <class E>
Codec<E> enum_of(std::initializer_list<std::string_view> names) {
  static_assert(std::is_enum_v<E>);
  return {detail::make_enum(std::vector<std::string>(names.begin(), names.end()), detail::enum_ops<E>())};
}

// A hand-written kind. `read` sets err to the fault's text on failure.
template <class T>
Codec<T> custom(std::string expected, bool (*read)(const Value& v, T& out, std::string& err),
                void (*write)(Writer& w, const T& in), bool (*is_empty)(const T& in) = nullptr) {
  struct Impl final : CodecBase {
    std::string expected_;
    bool (*read_)(const Value&, T&, std::string&);
    void (*write_)(Writer&, const T&);
    bool (*empty_)(const T&);
    const std::string& expected() const override { return expected_; }
    bool read(const Value& v, void* out, std::string& err) const override {
      return read_(v, *static_cast<T*>(out), err);
    }
    void write(Writer& w, const void* in) const override { write_(w, *static_cast<const T*>(in)); }
    bool is_empty(const void* in) const override { return empty_ && empty_(*static_cast<const T*>(in)); }
    void wipe(void* in) const override {
      if constexpr (std::is_same_v<T, std::string>) detail::wipe_text(*static_cast<T*>(in));
    }
  };
  auto impl = std::make_shared<Impl>();
  impl->expected_ = std::move(expected);
  impl->read_ = read;
  impl->write_ = write;
  impl->empty_ = is_empty;
  return {std::move(impl)};
}

// The codec a member type gets when the field names none: texts, booleans,
// u8/u16/u32/u64, i64, f64, Value (any JSON), and optional / vector / map of
// those. Records, enums and custom kinds are always given explicitly.
template <class T>
Codec<T> default_codec() {
  if constexpr (std::is_same_v<T, std::string>) return {detail::string_codec()};
  else if constexpr (std::is_same_v<T, bool>) return {detail::bool_codec()};
  else if constexpr (std::is_same_v<T, std::uint8_t>) return {detail::u8_codec()};
  else if constexpr (std::is_same_v<T, std::uint16_t>) return {detail::u16_codec()};
  else if constexpr (std::is_same_v<T, std::uint32_t>) return {detail::u32_codec()};
  else if constexpr (std::is_same_v<T, std::uint64_t>) return {detail::u64_codec()};
  else if constexpr (std::is_same_v<T, std::int64_t>) return {detail::i64_codec()};
  else if constexpr (std::is_same_v<T, double>) return {detail::f64_codec()};
  else if constexpr (std::is_same_v<T, Value>) return {detail::value_codec()};
  else if constexpr (detail::is_optional<T>::value) return optional_of(default_codec<typename T::value_type>());
  else if constexpr (detail::is_vector<T>::value) return list_of(default_codec<typename T::value_type>());
  else if constexpr (detail::is_string_map<T>::value) return map_of(default_codec<typename T::mapped_type>());
  else static_assert(detail::always_false<T>, "name this field's codec (a Record, enum_of, custom)");
}

template <class T>
Decoded<T> Codec<T>::parse(std::string_view text) const {
  auto v = json::parse(text);
  if (!v) return Unexpected<DecodeError>{v.error()};
  return read(*v);
}

template <class T>
std::string Codec<T>::render(const T& v, bool pretty) const {
  std::string out;
  Writer w(out, pretty ? Writer::Style::kPretty : Writer::Style::kCompact);
  write(w, v);
  return out;
}

enum class Presence : std::uint8_t {
  kRequired,  // absent: "missing field `x`"
  kOptional,  // absent or null: none (std::optional members)
  kDefault,   // absent: the member keeps its default; null is a type fault
};

struct FieldDesc {
  std::string name;
  std::shared_ptr<const CodecBase> codec;
  void* (*get)(void* record) = nullptr;
  Presence presence = Presence::kRequired;
  bool omit_when_empty = false;
  std::function<bool(const void* record)> omit_if;  // empty: never
};

template <class C>
struct Field {
  FieldDesc desc;
  // Absent on read: keep the value of a default-constructed record.
  Field with_default() const {
    Field f = *this;
    if (f.desc.presence == Presence::kRequired) f.desc.presence = Presence::kDefault;
    return f;
  }
  // Left out on write when empty (see CodecBase::is_empty).
  Field omit_when_empty() const {
    Field f = *this;
    f.desc.omit_when_empty = true;
    return f;
  }
  // Left out on write when pred(record) holds.
  Field omit_when(bool (*pred)(const C& record)) const {
    Field f = *this;
    f.desc.omit_if = [pred](const void* r) { return pred(*static_cast<const C*>(r)); };
    return f;
  }
};

// A field bound to the member `M` (e.g. &Device::id), with the member type's
// default codec or the one given.
template <auto M>
Field<typename detail::member_traits<decltype(M)>::record> field(
    std::string_view name, const Codec<typename detail::member_traits<decltype(M)>::type>& codec) {
  using C = typename detail::member_traits<decltype(M)>::record;
  using T = typename detail::member_traits<decltype(M)>::type;
  Field<C> f;
  f.desc.name = std::string(name);
  f.desc.codec = codec.impl;
  f.desc.get = [](void* r) -> void* { return &(static_cast<C*>(r)->*M); };
  f.desc.presence = detail::is_optional<T>::value ? Presence::kOptional : Presence::kRequired;
  return f;
}
template <auto M>
Field<typename detail::member_traits<decltype(M)>::record> field(std::string_view name) {
  return field<M>(name, default_codec<typename detail::member_traits<decltype(M)>::type>());
}

struct RecordOptions {
  // Name the record "struct variant <name>" in texts instead of "struct <name>".
  bool variant = false;
};

namespace detail {
class RecordCodec;
std::shared_ptr<const RecordCodec> make_record(std::string name, std::vector<FieldDesc> fields,
                                               RecordOptions options);
bool record_read_object(const RecordCodec& r, std::span<const Member> entries, void* out, std::string& err);
bool record_read_array(const RecordCodec& r, std::span<const Value> elements, void* out, std::string& err);
void record_write_fields(const RecordCodec& r, Writer& w, const void* in);
void record_wipe(const RecordCodec& r, void* in);
std::shared_ptr<const CodecBase> record_as_codec(const std::shared_ptr<const RecordCodec>& r);
}  // namespace detail

// A record: fields in declaration order (at most 64). Reads the object form
// (entries in document order, then missing required fields in declaration
// order) and the array form (elements positionally; optional and defaulted
// fields may be left off the end; "invalid length n, expected struct X with
// k elements" names the first required field not reached, surplus gives
// "invalid length n, expected k elements in sequence").
template <class C>
class Record {
 public:
  Record(std::string name, std::initializer_list<Field<C>> fields, RecordOptions options = {})
      : impl_(detail::make_record(std::move(name), collect(fields), options)),
        codec_(detail::record_as_codec(impl_)) {}

  operator Codec<C>() const { return {codec_}; }
  Codec<C> codec() const { return {codec_}; }

  // An object or an array; any other kind: "invalid type: ..., expected struct X".
  Decoded<C> read(const Value& v) const { return Codec<C>{codec_}.read(v); }
  // The entries of an object form, e.g. a message's entries without its tag.
  Decoded<C> read_object(std::span<const Member> entries) const {
    C out{};
    std::string err;
    if (!detail::record_read_object(*impl_, entries, &out, err)) return Unexpected<DecodeError>{{std::move(err)}};
    return out;
  }
  // The elements of an array form, e.g. a message's elements after its tag.
  Decoded<C> read_array(std::span<const Value> elements) const {
    C out{};
    std::string err;
    if (!detail::record_read_array(*impl_, elements, &out, err)) return Unexpected<DecodeError>{{std::move(err)}};
    return out;
  }
  // A whole JSON text holding the record (syntax faults carry positions).
  Decoded<C> parse(std::string_view text) const {
    auto v = json::parse(text);
    if (!v) return Unexpected<DecodeError>{v.error()};
    return read(*v);
  }

  // The record as one object.
  void write(Writer& w, const C& rec) const { codec_->write(w, &rec); }
  // Only the entries, into an object the caller opened (e.g. after "type").
  void write_fields(Writer& w, const C& rec) const { detail::record_write_fields(*impl_, w, &rec); }
  std::string to_compact(const C& rec) const { return render(rec, Writer::Style::kCompact); }
  std::string to_pretty(const C& rec) const { return render(rec, Writer::Style::kPretty); }

 private:
  static std::vector<FieldDesc> collect(std::initializer_list<Field<C>> fields) {
    std::vector<FieldDesc> out;
    out.reserve(fields.size());
    for (const auto& f : fields) out.push_back(f.desc);
    return out;
  }
  std::string render(const C& rec, Writer::Style style) const {
    std::string out;
    Writer w(out, style);
    write(w, rec);
    return out;
  }

  std::shared_ptr<const detail::RecordCodec> impl_;
  std::shared_ptr<const CodecBase> codec_;  // the same object, seen as a field kind
};

// Records compose like any other kind.
template <class C>
Codec<std::vector<C>> list_of(const Record<C>& r) {
  return list_of(r.codec());
}
template <class C>
Codec<std::optional<C>> optional_of(const Record<C>& r) {
  return optional_of(r.codec());
}
template <class C>
Codec<std::map<std::string, C>> map_of(const Record<C>& r, Duplicates dup = Duplicates::kLaterWins) {
  return map_of(r.codec(), dup);
}

}  // namespace qf::json
