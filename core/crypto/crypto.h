// The program's cryptography: one sealed form for every encrypted object, key
// derivation and X25519 agreements, Ed25519 signature checks, SPAKE2 pairing
// by a six-digit code, the identifiers and room names that devices derive
// alike, SHA-256, and the hex / Base64 / UUID text helpers.
//
// Built on libsodium (primitives, Ed25519 point arithmetic), OpenSSL's EVP
// (SHA-256, and ChaCha20-Poly1305 for sealing large objects, byte-identical
// to libsodium's XChaCha20-Poly1305) and the fixed labels of
// core/labels/labels.h.
//
// Thread safety: no shared state; every function may run on any thread at any
// time. A PairingState or Sha256 object belongs to one thread at a time.
//
// Errors: opening a sealed object fails with CryptoError::kDecrypt, the key
// agreements with CryptoError::kBadKey, pairing_finish with a detail-less
// Error; decoders return none. Sealing, hashing, derivation and the derived
// texts cannot fail. A failure of the operating system's random source is an
// internal fault that ends the process; it is never an error value.
// Secrets (X25519 secrets, shared secrets, SPAKE2 scalars, pairing keys) are
// wiped after use.
#pragma once

#include "core/crypto/aead.h"         // aead_seal, aead_open, *_aad, CryptoError
#include "core/crypto/bytes.h"        // Bytes, ByteView, Key32, as_bytes, wipe
#include "core/crypto/derived_ids.h"  // dm_id, contact_id, safety_number, rooms, link_uri
#include "core/crypto/encoding.h"     // hex, Base64, UUID v4
#include "core/crypto/kdf.h"          // derive_key, X25519 key pairs and agreements
#include "core/crypto/pairing.h"      // codes, pairing_start, pairing_finish
#include "core/crypto/random.h"       // random_bytes
#include "core/crypto/sha256.h"       // Sha256, sha256, sha256_hex
#include "core/crypto/signature.h"    // Ed25519 verification, update offers
