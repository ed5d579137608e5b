#include "core/crypto/kdf.h"

#include <string>

#include <sodium.h>

#include "core/crypto/encoding.h"
#include "core/crypto/random.h"
#include "core/crypto/sha256.h"
#include "core/labels/labels.h"

namespace qf::crypto {
namespace {

// X25519 of the own secret and a peer public key, then derive_key under the
// label. libsodium returns -1 exactly when the shared secret is all zero
// (a small-order peer point), which is the one failure.
CryptoResult<Key32> agree_and_derive(const Key32& own_secret, const Key32& peer_public,
                                     std::string_view label) {
  detail::ensure_sodium();
  Key32 secret = own_secret;
  Key32 shared;
  const int rc = crypto_scalarmult_curve25519(shared.data(), secret.data(), peer_public.data());
  wipe(secret);
  if (rc != 0) {
    wipe(shared);
    return CryptoError::kBadKey;
  }
  Key32 key = derive_key(shared, label);
  wipe(shared);
  return key;
}

}  // namespace

Key32 derive_key(ByteView secret, std::string_view label) {
  Sha256 h;
  h.update(labels::kKdfPrefix).update(label).update(std::string_view("|")).update(secret);
  return h.finish();
}

Key32 x25519_public_key(const Key32& secret) {
  detail::ensure_sodium();
  Key32 pub;
  // Fails only for a secret that clamps to zero, which clamping rules out.
  if (crypto_scalarmult_curve25519_base(pub.data(), secret.data()) != 0) pub.fill(0);
  return pub;
}

DhKeyPair generate_dh_keypair() {
  DhKeyPair pair;
  random_bytes(pair.secret);
  pair.public_key = x25519_public_key(pair.secret);
  return pair;
}

CryptoResult<Key32> derive_nearby_key(const Key32& own_secret, const Key32& peer_public,
                                      std::string_view asking_device,
                                      std::string_view answering_device) {
  std::string label(labels::kNearby);
  label.append(asking_device).append(1, '|').append(answering_device);
  return agree_and_derive(own_secret, peer_public, label);
}

CryptoResult<Key32> derive_contact_key(const Key32& own_secret, std::string_view peer_public_hex,
                                       std::string_view contact_id) {
  const std::optional<Key32> peer = hex_decode_key(peer_public_hex);
  if (!peer) return CryptoError::kBadKey;
  std::string label(labels::kContactKey);
  label.append(contact_id);
  return agree_and_derive(own_secret, *peer, label);
}

CryptoResult<Key32> derive_direct_key(const Key32& own_secret, const Key32& peer_public,
                                      std::string_view group_id) {
  std::string label(labels::kDirectGroup);
  label.append(group_id);
  return agree_and_derive(own_secret, peer_public, label);
}

}  // namespace qf::crypto
