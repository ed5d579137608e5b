// Result<T> and Error: how every expected failure travels in this program.
//
// Shaped like std::expected (has_value, value, error, *, ->) so that moving to
// C++23 later is a rename. Exceptions are reserved for bugs and never cross a
// module face, a thread or a Qt slot.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

namespace qf {

// A failure: a coarse code for callers that branch on it, and a short detail
// text. Texts that users or peers see are chosen by the module that makes the
// error, never composed here.
class Error {
 public:
  enum class Code {
    kInvalidArgument,  // the caller's input is malformed or out of range
    kNotFound,         // the thing asked for does not exist
    kCorrupt,          // stored or received bytes do not decode
    kIo,               // the operating system refused a file, socket or process step
    kTimeout,          // a deadline expired
    kCancelled,        // the operation was abandoned by its owner
    kCrypto,           // a key, signature or authenticated box did not verify
    kUnsupported,      // not available on this platform or in this build
    kConflict,         // the operation collides with current state
    kInternal,         // a broken invariant; logged, never shown as-is
  };

  Error(Code code, std::string detail) : code_(code), detail_(std::move(detail)) {}

  static Error invalid_argument(std::string d) { return {Code::kInvalidArgument, std::move(d)}; }
  static Error not_found(std::string d) { return {Code::kNotFound, std::move(d)}; }
  static Error corrupt(std::string d) { return {Code::kCorrupt, std::move(d)}; }
  static Error io(std::string d) { return {Code::kIo, std::move(d)}; }
  static Error timeout(std::string d) { return {Code::kTimeout, std::move(d)}; }
  static Error cancelled(std::string d) { return {Code::kCancelled, std::move(d)}; }
  static Error crypto(std::string d) { return {Code::kCrypto, std::move(d)}; }
  static Error unsupported(std::string d) { return {Code::kUnsupported, std::move(d)}; }
  static Error conflict(std::string d) { return {Code::kConflict, std::move(d)}; }
  static Error internal(std::string d) { return {Code::kInternal, std::move(d)}; }

  Code code() const { return code_; }
  const std::string& detail() const { return detail_; }
  bool is(Code c) const { return code_ == c; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Code code_;
  std::string detail_;
};

// Marks a failure when constructing a Result, as std::unexpected does.
template <class E>
struct Unexpected {
  E error;
};
template <class E>
Unexpected(E) -> Unexpected<E>;

inline Unexpected<Error> fail(Error e) { return Unexpected<Error>{std::move(e)}; }

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  Result(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}
  Result(E e) requires(!std::is_same_v<T, E>) : v_(std::in_place_index<1>, std::move(e)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  const E& error() const { assert(!has_value()); return std::get<1>(v_); }
  E& error() { assert(!has_value()); return std::get<1>(v_); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class G>
  Result(Unexpected<G> u) : err_(std::move(u.error)), ok_(false) {}
  Result(E e) : err_(std::move(e)), ok_(false) {}

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const { assert(ok_); }
  const E& error() const { assert(!ok_); return *err_; }

 private:
  std::optional<E> err_;
  bool ok_ = true;
};

// A result whose failure is a text: the very words a user, a peer or an
// agent is answered with (or a log line's reason), never composed further.
template <class T>
using TextResult = Result<T, std::string>;

}  // namespace qf
