/*
 * Holds key derivation and the X25519 agreements to fixed results. Each agreement combines the own
 * secret with the peer's public key and passes the shared value through derive_key, under a label
 * that names the purpose and the ids; the tests rebuild that last step from a published shared
 * value. Peer keys that can't give a proper secret must come back as an error value, not as a key.
 */
#include "core/crypto/kdf.h"

#include <string>

#include <gtest/gtest.h>

#include "core/crypto/encoding.h"
#include "core/labels/labels.h"

namespace {

using qf::crypto::CryptoError;
using qf::crypto::Key32;

std::string hex(const Key32& k) { return qf::crypto::hex_encode(k); }
// Dereferences without a check, so it takes only texts of exactly 64 hex digits.
Key32 key(std::string_view h) { return *qf::crypto::hex_decode_key(h); }

// Frozen outputs, computed with an independent script (Python hashlib). A
// change of the prefix or of the separator rule breaks every installed device,
// so it must break these first.
TEST(DeriveKey, FrozenVectors) {
  struct Case {
    const char* secret;
    const char* label;
    const char* expected;
  };
  // The secret is the same for "x" and "x|" while the outputs differ, so a label that ends in the
  // separator is not treated as already separated.
  const Case cases[] = {
      {"secret", "label", "77f849f457c286b7a42b91403961afe8d1f9714f047445cd4fe16c56c8f3ec11"},
      // The separator follows a label that already ends in "|" too.
      {"secret", "x", "e911af2e7330330ec67b22e82a6252de029efaac3eb620d700aec8e8770ddbc2"},
      {"secret", "x|", "64a80a4612760ff467b6a16e385754fad31785f9158bfe095257a932d1b6f0d8"},
      // ... and an empty label.
      {"", "", "4026dd207e31c6a1d459651e5534281ccd5177c94b428d72d10136808411a9ec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.secret) + " / " + c.label);
    EXPECT_EQ(hex(qf::crypto::derive_key(qf::crypto::as_bytes(c.secret), c.label)), c.expected);
  }
}

// RFC 7748 section 6.1.
const Key32 kAliceSecret = key("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
const Key32 kAlicePublic = key("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
const Key32 kBobSecret = key("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6");
const Key32 kBobPublic = key("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
const Key32 kShared = key("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

TEST(X25519, Rfc7748KnownAnswerThroughEveryAgreement) {
  EXPECT_EQ(qf::crypto::x25519_public_key(kAliceSecret), kAlicePublic);
  EXPECT_EQ(qf::crypto::x25519_public_key(kBobSecret), kBobPublic);

  using namespace qf::labels;
  // Alice's secret with Bob's public key and, in the contact case, Bob's secret with Alice's
  // public key must both lead to kShared, so each agreement can be rebuilt with derive_key. Here
  // the label text ends in "ask|answer".
  const auto nearby = qf::crypto::derive_nearby_key(kAliceSecret, kBobPublic, "ask", "answer");
  ASSERT_TRUE(nearby.has_value());
  EXPECT_EQ(*nearby, qf::crypto::derive_key(kShared, std::string(kNearby) + "ask|answer"));

  const auto contact = qf::crypto::derive_contact_key(kBobSecret, hex(kAlicePublic), "ct-1");
  ASSERT_TRUE(contact.has_value());
  EXPECT_EQ(*contact, qf::crypto::derive_key(kShared, std::string(kContactKey) + "ct-1"));

  const auto direct = qf::crypto::derive_direct_key(kAliceSecret, kBobPublic, "dm-1");
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(*direct, qf::crypto::derive_key(kShared, std::string(kDirectGroup) + "dm-1"));
}

TEST(X25519, BothSidesAgreeAndIdOrderMatters) {
  const qf::crypto::DhKeyPair asker = qf::crypto::generate_dh_keypair();
  const qf::crypto::DhKeyPair answerer = qf::crypto::generate_dh_keypair();
  EXPECT_NE(asker.secret, answerer.secret);
  EXPECT_EQ(asker.public_key, qf::crypto::x25519_public_key(asker.secret));

  const auto k1 = qf::crypto::derive_nearby_key(asker.secret, answerer.public_key, "A", "B");
  const auto k2 = qf::crypto::derive_nearby_key(answerer.secret, asker.public_key, "A", "B");
  // The Diffie-Hellman value is the same as for k2, so the difference comes from the id order in
  // the label alone. Both sides must therefore agree on which id goes first.
  const auto swapped = qf::crypto::derive_nearby_key(answerer.secret, asker.public_key, "B", "A");
  ASSERT_TRUE(k1 && k2 && swapped);
  EXPECT_EQ(*k1, *k2);
  EXPECT_NE(*k1, *swapped);

  const auto d1 = qf::crypto::derive_direct_key(asker.secret, answerer.public_key, "dm-x");
  const auto d2 = qf::crypto::derive_direct_key(answerer.secret, asker.public_key, "dm-x");
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(*d1, *d2);
  EXPECT_NE(*d1, *k1);
}

TEST(X25519, LowOrderPeerKeysAreBadKeyInEveryAgreement) {
  // A clamped X25519 secret is a multiple of 8, which cancels points of low order, so the shared
  // value would be the same for any secret and known to everybody. Such a peer key has to end in
  // an error rather than in a derived key.
  const char* low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* peer : low_order) {
    SCOPED_TRACE(peer);
    const auto n = qf::crypto::derive_nearby_key(kAliceSecret, key(peer), "a", "b");
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error(), CryptoError::kBadKey);
    // The text is valid hex of the right length, so the refusal comes from the agreement and not
    // from decoding.
    const auto c = qf::crypto::derive_contact_key(kAliceSecret, peer, "ct");
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error(), CryptoError::kBadKey);
    EXPECT_FALSE(qf::crypto::derive_direct_key(kAliceSecret, key(peer), "dm").has_value());
  }
}

TEST(X25519, ContactKeyHexMustBeExactly32BytesOfStrictHex) {
  const std::string good = hex(kBobPublic);
  struct Case {
    std::string peer;
    bool ok;
  };
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper case is accepted because it decodes to the same 32 bytes. The entries with "g" and with
  // a leading space keep the length of 64, so they reach the digit check and not just the length
  // check.
  const Case cases[] = {
      {good, true},
      {upper, true},
      {good.substr(0, 62), false},
      {good.substr(0, 63), false},
      {good + "00", false},
      {good.substr(0, 63) + "g", false},
      {" " + good.substr(1), false},
      {"", false},
  };
  const auto expected = qf::crypto::derive_contact_key(kAliceSecret, good, "ct-1");
  ASSERT_TRUE(expected.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    const auto got = qf::crypto::derive_contact_key(kAliceSecret, c.peer, "ct-1");
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, *expected);
    } else {
      EXPECT_EQ(got.error(), CryptoError::kBadKey);
    }
  }
}

}  // namespace
