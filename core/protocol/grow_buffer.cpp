/*
 * Holds arriving bytes in one block that lives on the heap below 1 MiB and in its own memory
 * mapping from there. The capacity alone tells which, so growing, releasing and moving must keep
 * it in step with the pointer. room() grows the block when it is full, and the caller then commits
 * what it wrote there.
 */
#include "core/protocol/grow_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace qf::proto {

GrowBuffer::~GrowBuffer() { release(); }

GrowBuffer::GrowBuffer(GrowBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

GrowBuffer& GrowBuffer::operator=(GrowBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void GrowBuffer::release() {
  if (!data_) return;
  if (capacity_ >= kMapFrom) {
    ::munmap(data_, capacity_);
  } else {
    std::free(data_);
  }
}

void GrowBuffer::grow_to(size_t next) {
  void* grown = nullptr;
  if (next < kMapFrom) {
    // `next` exceeds the capacity, so the old block is a heap block or null here.
    grown = std::realloc(data_, next);
  } else if (capacity_ >= kMapFrom) {
    grown = ::mremap(data_, capacity_, next, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) grown = nullptr;
  } else {
    grown = ::mmap(nullptr, next, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown == MAP_FAILED) {
      grown = nullptr;
    } else {
      if (size_ > 0) std::memcpy(grown, data_, size_);
      std::free(data_);
    }
  }
  // The old block and its bytes are still held at this point, so a failure loses nothing.
  if (!grown) throw std::bad_alloc();
  data_ = static_cast<uint8_t*>(grown);
  capacity_ = next;
  // Again after each move or growth: a mapping that grew past the size
  // where advice starts was too small to take it before.
  if (capacity_ >= kMapFrom) crypto::advise_huge_pages(data_, capacity_);
}

void GrowBuffer::drop_front(size_t n) {
  if (n < size_) std::memmove(data_, data_ + n, size_ - n);
  size_ -= n;
}

std::span<uint8_t> GrowBuffer::room(size_t want, size_t limit) {
  // With a limit of 3 MiB the capacity goes 1, 2, then 3 MiB instead of 4.
  if (size_ == capacity_) grow_to(std::min(limit, std::max(size_ + kFirstStep, 2 * size_)));
  return {data_ + size_, std::min(want, capacity_ - size_)};
}

}  // namespace qf::proto
