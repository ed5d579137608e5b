/*
 * Turns one account seed into its signing, key-exchange and vault keys, then signs and seals with
 * them. Each secret is derived from the seed under its own label constant, so no key has to be
 * kept. Sealing and opening share the vault key and bind the nick as associated data, so both
 * calls need the same nick.
 */
#include "core/account/account_keys.h"

#include <sodium.h>

#include "core/crypto/encoding.h"
#include "core/crypto/kdf.h"
#include "core/crypto/random.h"
#include "core/labels/labels.h"

namespace qf::account {

AccountKeys::~AccountKeys() {
  crypto::wipe(signing_key.secret);
  crypto::wipe(dh_secret);
  crypto::wipe(vault_key);
}

AccountKeys derive_account_keys(const Seed& seed) {
  // libsodium has to be initialised before the direct call below.
  crypto::detail::ensure_sodium();
  AccountKeys keys;
  Key32 sign_seed = crypto::derive_key(seed, labels::kAccountSign);
  crypto_sign_seed_keypair(keys.signing_key.public_key.data(), keys.signing_key.secret.data(),
                           sign_seed.data());
  // The 64-byte secret key already contains this seed, so the local copy is no longer needed.
  crypto::wipe(sign_seed);
  keys.sign_pub = crypto::hex_encode(keys.signing_key.public_key);

  keys.dh_secret = crypto::derive_key(seed, labels::kAccountDh);
  keys.dh_pub = crypto::hex_encode(crypto::x25519_public_key(keys.dh_secret));

  keys.vault_key = crypto::derive_key(seed, labels::kAccountVault);
  return keys;
}

std::string sign_hex(const AccountKeys& keys, ByteView message) {
  crypto::detail::ensure_sodium();
  std::array<std::uint8_t, crypto_sign_BYTES> sig;
  // The length output may be null because an Ed25519 signature always has 64 bytes.
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(),
                       keys.signing_key.secret.data());
  return crypto::hex_encode(sig);
}

Bytes seal_vault(const AccountKeys& keys, std::string_view nick, ByteView plaintext) {
  return crypto::aead_seal(keys.vault_key, crypto::vault_aad(nick), plaintext);
}

crypto::CryptoResult<Bytes> open_vault(const AccountKeys& keys, std::string_view nick,
                                       ByteView sealed) {
  return crypto::aead_open(keys.vault_key, crypto::vault_aad(nick), sealed);
}

Seed generate_account_seed() {
  Seed seed;
  crypto::random_bytes(seed);
  return seed;
}

}  // namespace qf::account
