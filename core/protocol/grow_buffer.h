// Memory for bytes that arrive in pieces (a frame's JSON section and
// payload, which the frame then keeps: see Payload), and for buffers of a
// known large size.
//
// GrowBuffer's capacity follows the bytes that have arrived, never what a
// peer only announced: `room(want, limit)` grows it to at most twice the
// bytes held (or 1 MiB at the start) and never past `limit`. It grows with
// realloc below 1 MiB and as its own memory mapping from there, which
// grows by remapping its pages instead of copying them into fresh ones
// (realloc itself keeps blocks below its own moving threshold on the heap
// and copies them), and leaves new space uninitialised, so each received
// byte is written once, where it arrived.
//
// Large blocks are advised as huge-page memory (crypto::advise_huge_pages):
// a 50 MiB payload is then faulted in 25 steps instead of 12,800.
//
// Not thread-safe; move-only. Allocation failure throws std::bad_alloc, as
// the standard containers do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/crypto/bytes.h"

namespace qf::proto {

class GrowBuffer {
 public:
  // Capacity never grows by more than this beyond twice the bytes held.
  static constexpr size_t kFirstStep = 1u << 20;

  GrowBuffer() = default;
  ~GrowBuffer();
  GrowBuffer(GrowBuffer&& other) noexcept;
  GrowBuffer& operator=(GrowBuffer&& other) noexcept;
  GrowBuffer(const GrowBuffer&) = delete;
  GrowBuffer& operator=(const GrowBuffer&) = delete;

  // Uninitialised space after the held bytes: at least one byte and at most
  // `want`, growing the capacity when none is left (to min(limit,
  // max(size + kFirstStep, 2 * size))). REQUIRES: size() < limit, want > 0.
  std::span<uint8_t> room(size_t want, size_t limit);
  // Grows the capacity to at least `n` at once, for bytes whose number is
  // known before they come (the files of a copy, read whole): one block,
  // never cleared by us, whose pages are first touched by the bytes
  // themselves.
  void reserve(size_t n) {
    if (n > capacity_) grow_to(n);
  }
  // Counts `n` bytes written into the last room() as held.
  // REQUIRES: n ≤ the size of that room.
  void commit(size_t n) { size_ += n; }
  // Lets go of the first `n` held bytes, the rest moved to the front (a
  // reader of lines keeps the bytes after the line it hands out); the
  // capacity stays. REQUIRES: n ≤ size().
  void drop_front(size_t n);

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  // Blocks of at least this many bytes are memory mappings of their own.
  static constexpr size_t kMapFrom = 1u << 20;
  void grow_to(size_t next);
  void release();

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace qf::proto
