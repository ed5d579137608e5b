// The record layer: field kinds and the record reader/writer. Everything
// here works on untyped pointers handed out by the typed descriptions in
// json.h, so one compiled reader serves every record of the program.
#include <limits>
#include <stdexcept>

#include "core/json/json.h"

#include "core/crypto/bytes.h"

namespace qf::json {
namespace detail {

// Moves data between JSON and typed C++ objects reached through void pointers, with one codec per
// kind of field. List, optional and map codecs hold an inner codec and a table of container
// operations, and the record codec walks its field list, so a read or write descends codec by
// codec down to the scalars. A failed read returns false with its message in err and leaves in the
// target whatever was stored before the failure. The wipe helpers at the top descend through value
// trees in the same way and hand string bytes to crypto::wipe.
void wipe_text(std::string& text) { crypto::wipe(text.data(), text.size()); }

// Recurses through arrays and objects, so strings at any depth are reached, and object keys with
// them. Null, booleans and numbers are left as they are, and the tree keeps its shape and its
// string lengths.
void wipe_value(Value& v) {
  if (v.is_string()) {
    wipe_text(v.as_string());
  } else if (v.is_array()) {
    for (Value& item : v.as_array()) wipe_value(item);
  } else if (v.is_object()) {
    for (Member& m : v.as_object()) {
      wipe_text(m.key);
      wipe_value(m.value);
    }
  }
}

namespace {

class StringCodec final : public CodecBase {
 public:
  const std::string& expected() const override { return expected_; }
  bool read(const Value& v, void* out, std::string& err) const override {
    if (!v.is_string()) {
      err = invalid_type(v, expected_);
      return false;
    }
    *static_cast<std::string*>(out) = v.as_string();
    return true;
  }
  void write(Writer& w, const void* in) const override { w.string(*static_cast<const std::string*>(in)); }
  bool is_empty(const void* in) const override { return static_cast<const std::string*>(in)->empty(); }
  void wipe(void* in) const override { wipe_text(*static_cast<std::string*>(in)); }

 private:
  std::string expected_ = "a string";
};

class BoolCodec final : public CodecBase {
 public:
  const std::string& expected() const override { return expected_; }
  bool read(const Value& v, void* out, std::string& err) const override {
    if (!v.is_bool()) {
      err = invalid_type(v, expected_);
      return false;
    }
    *static_cast<bool*>(out) = v.as_bool();
    return true;
  }
  void write(Writer& w, const void* in) const override { w.boolean(*static_cast<const bool*>(in)); }
  // False counts as empty, so a field marked omit_when_empty is written only when it is true.
  bool is_empty(const void* in) const override { return !*static_cast<const bool*>(in); }

 private:
  std::string expected_ = "a boolean";
};

// Unsigned integers: only kU64 values in range. A negative integer or one
// beyond the range is an invalid value; any other kind, floats included, an
// invalid type.
template <class T>
class UnsignedCodec final : public CodecBase {
 public:
  explicit UnsignedCodec(std::string expected) : expected_(std::move(expected)) {}
  const std::string& expected() const override { return expected_; }
  bool read(const Value& v, void* out, std::string& err) const override {
    // The range test has to come before the narrowing cast: 300 read as u8 fails 300 <= 255 and is
    // reported, where the cast alone would store 44.
    if (v.is_u64() && v.as_u64() <= std::numeric_limits<T>::max()) {
      *static_cast<T*>(out) = static_cast<T>(v.as_u64());
      return true;
    }
    // An integer gets here only when it does not fit, so its value is named: 300 for a u8 is
    // described as an integer and followed by "expected u8".
    err = v.is_u64() || v.is_i64() ? invalid_value(describe(v), expected_) : invalid_type(v, expected_);
    return false;
  }
  void write(Writer& w, const void* in) const override { w.u64(*static_cast<const T*>(in)); }
  bool is_empty(const void* in) const override { return *static_cast<const T*>(in) == 0; }

