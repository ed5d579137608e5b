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

// Overwrites memory with zeros in a way the compiler cannot drop.
void wipe(void* data, std::size_t size);
template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& a) {
  wipe(a.data(), a.size());
}

}  // namespace qf::crypto
