// Key derivation and X25519 key agreement.
//
// Every symmetric key that is not drawn at random comes from derive_key:
// SHA-256(prefix ‖ label ‖ "|" ‖ secret), the 32-byte digest itself. The
// separator always follows the label, also after a label that ends in "|" and
// after an empty label.
//
// Working copies of X25519 secrets and shared secrets are wiped once the key
// has been derived from them.
// Thread safety: pure functions, any thread.
#pragma once

#include <string_view>

#include "core/crypto/aead.h"
#include "core/crypto/bytes.h"

namespace qf::crypto {

Key32 derive_key(ByteView secret, std::string_view label);

// An X25519 key pair: secret first, then the public key. The secret is wiped
// when the pair is destroyed.
struct DhKeyPair {
  Key32 secret;
  Key32 public_key;
  ~DhKeyPair() { wipe(secret); }
};

// A fresh key pair from 32 random bytes.
DhKeyPair generate_dh_keypair();

// The public key of an X25519 secret (RFC 7748, clamped, base point 9).
Key32 x25519_public_key(const Key32& secret);

// The key of a nearby request: the X25519 agreement of the own secret and the
// peer's public key, derived under the nearby label with the asking device's id
// then the answering device's id (both sides pass them in that order).
// kBadKey when the agreement gives an all-zero secret (a low-order peer key).
CryptoResult<Key32> derive_nearby_key(const Key32& own_secret, const Key32& peer_public,
                                      std::string_view asking_device,
                                      std::string_view answering_device);

// The key between two nicks: the agreement of the account's X25519 secret and
// the contact's public key given as hex (either case), derived under the
// contact-key label with the contact id. kBadKey when the hex is not exactly
// 32 bytes of strict hex, or the agreement gives an all-zero secret.
CryptoResult<Key32> derive_contact_key(const Key32& own_secret, std::string_view peer_public_hex,
                                       std::string_view contact_id);

// The key of a direct (two-device) group: the agreement of the two devices'
// X25519 keys, derived under the direct-group label with the group's id.
// kBadKey on an all-zero shared secret.
CryptoResult<Key32> derive_direct_key(const Key32& own_secret, const Key32& peer_public,
                                      std::string_view group_id);

}  // namespace qf::crypto
