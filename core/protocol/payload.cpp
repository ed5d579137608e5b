/*
 * Implements how a payload's bytes change hands: copies go through to_bytes, which puts the window
 * into a fresh vector, while moves pass on the block with its offsets and then reset the source.
 * Whether received_ has memory decides which block the offsets count in, so the two take
 * functions, which can give up only a vector, test that first.
 */
#include "core/protocol/payload.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qf::proto {

Payload::Payload(crypto::Bytes bytes) noexcept : bytes_(std::move(bytes)), end_(bytes_.size()) {}

Payload::Payload(crypto::Bytes block, std::size_t front) noexcept
    : bytes_(std::move(block)), begin_(front), end_(bytes_.size()) {}

Payload::Payload(GrowBuffer received) noexcept : received_(std::move(received)), end_(received_.size()) {}

Payload::Payload(const Payload& other) : Payload(other.to_bytes()) {}

Payload& Payload::operator=(const Payload& other) {
  // The copy is complete before the move assignment touches this payload, so a failed allocation
  // leaves the old bytes in place.
  if (this != &other) *this = Payload(other.to_bytes());
  return *this;
}

// A moved vector or GrowBuffer keeps its block, so the window's offsets
// stay right.
Payload::Payload(Payload&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      received_(std::move(other.received_)),
      begin_(other.begin_),
      end_(other.end_) {
  other.reset();
}

Payload& Payload::operator=(Payload&& other) noexcept {
  if (this != &other) {
    bytes_ = std::move(other.bytes_);
    received_ = std::move(other.received_);
    begin_ = other.begin_;
    end_ = other.end_;
    other.reset();
  }
  return *this;
}

void Payload::reset() noexcept {
  bytes_.clear();
  received_ = GrowBuffer();
  begin_ = 0;
  end_ = 0;
}

crypto::Bytes Payload::to_bytes() const {
  crypto::Bytes out;
  crypto::reserve_bulk(out, size());
  out.insert(out.end(), begin(), end());
  return out;
}

crypto::Bytes Payload::take_bytes() && {
  crypto::Bytes out;
  if (!received_.data() && begin_ == 0 && end_ == bytes_.size()) {
    out = std::move(bytes_);
  } else {
    out = to_bytes();
  }
  reset();
  return out;
}

std::optional<crypto::Bytes> Payload::take_with_front(std::size_t front) && {
  if (received_.data() || begin_ != front || end_ != bytes_.size()) return std::nullopt;
  crypto::Bytes out = std::move(bytes_);
  reset();
  return out;
}

bool Payload::equal(crypto::ByteView a, crypto::ByteView b) {
  // The empty test keeps memcmp from being handed null pointers, which it does not allow even for
  // length zero.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace qf::proto
