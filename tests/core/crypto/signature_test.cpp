/*
 * Checks Ed25519 signing and verification in two stages. A published seed, key and signature first
 * go through the account layer's signing and both forms of the signature check. Then the fixture
 * makes a fresh publisher key pair before its test, signs the text of an update offer, and a table
 * varies one input at a time to show which changes break the signature.
 */
#include "core/crypto/signature.h"

#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

#include "core/account/account_keys.h"
#include "core/crypto/encoding.h"
#include "core/labels/labels.h"

namespace {

using qf::crypto::Key32;

// RFC 8032 section 7.1, test 1 (empty message).
constexpr char kRfcSeed[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr char kRfcPublic[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr char kRfcSignature[] =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
    "b46bd25bf5f0595bbe24655141438e7a100b";

TEST(Ed25519, Rfc8032TestOneSignsAndVerifies) {
  qf::account::AccountKeys keys;
  // Dereferenced without a check: the constant holds 64 hex digits, just the 32 bytes a key needs.
  const Key32 seed = *qf::crypto::hex_decode_key(kRfcSeed);
  // Expands the seed into the public key and libsodium's 64-byte secret, which is the seed
  // followed by the public key. The next two checks read these arrays, so a failure must stop the
  // test.
  ASSERT_EQ(crypto_sign_seed_keypair(keys.signing_key.public_key.data(),
                                     keys.signing_key.secret.data(), seed.data()),
            0);
  EXPECT_EQ(qf::crypto::hex_encode(keys.signing_key.public_key), kRfcPublic);
  EXPECT_EQ(qf::account::sign_hex(keys, std::string_view()), kRfcSignature);

  const Key32 pub = *qf::crypto::hex_decode_key(kRfcPublic);
  EXPECT_TRUE(qf::crypto::verify_signature(pub, {}, kRfcSignature));
  EXPECT_TRUE(qf::crypto::verify_signature(kRfcPublic, {}, kRfcSignature));
  EXPECT_FALSE(qf::crypto::verify_signature(pub, qf::crypto::as_bytes("x"), kRfcSignature));
}

// A publisher key made for the test only: the program's trusted key is a
// setting of the updater and its private half never exists here.
class UpdateOffer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(crypto_sign_keypair(publisher_.data(), secret_.data()), 0);
  }
  std::string sign(std::string_view text) {
    // An Ed25519 signature has a fixed 64 bytes, so the length output is passed as null; in hex
    // that makes 128 digits.
    std::array<std::uint8_t, 64> sig;
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                         text.size(), secret_.data());
    return qf::crypto::hex_encode(sig);
  }
  Key32 publisher_;
  std::array<std::uint8_t, 64> secret_;
};

TEST_F(UpdateOffer, VerifiesOnlyTheExactSignedFields) {
  const std::string digest(64, 'a');
  EXPECT_EQ(qf::crypto::update_offer_text("linux", "1.2.3", digest),
            std::string(qf::labels::kUpdateOffer) + "linux|1.2.3|" + digest);
  const std::string sig = sign(qf::crypto::update_offer_text("linux", "1.2.3", digest));
  std::string upper_sig = sig;
  for (char& c : upper_sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Key32 other_key;
  std::array<std::uint8_t, 64> other_secret;
  ASSERT_EQ(crypto_sign_keypair(other_key.data(), other_secret.data()), 0);

  struct Case {
    const char* why;
    Key32 key;
    std::string platform, version, sha256, signature;
    bool ok;
  };
  // The signature is decoded from hex, so upper case gives the same bytes, while the digest is
  // part of the signed text, so its case matters. Cutting at 127 and adding x keeps the length of
  // 128, leaving the bad digit as the one fault; cutting at 126 leaves 63 whole bytes.
  const Case cases[] = {
      {"as signed", publisher_, "linux", "1.2.3", digest, sig, true},
      {"signature in upper case", publisher_, "linux", "1.2.3", digest, upper_sig, true},
      {"other platform", publisher_, "windows", "1.2.3", digest, sig, false},
      {"other version", publisher_, "linux", "v1.2.3", digest, sig, false},
      {"digest in upper case", publisher_, "linux", "1.2.3", std::string(64, 'A'), sig, false},
      {"other key", other_key, "linux", "1.2.3", digest, sig, false},
      {"signature not hex", publisher_, "linux", "1.2.3", digest, sig.substr(0, 127) + "x", false},
      {"signature short", publisher_, "linux", "1.2.3", digest, sig.substr(0, 126), false},
      {"signature empty", publisher_, "linux", "1.2.3", digest, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(qf::crypto::verify_update_offer(c.key, c.platform, c.version, c.sha256, c.signature),
              c.ok);
  }
}

}  // namespace
