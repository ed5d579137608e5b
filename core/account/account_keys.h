// The key set of a nick account, derived from its 16-byte seed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/crypto/aead.h"
#include "core/crypto/bytes.h"

namespace qf::account {

using crypto::ByteView;
using crypto::Bytes;
using crypto::Key32;

using Seed = std::array<std::uint8_t, 16>;

// An Ed25519 key pair in libsodium's form: the 64-byte secret key is the
// 32-byte seed followed by the public key.
struct SigningKey {
  std::array<std::uint8_t, 64> secret;
  Key32 public_key;
};

// Derived whenever needed, never stored; the same seed gives the same keys on
// every device. The secret parts are wiped when the record is destroyed.
struct AccountKeys {
  std::string sign_pub;    // Ed25519 public key, 64 lowercase hex digits
  std::string dh_pub;      // X25519 public key, 64 lowercase hex digits
  SigningKey signing_key;  // private key (derived seed form) with its public key
  Key32 dh_secret;         // X25519 secret
  Key32 vault_key;         // key of the sealed account vault

  ~AccountKeys();
};

AccountKeys derive_account_keys(const Seed& seed);

// Ed25519 (pure, no context) over the message, as 128 lowercase hex digits.
std::string sign_hex(const AccountKeys& keys, ByteView message);
inline std::string sign_hex(const AccountKeys& keys, std::string_view message) {
  return sign_hex(keys, crypto::as_bytes(message));
}

// Seals the vault under vault_key with the vault associated data of the nick.
Bytes seal_vault(const AccountKeys& keys, std::string_view nick, ByteView plaintext);

// Opens a vault sealed by seal_vault for the same nick (case-sensitive).
crypto::CryptoResult<Bytes> open_vault(const AccountKeys& keys, std::string_view nick,
                                       ByteView sealed);

// 16 fresh random bytes.
Seed generate_account_seed();

}  // namespace qf::account
