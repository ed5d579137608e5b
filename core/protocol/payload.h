// A frame's payload: the bytes after its JSON section, owned by the frame.
//
// A payload holds its bytes in one of two blocks and shows a window of it:
// a byte vector handed in by whoever built the frame, or the memory a frame
// reader received the bytes into (GrowBuffer). Taking over the received
// memory spares the reader a copy of every payload into a fresh vector, and
// the window lets a frame that travels inside another (an opened envelope,
// a relayed frame) become the inner frame's payload by moving the window
// past the outer head and JSON section: the bytes never shift.
//
// Copying a payload copies the bytes of its window into a vector; moving it
// hands over the block (pointers into it stay valid). Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include "core/crypto/bytes.h"
#include "core/protocol/grow_buffer.h"

namespace qf::proto {

class Payload {
 public:
  using value_type = std::uint8_t;
  using const_iterator = const std::uint8_t*;
  using iterator = const_iterator;

  Payload() = default;
  // Takes over the vector: no copy. Implicit, so a frame is built from the
  // bytes a sender made.
  Payload(crypto::Bytes bytes) noexcept;  // NOLINT(google-explicit-constructor)
  // Takes over the memory a reader received the bytes into.
  explicit Payload(GrowBuffer received) noexcept;
  // Takes over `block` and shows its bytes from `front` on; the bytes in
  // front are room that encode_frame may fill with the frame's head and JSON
  // section, so that a large frame is encoded without a copy.
  // REQUIRES: front ≤ block.size().
  Payload(crypto::Bytes block, std::size_t front) noexcept;
  // A few literal bytes (tests, small answers).
  Payload(std::initializer_list<std::uint8_t> bytes) : Payload(crypto::Bytes(bytes)) {}

  Payload(const Payload& other);
  Payload& operator=(const Payload& other);
  Payload(Payload&& other) noexcept;
  Payload& operator=(Payload&& other) noexcept;
  ~Payload() = default;

  const std::uint8_t* data() const { return base() + begin_; }
  std::uint8_t* data() { return const_cast<std::uint8_t*>(base()) + begin_; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size(); }

  operator crypto::ByteView() const { return {data(), size()}; }  // NOLINT(google-explicit-constructor)
  crypto::ByteView view() const { return {data(), size()}; }
  // The window's bytes, writable in place (opening a sealed payload).
  std::span<std::uint8_t> writable() { return {data(), size()}; }

  // Narrows the window by `n` bytes at the front or the back; nothing
  // moves. REQUIRES: n ≤ size().
  void drop_front(std::size_t n) { begin_ += n; }
  void drop_back(std::size_t n) { end_ -= n; }

  // The window's bytes in a vector of their own (one copy).
  crypto::Bytes to_bytes() const;
  // The same, moving the vector out instead when it is exactly the window.
  // Leaves the payload empty.
  crypto::Bytes take_bytes() &&;
  // The vector itself, the `front` bytes before the window included, when
  // the window ends at the vector's end and has exactly that many bytes in
  // front of it; the payload is empty then. None otherwise, the payload
  // left as it was.
  std::optional<crypto::Bytes> take_with_front(std::size_t front) &&;

  friend bool operator==(const Payload& a, const Payload& b) { return equal(a.view(), b.view()); }
  friend bool operator==(const Payload& a, const crypto::Bytes& b) { return equal(a.view(), b); }

 private:
  static bool equal(crypto::ByteView a, crypto::ByteView b);
  const std::uint8_t* base() const { return received_.data() ? received_.data() : bytes_.data(); }
  void reset() noexcept;

  crypto::Bytes bytes_;
  GrowBuffer received_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace qf::proto