 private:
  std::string expected_;
};

// Signed numbers arrive in two kinds, because Value::i64 stores anything from zero up as kU64 and
// keeps kI64 for negatives. Both branches of read() are therefore needed: -5 takes the first and 5
// the second.
class I64Codec final : public CodecBase {
 public:
  const std::string& expected() const override { return expected_; }
  bool read(const Value& v, void* out, std::string& err) const override {
    if (v.is_i64()) {
      *static_cast<std::int64_t*>(out) = v.as_i64();
      return true;
    }
    // Compared as unsigned, so 9223372036854775807 is accepted and 9223372036854775808 is refused
    // before the cast could change its sign.
    if (v.is_u64() && v.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      *static_cast<std::int64_t*>(out) = static_cast<std::int64_t>(v.as_u64());
      return true;
    }
    // Values of kind kI64 have already returned, so a kU64 here is too large and anything else has
    // the wrong kind.
    err = v.is_u64() ? invalid_value(describe(v), expected_) : invalid_type(v, expected_);
    return false;
  }
  void write(Writer& w, const void* in) const override { w.i64(*static_cast<const std::int64_t*>(in)); }
  bool is_empty(const void* in) const override { return *static_cast<const std::int64_t*>(in) == 0; }

 private:
  std::string expected_ = "i64";
};

// Integers are accepted as well as floats. Beyond 2^53 the conversion may round: 9007199254740993
// is stored as 9007199254740992.
class F64Codec final : public CodecBase {
 public:
  const std::string& expected() const override { return expected_; }
  bool read(const Value& v, void* out, std::string& err) const override {
    double& d = *static_cast<double*>(out);
    switch (v.kind()) {
      case Kind::kU64: d = static_cast<double>(v.as_u64()); return true;
      case Kind::kI64: d = static_cast<double>(v.as_i64()); return true;
      case Kind::kF64: d = v.as_f64(); return true;
      default: err = invalid_type(v, expected_); return false;
    }
  }
  void write(Writer& w, const void* in) const override { w.f64(*static_cast<const double*>(in)); }
  // -0.0 compares equal to 0 and so counts as empty, while NaN does not.
  bool is_empty(const void* in) const override { return *static_cast<const double*>(in) == 0; }

 private:
  std::string expected_ = "f64";
};

// Any JSON value, kept as it was read.
class ValueCodec final : public CodecBase {
 public:
  const std::string& expected() const override { return expected_; }
  // Cannot fail, which is why the error parameter has no name. A null is stored as a null value,
  // not refused.
  bool read(const Value& v, void* out, std::string&) const override {
    *static_cast<Value*>(out) = v;
    return true;
  }
  void write(Writer& w, const void* in) const override { w.value(*static_cast<const Value*>(in)); }
  // Null alone is empty here. An empty string, array or object is still written under
  // omit_when_empty.
  bool is_empty(const void* in) const override { return static_cast<const Value*>(in)->is_null(); }
  void wipe(void* in) const override { wipe_value(*static_cast<Value*>(in)); }

 private:
  std::string expected_ = "any value";
};

class ListCodec final : public CodecBase {
 public:
  ListCodec(std::shared_ptr<const CodecBase> elem, const SeqOps& ops) : elem_(std::move(elem)), ops_(ops) {}
  const std::string& expected() const override { return expected_; }
  bool read(const Value& v, void* out, std::string& err) const override {
    if (!v.is_array()) {
      err = invalid_type(v, expected_);
      return false;
    }
    const Array& items = v.as_array();
    // Clearing first makes a second read replace the list instead of extending it. The kind check
    // stands above, so input of the wrong type leaves the old elements in place.
    ops_.clear(out);
    for (const Value& item : items) {
      // The slot is appended before its element is read, so after a failure the list ends with the
      // element that failed.
      if (!elem_->read(item, ops_.append(out), err)) return false;
    }
    return true;
  }
  void write(Writer& w, const void* in) const override {
    void* list = const_cast<void*>(in);  // at() is only read through here
    w.begin_array();
    for (std::size_t i = 0, n = ops_.size(in); i < n; ++i) elem_->write(w, ops_.at(list, i));
    w.end_array();
  }
  bool is_empty(const void* in) const override { return ops_.size(in) == 0; }
  void wipe(void* in) const override {
    for (std::size_t i = 0, n = ops_.size(in); i < n; ++i) elem_->wipe(ops_.at(in, i));
  }

 private:
  std::shared_ptr<const CodecBase> elem_;
  const SeqOps& ops_;
  std::string expected_ = "a sequence";
};

class OptionalCodec final : public CodecBase {
 public:
  OptionalCodec(std::shared_ptr<const CodecBase> inner, const OptOps& ops) : inner_(std::move(inner)), ops_(ops) {}
  // Passes on the inner text, so null is accepted without being mentioned as an expected form.
  const std::string& expected() const override { return inner_->expected(); }
  bool read(const Value& v, void* out, std::string& err) const override {
    if (v.is_null()) {
      ops_.reset(out);
      return true;
    }
    // The slot is created before the inner read, so a failed read leaves the optional holding
    // whatever the inner codec stored.
    return inner_->read(v, ops_.emplace(out), err);
  }
  void write(Writer& w, const void* in) const override {
    if (!ops_.has(in)) {
      w.null();
    } else {
      inner_->write(w, ops_.get(in));
    }
  }
  // Looks at presence, not content: an optional that holds an empty string is still written under
  // omit_when_empty.
  bool is_empty(const void* in) const override { return !ops_.has(in); }
  void wipe(void* in) const override {
    if (ops_.has(in)) inner_->wipe(const_cast<void*>(ops_.get(in)));
  }

