/*
 * Checks how one account seed turns into signing, key-agreement and vault keys, and what those
 * keys then do. A fixed seed pins the derivation to frozen values, while fresh random seeds show
 * that different accounts get different keys. The derived keys are then used for signing, for
 * sealing a vault bound to a nick, and for agreeing on a contact key between two accounts.
 * Changing the derivation would lock existing accounts out of their vaults and change their public
 * identity, so a failing frozen value is not to be cured by pasting in the new one.
 */
#include "core/account/account_keys.h"

#include <gtest/gtest.h>

#include "core/crypto/encoding.h"
#include "core/crypto/kdf.h"
#include "core/crypto/signature.h"

namespace {

using qf::account::AccountKeys;
using qf::account::Seed;
using qf::crypto::Bytes;

// Byte i holds the value i, so the seed is easy to rebuild in another language when the frozen
// values need checking.
Seed counting_seed() {
  Seed s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

// Frozen from an independent script (Python hashlib + PyNaCl) for the seed
// 00 01 .. 0f: a change of any account label or of derive_key shows here.
TEST(AccountKeys, FrozenVectorsForFixedSeed) {
  const AccountKeys keys = qf::account::derive_account_keys(counting_seed());
  EXPECT_EQ(keys.sign_pub, "92a0c472e5a5893572a34fbf8296c49ea5fad5dd83ba3ae4135b0c106d0df73b");
  EXPECT_EQ(keys.dh_pub, "b7aede54774daf7435a7172640495ad01a2a1bb5d5d7a9f570de263e9c2b1841");
  EXPECT_EQ(qf::crypto::hex_encode(keys.vault_key),
            "efd4f532bbdd1ee404ad6f97f33cf3764c84cb90a339cdc467dacc5e80f0206a");
  EXPECT_EQ(qf::crypto::hex_encode(keys.signing_key.public_key), keys.sign_pub);
  // A signature can be frozen because Ed25519 is deterministic: the same key and text give the
  // same 64 bytes each time.
  EXPECT_EQ(qf::account::sign_hex(keys, std::string_view("hello")),
            "13b26a77d9cdd63aa618898aebfcdfb98c9c776e5e5a7db5cfbf0eaf2c8f7bee2b0a1bcb4e2daeaf154bbaa6"
            "2c5e78a9dc6ad53970de7da4185437988ccb3f07");
}

TEST(AccountKeys, DeterministicPerSeedAndDistinctAcrossSeeds) {
  const AccountKeys a1 = qf::account::derive_account_keys(counting_seed());
  const AccountKeys a2 = qf::account::derive_account_keys(counting_seed());
  EXPECT_EQ(a1.sign_pub, a2.sign_pub);
  EXPECT_EQ(a1.dh_pub, a2.dh_pub);
  EXPECT_EQ(a1.vault_key, a2.vault_key);

  const Seed fresh = qf::account::generate_account_seed();
  // Two seeds generated in a row must differ; a generator that returned a constant would give
  // every account the same keys.
  EXPECT_NE(fresh, qf::account::generate_account_seed());
  const AccountKeys b = qf::account::derive_account_keys(fresh);
  EXPECT_NE(b.sign_pub, a1.sign_pub);
  EXPECT_NE(b.dh_pub, a1.dh_pub);
  EXPECT_NE(b.vault_key, a1.vault_key);
  // The three keys are independent of each other.
  EXPECT_NE(b.vault_key, b.dh_secret);
}

TEST(AccountKeys, SignaturesVerifyWithSignPub) {
  const AccountKeys keys = qf::account::derive_account_keys(qf::account::generate_account_seed());
  const std::string sig = qf::account::sign_hex(keys, std::string_view("text to sign"));
  ASSERT_EQ(sig.size(), 128u);
  // The hex is lowercase only, which matters wherever a signature is compared or signed again as
  // text.
  EXPECT_EQ(sig.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(
      qf::crypto::verify_signature(keys.sign_pub, qf::crypto::as_bytes("text to sign"), sig));
  EXPECT_FALSE(
      qf::crypto::verify_signature(keys.sign_pub, qf::crypto::as_bytes("text to sigN"), sig));
}

// The nick is bound to the sealed vault as associated data: it is authenticated but not stored in
// the plaintext, so opening needs both the right key and the exact nick.
TEST(AccountKeys, VaultOpensOnlyForTheSameNick) {
  const AccountKeys keys = qf::account::derive_account_keys(counting_seed());
  const Bytes plain = {'{', '}'};
  const Bytes sealed = qf::account::seal_vault(keys, "alice", plain);
  // Sealing adds a fixed 40 bytes, so the two-byte plaintext becomes 42 bytes.
  EXPECT_EQ(sealed.size(), plain.size() + 40);
  const auto opened = qf::account::open_vault(keys, "alice", sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, plain);
  // Opening the vault with the bare primitive shows that seal_vault adds no framing of its own;
  // the nick enters only through vault_aad.
  EXPECT_EQ(*qf::crypto::aead_open(keys.vault_key, qf::crypto::vault_aad("alice"), sealed), plain);

  // Nicks are not case-folded here, so callers must pass the same spelling for sealing and
  // opening. A mismatch is reported as a plain decryption failure.
  const auto wrong_case = qf::account::open_vault(keys, "Alice", sealed);
  ASSERT_FALSE(wrong_case.has_value());
  EXPECT_EQ(wrong_case.error(), qf::crypto::CryptoError::kDecrypt);
  const AccountKeys other = qf::account::derive_account_keys(qf::account::generate_account_seed());
  EXPECT_FALSE(qf::account::open_vault(other, "alice", sealed).has_value());
}

// Each side combines its own secret with the other's public key and arrives at the same key
// without sending it. The contact id is mixed in too, so the same pair gets a separate key for
// "ct-y".
TEST(AccountKeys, TwoNicksDeriveTheSameContactKey) {
  const AccountKeys alice = qf::account::derive_account_keys(counting_seed());
  const AccountKeys bob = qf::account::derive_account_keys(qf::account::generate_account_seed());
  const auto ab = qf::crypto::derive_contact_key(alice.dh_secret, bob.dh_pub, "ct-x");
  const auto ba = qf::crypto::derive_contact_key(bob.dh_secret, alice.dh_pub, "ct-x");
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  const auto other_id = qf::crypto::derive_contact_key(bob.dh_secret, alice.dh_pub, "ct-y");
  ASSERT_TRUE(other_id.has_value());
  EXPECT_NE(*ab, *other_id);
}

}  // namespace
