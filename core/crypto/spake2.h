// The SPAKE2 primitive behind code pairing (internal to core/crypto; callers
// use pairing.h).
//
// Two-sided SPAKE2 over the prime-order Ed25519 group, with the widely used
// Ed25519 parameter set, so that an independent implementation of that set
// interoperates:
//   M = 15cfd18e385952982b6a8f8c7854963b58e34388c8e6dae891db756481a02312 (side A)
//   N = f04f2e7eb734b2a8f8b472eaf9c3c632576ac64aea650b496a8a20ff00e583c3 (side B)
//   w = HKDF-SHA256(salt empty, ikm = password, info "SPAKE2 pw", 48 bytes),
//       read big-endian and reduced modulo the group order
//   A sends X = x·G + w·M, B sends Y = y·G + w·N
//   A: K = x·(Y − w·N), B: K = y·(X − w·M)
//   key = SHA-256(SHA-256(pw) ‖ SHA-256(idA) ‖ SHA-256(idB) ‖ X ‖ Y ‖ K)
// Scalars are 32 bytes little-endian, always reduced (libsodium's *_noclamp
// functions drop bit 255). Elements are 32-byte compressed Edwards points.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/crypto/bytes.h"

namespace qf::crypto::spake2 {

using Scalar = std::array<std::uint8_t, 32>;
using Element = std::array<std::uint8_t, 32>;

enum class Side { kA, kB };

// The password scalar w.
Scalar password_scalar(ByteView password);

// A 512-bit little-endian number reduced modulo the group order.
Scalar reduce_wide(std::span<const std::uint8_t, 64> wide);

// A fresh non-zero secret scalar from 64 random bytes.
Scalar random_scalar();

// This side's element: secret·G + w·(M for A, N for B). None only for a zero
// scalar, which callers never pass.
std::optional<Element> own_element(Side side, const Scalar& secret, const Scalar& w);

// The shared point secret·(peer − w·(N for A, M for B)). None when the peer
// element is not a canonical point of the prime-order subgroup, or the result
// is the identity (a crafted peer element).
std::optional<Element> shared_point(Side side, const Scalar& secret, const Scalar& w,
                                    const Element& peer);

// The transcript hash that both sides compute alike; x_elem is always side
// A's element and y_elem side B's.
Key32 transcript_hash(ByteView password, std::string_view id_a, std::string_view id_b,
                      const Element& x_elem, const Element& y_elem, const Element& k);

}  // namespace qf::crypto::spake2