 private:
  std::shared_ptr<const CodecBase> inner_;
  const OptOps& ops_;
};

class MapCodec final : public CodecBase {
 public:
  // dup settles what a repeated key does. With kFail the read stops at the second occurrence;
  // otherwise a slot is requested again for the key and the later value is read into it.
  MapCodec(std::shared_ptr<const CodecBase> value, const MapOps& ops, Duplicates dup)
      : value_(std::move(value)), ops_(ops), dup_(dup) {}
  const std::string& expected() const override { return expected_; }
  bool read(const Value& v, void* out, std::string& err) const override {
    if (!v.is_object()) {
      err = invalid_type(v, expected_);
      return false;
    }
    ops_.clear(out);
    for (const Member& m : v.as_object()) {
      // Has to run before fresh() takes the key in, or the first occurrence would be reported as
      // its own duplicate.
      if (dup_ == Duplicates::kFail && ops_.contains(out, m.key)) {
        err = duplicate_field(m.key);
        return false;
      }
      if (!value_->read(m.value, ops_.fresh(out, m.key), err)) return false;
    }
    return true;
  }
  void write(Writer& w, const void* in) const override {
    struct Ctx {
      Writer& w;
      const CodecBase& value;
    } ctx{w, *value_};
    w.begin_object();
    // The lambda captures nothing. The writer and the value codec reach it through ctx, which
    // lives on this stack frame and is valid only during this call.
    ops_.visit(in, &ctx, [](void* c, const std::string& key, const void* value) {
      auto& x = *static_cast<Ctx*>(c);
      x.w.key(key);
      x.value.write(x.w, value);
    });
    w.end_object();
  }
  bool is_empty(const void* in) const override { return ops_.size(in) == 0; }
  // The keys stay: a map's keys cannot change in place.
  void wipe(void* in) const override {
    // The value codec itself is the context. Its constness is cast away to fit the void pointer
    // and restored inside the lambda, whereas the values lose theirs because wiping changes them.
    ops_.visit(in, const_cast<CodecBase*>(value_.get()), [](void* value_codec, const std::string&, const void* value) {
      static_cast<const CodecBase*>(value_codec)->wipe(const_cast<void*>(value));
    });
  }

 private:
  std::shared_ptr<const CodecBase> value_;
  const MapOps& ops_;
  Duplicates dup_;
  std::string expected_ = "a map";
};

// An enumeration without data: the member's name as a string, or a map with
// exactly one entry whose key is the name and whose value is null or {}.
// The entry count is tested before the key, the key before the value.
class EnumCodec final : public CodecBase {
 public:
  EnumCodec(std::vector<std::string> names, const EnumOps& ops) : names_(std::move(names)), ops_(ops) {
    // The views point into names_, so names_ must not change after this. They are kept ready for
    // unknown_variant, which takes a span of views.
    views_.assign(names_.begin(), names_.end());
  }
  const std::string& expected() const override { return expected_; }
  bool read(const Value& v, void* out, std::string& err) const override {
    if (v.is_string()) return pick(v.as_string(), out, err);
    if (v.is_object()) {
      const Object& entries = v.as_object();
      if (entries.size() != 1) {
        err = invalid_value("map", "map with a single key");
        return false;
      }
      // The name is matched and stored before its value is checked, so a known name with the value
      // 5 sets the target and then fails with "expected unit".
      if (!pick(entries[0].key, out, err)) return false;
      const Value& unit = entries[0].value;
      if (unit.is_null() || (unit.is_object() && unit.as_object().empty())) return true;
      err = invalid_type(unit, "unit");
      return false;
    }
    err = invalid_type(v, expected_);
    return false;
  }
  void write(Writer& w, const void* in) const override {
    // The operations table gives a position in names_. One past the end stops at the assert or,
    // where asserts are disabled, is written as an empty string instead of reading outside the
    // vector.
    std::size_t i = ops_.get(in);
    assert(i < names_.size());
    w.string(i < names_.size() ? names_[i] : std::string());
  }
  // No member counts as empty, not even the first, so omit_when_empty has no effect on an
  // enumeration.
  bool is_empty(const void*) const override { return false; }

