// Byte buffers, views and fixed-size keys shared by the crypto module.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qf::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
// A 32-byte symmetric key, X25519 key or digest.
using Key32 = std::array<std::uint8_t, 32>;

// The bytes of a text, without copying.
inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Advises a large block of fresh memory as huge-page memory before anything
// touches it: it is then faulted in 2 MiB at a time instead of 4 KiB, and
// first touches of fresh pages were most of the cost of filling large
// buffers (payloads, large parsed arrays). Blocks under 4 MiB, and kernels
// without transparent huge pages, are left as they are; the memory works
// the same either way.
void advise_huge_pages(void* data, std::size_t size);
// Reserves room for `n` bytes in an empty `b` and advises it as above before
// anything touches it.
void reserve_bulk(Bytes& b, std::size_t n);

// Overwrites memory with zeros in a way the compiler cannot drop.
void wipe(void* data, std::size_t size);
template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& a) {
  wipe(a.data(), a.size());
}

}  // namespace qf::crypto
