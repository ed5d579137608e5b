// The value tree: a tagged union kept small (40 bytes) because a hostile
// 1 MiB header may hold half a million values.
#include <new>
#include <utility>

#include "core/json/json.h"

namespace qf::json {

// Implements a tagged union in which kind_ tells which member is alive. Strings, arrays and
// objects are built with placement new and ended by explicit destructor calls; their kind is set
// only after construction, so an allocation that throws leaves a null with nothing to destroy.
// Copying and moving into a value both require it to be null first, which the assignment operator
// ensures by destroying the old content.
Value::Value(const Value& other) : kind_(Kind::kNull), u_(0) { copy_from(other); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // The copy is complete before the old content goes. If it throws, *this is unchanged, and
    // assigning an array's own element to the array works although the source lies inside what is
    // destroyed.
    Value copy(other);
    destroy();
    move_from(std::move(copy));
  }
  return *this;
}

// Ends as null, so a second call does nothing and the tag does not outlive its member.
void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::kString: s_.~basic_string(); break;
    case Kind::kArray: a_.~Array(); break;
    case Kind::kObject: o_.~Object(); break;
    default: break;
  }
  kind_ = Kind::kNull;
  u_ = 0;
}

void Value::copy_from(const Value& other) {
  // REQUIRES: *this is null.
  switch (other.kind_) {
    case Kind::kString: new (&s_) std::string(other.s_); break;
    case Kind::kArray: new (&a_) Array(other.a_); break;
    case Kind::kObject: new (&o_) Object(other.o_); break;
    default: u_ = other.u_; break;
  }
  kind_ = other.kind_;
}

void Value::move_from(Value&& other) noexcept {
  // REQUIRES: *this is null.
  switch (other.kind_) {
    case Kind::kString: new (&s_) std::string(std::move(other.s_)); break;
    case Kind::kArray: new (&a_) Array(std::move(other.a_)); break;
    case Kind::kObject: new (&o_) Object(std::move(other.o_)); break;
    default: u_ = other.u_; break;
  }
  kind_ = other.kind_;
  // A moved-from string or array is still a live object, so it needs its destructor. The source is
  // null afterwards.
  other.destroy();
}

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  // Sets the whole number field before b_ is stored, because copies and moves carry a boolean
  // across through u_.
  v.u_ = 0;
  v.b_ = b;
  return v;
}

Value Value::u64(std::uint64_t n) {
  Value v;
  v.kind_ = Kind::kU64;
  v.u_ = n;
  return v;
}

// Gives each integer one form: 5 becomes kU64 and -5 stays kI64. Without this, i64(5) and u64(5)
// would compare unequal, since equality tests the kind first.
Value Value::i64(std::int64_t n) {
  if (n >= 0) return u64(static_cast<std::uint64_t>(n));
  Value v;
  v.kind_ = Kind::kI64;
  v.i_ = n;
  return v;
}

Value Value::f64(double d) {
  Value v;
  v.kind_ = Kind::kF64;
  v.f_ = d;
  return v;
}

Value Value::string(std::string s) {
  Value v;
  new (&v.s_) std::string(std::move(s));
  v.kind_ = Kind::kString;
  return v;
}

Value Value::array() { return array(Array{}); }

Value Value::object() { return object(Object{}); }

Value Value::array(Array items) {
  Value v;
  new (&v.a_) Array(std::move(items));
  v.kind_ = Kind::kArray;
  return v;
}

Value Value::object(Object members) {
  Value v;
  new (&v.o_) Object(std::move(members));
  v.kind_ = Kind::kObject;
  return v;
}

// The first match wins when a key is repeated. A value that is not an object gives nullptr, just
// like a missing key.
const Value* Value::find(std::string_view key) const {
  if (kind_ != Kind::kObject) return nullptr;
  for (const Member& m : o_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Does not look for an existing key, so duplicates are possible. The returned reference may dangle
// after the next add, which can move the members.
Value& Value::add(std::string key, Value v) {
  assert(is_object());
  o_.push_back(Member{std::move(key), std::move(v)});
  return o_.back().value;
}

Value& Value::push(Value v) {
  assert(is_array());
  a_.push_back(std::move(v));
  return a_.back();
}

// Different kinds are unequal, so the integer 1 is not the float 1.0. NaN is unequal to itself,
// also inside arrays and objects.
bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::kNull: return true;
    case Kind::kBool: return a.b_ == b.b_;
    case Kind::kU64: return a.u_ == b.u_;
    case Kind::kI64: return a.i_ == b.i_;
    case Kind::kF64: return a.f_ == b.f_;
    case Kind::kString: return a.s_ == b.s_;
    case Kind::kArray: return a.a_ == b.a_;
    case Kind::kObject: return a.o_ == b.o_;
  }
  return false;
}

}  // namespace qf::json