 private:
  // Matches exactly, case included, and stores the position: with the names a and b, "b" stores 1
  // and "B" is an unknown variant. The target is untouched when nothing matches.
  bool pick(const std::string& name, void* out, std::string& err) const {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) {
        ops_.set(out, i);
        return true;
      }
    }
    err = unknown_variant(name, views_);
    return false;
  }

  std::vector<std::string> names_;
  std::vector<std::string_view> views_;
  const EnumOps& ops_;
  std::string expected_ = "string or map";
};

}  // namespace

// The order of the field list carries meaning: it is the element position in the array form, the
// order of the output and the bit number in read_object's mask. Reordering a description therefore
// changes which arrays it accepts.
class RecordCodec final : public CodecBase {
 public:
  // The limit of 64 comes from read_object, which tracks the fields it has met as bits of one
  // 64-bit word.
  RecordCodec(std::string name, std::vector<FieldDesc> fields, RecordOptions options)
      : fields_(std::move(fields)) {
    // A programming error in a description, found at start-up.
    if (fields_.size() > 64) throw std::logic_error("json record with more than 64 fields: " + name);
    expected_ = (options.variant ? "struct variant " : "struct ") + name;
    // Built once here so that reads only pass it along. A record Pt with two fields gets "struct
    // Pt with 2 elements".
    length_text_ = expected_ + " with " + count_elements(fields_.size());
  }

  const std::string& expected() const override { return expected_; }

  // Both forms are accepted, objects matched by field name and arrays by position, but write()
  // produces only the object form.
  bool read(const Value& v, void* out, std::string& err) const override {
    if (v.is_object()) return read_object(v.as_object(), out, err);
    if (v.is_array()) return read_array(v.as_array(), out, err);
    err = invalid_type(v, expected_);
    return false;
  }

  // Entries are taken in input order and missing fields are looked for afterwards, so a bad value
  // is reported ahead of a missing one. An absent field that is not required leaves its target
  // untouched, so any default must already be in the record when this is called.
  bool read_object(std::span<const Member> entries, void* out, std::string& err) const {
    std::uint64_t met = 0;
    for (const Member& m : entries) {
      std::size_t i = find(m.key);
      if (i == fields_.size()) continue;  // not a field of this record: dropped
      const FieldDesc& f = fields_[i];
      // Field 0 has bit 1 and field 3 has bit 8. The constructor's limit keeps i below 64, since a
      // shift by 64 would be undefined.
      std::uint64_t bit = std::uint64_t{1} << i;
      // Met means present with any value, null included.
      if (met & bit) {
        err = duplicate_field(f.name);
        return false;
      }
      met |= bit;
      // A null goes to the field's codec like any other value, so it satisfies a required optional
      // field but fails for a required string.
      if (!f.codec->read(m.value, f.get(out), err)) return false;
    }
    // Runs in field order, so the first missing required field of the description is the one
    // named, whatever the order of the input.
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!(met & (std::uint64_t{1} << i)) && fields_[i].presence == Presence::kRequired) {
        err = missing_field(fields_[i].name);
        return false;
      }
    }
    return true;
  }

  bool read_array(std::span<const Value> elements, void* out, std::string& err) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const FieldDesc& f = fields_[i];
      // With three fields of which only the last is optional, two elements are enough, while one
      // element fails at i = 1 with "invalid length 1".
      if (i < elements.size()) {
        if (!f.codec->read(elements[i], f.get(out), err)) return false;
      } else if (f.presence == Presence::kRequired) {
        // Only trailing optional and defaulted fields may be left off.
        err = invalid_length(i, length_text_);
        return false;
      }
    }
    // Checked after the fields are read, so a bad element is reported before a surplus one. Three
    // elements for two fields give "invalid length 3, expected 2 elements in sequence".
    if (elements.size() > fields_.size()) {
      err = invalid_length(elements.size(), count_elements(fields_.size()) + " in sequence");
      return false;
    }
    return true;
  }

  void write(Writer& w, const void* in) const override {
    w.begin_object();
    write_fields(w, in);
    w.end_object();
  }

  // Writes the members without braces, so an object must already be open in w. That lets a caller
  // put other members next to them in the same object.
  void write_fields(Writer& w, const void* in) const {
    void* rec = const_cast<void*>(in);  // the accessors only read here
    for (const FieldDesc& f : fields_) {
      const void* p = f.get(rec);
      if (f.omit_when_empty && f.codec->is_empty(p)) continue;
      // Unlike is_empty, which sees one field, this test gets the whole record and can depend on
      // its other fields.
      if (f.omit_if && f.omit_if(in)) continue;
      w.key(f.name);
      f.codec->write(w, p);
    }
  }

  // A nested record is written even when all of its own fields are left out, and then appears as
  // {}.
  bool is_empty(const void*) const override { return false; }

  void wipe(void* in) const override {
    for (const FieldDesc& f : fields_) f.codec->wipe(f.get(in));
  }

 private:
  // Returns fields_.size() when the key is unknown, so the result has to be tested before it is
  // used as an index.
  std::size_t find(std::string_view key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].name == key) return i;
    }
    return fields_.size();
  }

  std::vector<FieldDesc> fields_;
  std::string expected_;
  std::string length_text_;
};

