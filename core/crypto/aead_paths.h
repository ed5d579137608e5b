// The two implementations behind aead_seal / aead_open (internal to
// core/crypto; tests compare them).
//
// Both compute XChaCha20-Poly1305 in the same sealed form. libsodium serves
// small objects; large ones go through OpenSSL's ChaCha20-Poly1305 keyed by
// libsodium's HChaCha20 subkey, which is XChaCha20 by definition and several
// times faster on CPUs with wide vector units. The outputs are identical byte
// for byte, so either side may use either path.
#pragma once

#include <span>
#include <string_view>

#include "core/crypto/aead.h"

namespace qf::crypto::aead_paths {

// Plaintexts from this size up take the OpenSSL path.
inline constexpr std::size_t kBulkThreshold = 64 * 1024;

enum class Path { kSodium, kOpenSsl };

// Seals with the given nonce on the given path.
Bytes seal(Path path, const Key32& key, std::span<const std::uint8_t, kSealNonceBytes> nonce,
           std::string_view aad, ByteView plaintext);
// The same for the concatenation of `parts`. The OpenSSL path feeds them one
// after the other, so they are never joined in memory.
Bytes seal_parts(Path path, const Key32& key, std::span<const std::uint8_t, kSealNonceBytes> nonce,
                 std::string_view aad, std::span<const ByteView> parts);

// Opens on the given path.
CryptoResult<Bytes> open(Path path, const Key32& key, std::string_view aad, ByteView sealed);
// Opens where the bytes lie (see aead_open_in_place).
CryptoResult<void> open_in_place(Path path, const Key32& key, std::string_view aad,
                                 std::span<std::uint8_t> sealed);

}  // namespace qf::crypto::aead_paths