// Created on first use and then shared. C++ makes the initialisation of a local static
// thread-safe, and the codec is const, so callers on several threads can use the same one. The
// other scalar factories follow the same pattern.
std::shared_ptr<const CodecBase> string_codec() {
  static const auto c = std::make_shared<const StringCodec>();
  return c;
}
std::shared_ptr<const CodecBase> bool_codec() {
  static const auto c = std::make_shared<const BoolCodec>();
  return c;
}
std::shared_ptr<const CodecBase> u8_codec() {
  static const auto c = std::make_shared<const UnsignedCodec<std::uint8_t>>("u8");
  return c;
}
std::shared_ptr<const CodecBase> u16_codec() {
  static const auto c = std::make_shared<const UnsignedCodec<std::uint16_t>>("u16");
  return c;
}
std::shared_ptr<const CodecBase> u32_codec() {
  static const auto c = std::make_shared<const UnsignedCodec<std::uint32_t>>("u32");
  return c;
}
std::shared_ptr<const CodecBase> u64_codec() {
  static const auto c = std::make_shared<const UnsignedCodec<std::uint64_t>>("u64");
  return c;
}
std::shared_ptr<const CodecBase> i64_codec() {
  static const auto c = std::make_shared<const I64Codec>();
  return c;
}
std::shared_ptr<const CodecBase> f64_codec() {
  static const auto c = std::make_shared<const F64Codec>();
  return c;
}
std::shared_ptr<const CodecBase> value_codec() {
  static const auto c = std::make_shared<const ValueCodec>();
  return c;
}
// Builds a new codec on each call, as do the other make functions. The codec shares ownership of
// the inner codec but keeps only a reference to ops, so the table must outlive it; the same holds
// for optionals, maps and enumerations.
std::shared_ptr<const CodecBase> make_list(std::shared_ptr<const CodecBase> elem, const SeqOps& ops) {
  return std::make_shared<const ListCodec>(std::move(elem), ops);
}
std::shared_ptr<const CodecBase> make_optional(std::shared_ptr<const CodecBase> inner, const OptOps& ops) {
  return std::make_shared<const OptionalCodec>(std::move(inner), ops);
}
std::shared_ptr<const CodecBase> make_map(std::shared_ptr<const CodecBase> value, const MapOps& ops,
                                          Duplicates dup) {
  return std::make_shared<const MapCodec>(std::move(value), ops, dup);
}
std::shared_ptr<const CodecBase> make_enum(std::vector<std::string> names, const EnumOps& ops) {
  return std::make_shared<const EnumCodec>(std::move(names), ops);
}

// Throws std::logic_error when there are more than 64 fields. The result keeps its concrete type
// because the record functions below need it.
std::shared_ptr<const RecordCodec> make_record(std::string name, std::vector<FieldDesc> fields,
                                               RecordOptions options) {
  return std::make_shared<const RecordCodec>(std::move(name), std::move(fields), options);
}
bool record_read_object(const RecordCodec& r, std::span<const Member> entries, void* out, std::string& err) {
  return r.read_object(entries, out, err);
}
bool record_read_array(const RecordCodec& r, std::span<const Value> elements, void* out, std::string& err) {
  return r.read_array(elements, out, err);
}
void record_write_fields(const RecordCodec& r, Writer& w, const void* in) { r.write_fields(w, in); }
void record_wipe(const RecordCodec& r, void* in) { r.wipe(in); }
// Converts to the base pointer without making a second codec; both pointers share ownership of the
// same one.
std::shared_ptr<const CodecBase> record_as_codec(const std::shared_ptr<const RecordCodec>& r) { return r; }

}  // namespace detail
}  // namespace qf::json
