#include "core/crypto/aead.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "core/crypto/aead_paths.h"
#include "core/crypto/encoding.h"
#include "core/crypto/sha256.h"
#include "core/labels/labels.h"

namespace {

using qf::crypto::Bytes;
using qf::crypto::ByteView;
using qf::crypto::CryptoError;
using qf::crypto::Key32;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Key32 key_of(std::uint8_t fill) {
  Key32 k;
  k.fill(fill);
  return k;
}

TEST(Sha256, KnownAnswersAndStreamingAgreesWithOneShot) {
  EXPECT_EQ(qf::crypto::sha256_hex(std::string_view()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(qf::crypto::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Two blocks (FIPS 180-4 example).
  EXPECT_EQ(qf::crypto::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");

  // A large input split at awkward places gives the same digest as one call,
  // and the same as libsodium's independent implementation.
  Bytes big(1 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 131 + 7);
  std::array<std::uint8_t, 32> reference;
  crypto_hash_sha256(reference.data(), big.data(), big.size());
  EXPECT_EQ(qf::crypto::sha256(big), reference);
  qf::crypto::Sha256 h;
  std::size_t pos = 0;
  for (std::size_t step : {0u, 1u, 63u, 64u, 65u, 1000u, 4096u}) {
    h.update(qf::crypto::ByteView(big).subspan(pos, step));
    pos += step;
  }
  h.update(qf::crypto::ByteView(big).subspan(pos));
  EXPECT_EQ(h.finish(), reference);
  // Reusable after reset; a moved-to hasher continues the computation.
  h.reset();
  h.update("ab");
  qf::crypto::Sha256 moved = std::move(h);
  moved.update("c");
  EXPECT_EQ(moved.finish_hex(), qf::crypto::sha256_hex("abc"));
}

TEST(Aead, SealedLayoutIsNonceCiphertextTagOfLibsodiumXChaCha) {
  const Key32 key = key_of(7);
  const std::string aad = qf::crypto::sealed_aad("g1", "dev");
  for (std::size_t n : {0u, 1u, 100u}) {
    SCOPED_TRACE(n);
    const Bytes plain(n, 0x5a);
    const Bytes sealed = qf::crypto::aead_seal(key, aad, plain);
    ASSERT_EQ(sealed.size(), n + 40);
    // Recompute with the raw libsodium call under the nonce we find in front.
    Bytes expected(n + 16);
    unsigned long long len = 0;
    ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt(
                  expected.data(), &len, plain.data(), plain.size(),
                  reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), nullptr,
                  sealed.data(), key.data()),
              0);
    EXPECT_EQ(Bytes(sealed.begin() + 24, sealed.end()), expected);
    const auto opened = qf::crypto::aead_open(key, aad, sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plain);
  }
  // Every seal draws a fresh nonce.
  const Bytes a = qf::crypto::aead_seal(key, aad, bytes_of("same"));
  const Bytes b = qf::crypto::aead_seal(key, aad, bytes_of("same"));
  EXPECT_NE(Bytes(a.begin(), a.begin() + 24), Bytes(b.begin(), b.begin() + 24));
  EXPECT_EQ(*qf::crypto::aead_open(key, aad, b), bytes_of("same"));
}

TEST(Aead, EveryTamperingGivesTheSameDecryptError) {
  const Key32 key = key_of(1);
  const std::string aad = qf::crypto::sealed_aad("group", "from");
  const Bytes sealed = qf::crypto::aead_seal(key, aad, bytes_of("hello"));

  auto fails = [](const qf::crypto::CryptoResult<Bytes>& r) {
    return !r.has_value() && r.error() == CryptoError::kDecrypt;
  };
  // Too short: every length below nonce + tag, including a correct prefix.
  for (std::size_t n = 0; n < 40; ++n) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(fails(qf::crypto::aead_open(key, aad, qf::crypto::ByteView(sealed).first(n))));
    EXPECT_TRUE(fails(qf::crypto::aead_open(key, aad, Bytes(n, 0))));
  }
  // One flipped bit anywhere: nonce, ciphertext or tag.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_TRUE(fails(qf::crypto::aead_open(key, aad, bad)));
  }
  EXPECT_TRUE(fails(qf::crypto::aead_open(key_of(2), aad, sealed)));
  EXPECT_TRUE(fails(qf::crypto::aead_open(key, qf::crypto::sealed_aad("from", "group"), sealed)));
  EXPECT_TRUE(fails(qf::crypto::aead_open(key, qf::crypto::contact_aad("group", "from"), sealed)));
  Bytes longer = sealed;
  longer.push_back(0);
  EXPECT_TRUE(fails(qf::crypto::aead_open(key, aad, longer)));
}

// Large objects are sealed through OpenSSL, small ones through libsodium;
// a device must open what any other device sealed, whichever path each took.
TEST(Aead, BothPathsProduceIdenticalBytesAndOpenEachOther) {
  using qf::crypto::aead_paths::Path;
  namespace paths = qf::crypto::aead_paths;
  const Key32 key = key_of(0x42);
  std::array<std::uint8_t, 24> nonce;
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
  const std::size_t t = paths::kBulkThreshold;
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64},
                        std::size_t{65}, t - 1, t, t + 1, 3 * t + 17}) {
    for (const std::string& aad : {std::string(), qf::crypto::sealed_aad("g", "d")}) {
      SCOPED_TRACE(testing::Message() << "size " << n << ", aad " << aad.size());
      Bytes plain(n);
      for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + n);
      const Bytes a = paths::seal(Path::kSodium, key, nonce, aad, plain);
      const Bytes b = paths::seal(Path::kOpenSsl, key, nonce, aad, plain);
      ASSERT_EQ(a, b);
      // Sealed from pieces (an empty one among them) without joining them:
      // the same bytes on both paths.
      const ByteView whole(plain);
      const ByteView pieces[] = {whole.first(n / 3), ByteView(), whole.subspan(n / 3, n / 2 - n / 3),
                                 whole.subspan(n / 2)};
      for (Path p : {Path::kSodium, Path::kOpenSsl}) EXPECT_EQ(paths::seal_parts(p, key, nonce, aad, pieces), a);
      for (Path p : {Path::kSodium, Path::kOpenSsl}) {
        const auto opened = paths::open(p, key, aad, a);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(*opened, plain);
      }
      // The OpenSSL path refuses tampering like libsodium does: first byte of
      // the nonce, of the second half of the nonce, of the ciphertext, last
      // byte of the tag, and the associated data.
      for (std::size_t pos : {std::size_t{0}, std::size_t{16}, std::size_t{24}, a.size() - 1}) {
        Bytes bad = a;
        bad[pos] ^= 0x80;
        EXPECT_FALSE(paths::open(Path::kOpenSsl, key, aad, bad).has_value()) << pos;
      }
      EXPECT_FALSE(paths::open(Path::kOpenSsl, key, aad + "x", a).has_value());
      EXPECT_FALSE(paths::open(Path::kOpenSsl, key_of(0x43), aad, a).has_value());
    }
  }
  // The public functions pick a path by size; large objects round-trip.
  const Bytes big(5 * t, 0x11);
  const Bytes sealed = qf::crypto::aead_seal(key, "aad", big);
  EXPECT_EQ(*paths::open(Path::kSodium, key, "aad", sealed), big);
  EXPECT_EQ(*qf::crypto::aead_open(key, "aad", sealed), big);
  const ByteView halves[] = {ByteView(big).first(17), ByteView(big).subspan(17)};
  EXPECT_EQ(*qf::crypto::aead_open(key, "aad", qf::crypto::aead_seal_parts(key, "aad", halves)), big);
}

// Sealed piece by piece, in any cut of the plaintext, the nonce, the
// pieces' ciphertext and the tag are one sealed object that opens to the
// whole plaintext; one flipped byte at either end or where two pieces meet
// is refused; and each sealing draws its own nonce.
TEST(Aead, SealingPieceByPieceIsOneSealedObject) {
  const Key32 key = key_of(0x42);
  const std::string aad = qf::crypto::sealed_aad("g", "d");
  Bytes plain(3 * qf::crypto::aead_paths::kBulkThreshold + 17);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 13 + 5);
  struct Case {
    const char* why;
    std::vector<std::size_t> cuts;  // piece sizes; the rest is the last piece
  };
  const Case cases[] = {
      {"one piece", {}},
      {"small head, then the rest", {29}},
      {"odd pieces with an empty one", {1, 0, 4097, 65537}},
  };
  Bytes previous_nonce;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    qf::crypto::SealStream stream(key, aad);
    Bytes sealed(stream.nonce().begin(), stream.nonce().end());
    EXPECT_NE(sealed, previous_nonce) << "a fresh nonce";
    previous_nonce = sealed;
    std::size_t at = 0;
    std::vector<std::size_t> seams;
    auto seal = [&](std::size_t n) {
      sealed.resize(sealed.size() + n);
      stream.seal(ByteView(plain).subspan(at, n), sealed.data() + sealed.size() - n);
      at += n;
      seams.push_back(sealed.size());
    };
    for (std::size_t n : c.cuts) seal(n);
    seal(plain.size() - at);
    const auto tag = stream.finish();
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    ASSERT_EQ(sealed.size(), plain.size() + qf::crypto::kSealOverhead);
    const auto opened = qf::crypto::aead_open(key, aad, sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plain);
    std::vector<std::size_t> flips = {0, qf::crypto::kSealNonceBytes, sealed.size() - 1};
    for (std::size_t seam : seams) {
      if (seam < sealed.size()) flips.push_back(seam);
      flips.push_back(seam - 1);
    }
    for (std::size_t pos : flips) {
      Bytes bad = sealed;
      bad[pos] ^= 0x01;
      EXPECT_FALSE(qf::crypto::aead_open(key, aad, bad).has_value()) << pos;
    }
  }
}

// Opening where the bytes lie gives what opening into a new buffer gives, on
// both paths, and the nonce and tag around the plaintext stay as they were.
// A flipped byte at the start, on the path threshold's boundary and in the
// last byte is refused, and the refused buffer holds no plaintext.
TEST(Aead, OpeningInPlaceAgreesWithOpening) {
  using qf::crypto::aead_paths::Path;
  namespace paths = qf::crypto::aead_paths;
  const Key32 key = key_of(0x5c);
  const std::string aad = qf::crypto::sealed_aad("g", "d");
  std::array<std::uint8_t, 24> nonce;
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0x30 + i);
  const std::size_t t = paths::kBulkThreshold;
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, t - 1, t, 3 * t + 17}) {
    Bytes plain(n);
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 13 + 1);
    const Bytes sealed = paths::seal(Path::kSodium, key, nonce, aad, plain);
    for (Path p : {Path::kSodium, Path::kOpenSsl}) {
      SCOPED_TRACE(testing::Message() << "size " << n << (p == Path::kSodium ? ", libsodium" : ", OpenSSL"));
      Bytes buf = sealed;
      ASSERT_TRUE(paths::open_in_place(p, key, aad, buf));
      EXPECT_EQ(Bytes(buf.begin() + 24, buf.end() - 16), plain);
      EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 24, sealed.begin()));
      EXPECT_TRUE(std::equal(buf.end() - 16, buf.end(), sealed.end() - 16));

      for (std::size_t pos : {std::size_t{0}, std::size_t{24}, std::min(sealed.size() - 1, 24 + t),
                              sealed.size() - 1}) {
        Bytes bad = sealed;
        bad[pos] ^= 0x01;
        EXPECT_FALSE(paths::open_in_place(p, key, aad, bad)) << pos;
        if (n > 0) {
          EXPECT_FALSE(std::equal(plain.begin(), plain.end(), bad.begin() + 24)) << "plaintext left at " << pos;
        }
      }
    }
  }
  // The public function opens what aead_seal sealed, small and large.
  for (std::size_t n : {std::size_t{5}, 2 * t}) {
    const Bytes plain(n, 0x6b);
    Bytes buf = qf::crypto::aead_seal(key, aad, plain);
    ASSERT_TRUE(qf::crypto::aead_open_in_place(key, aad, buf));
    EXPECT_EQ(Bytes(buf.begin() + 24, buf.end() - 16), plain);
  }
  Bytes short_one(39);
  EXPECT_FALSE(qf::crypto::aead_open_in_place(key, aad, short_one));
}

TEST(Aead, AssociatedDataTexts) {
  using namespace qf::labels;
  struct Case {
    std::string got;
    std::string expected;
  };
  const Case cases[] = {
      {qf::crypto::sealed_aad("g", "d"), std::string(kSealedMsgAad) + "g|d"},
      // An empty group id still gives both separators.
      {qf::crypto::sealed_aad("", "d"), std::string(kSealedMsgAad) + "|d"},
      // Ids are taken unchanged: no trimming, no case change.
      {qf::crypto::sealed_aad(" G ", "D|x"), std::string(kSealedMsgAad) + " G |D|x"},
      {qf::crypto::contact_aad("ct-1", "dev"), std::string(kContactMsgAad) + "ct-1|dev"},
      {qf::crypto::vault_aad("alice"), std::string(kVaultAad) + "alice"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(Aead, ErrorTexts) {
  EXPECT_EQ(qf::crypto::to_string(CryptoError::kDecrypt),
            "decryption failed (wrong key or tampered data)");
  EXPECT_EQ(qf::crypto::to_string(CryptoError::kBadKey), "bad key");
  EXPECT_EQ(static_cast<int>(CryptoError::kDecrypt), 0);
  EXPECT_EQ(static_cast<int>(CryptoError::kBadKey), 1);
  const qf::Error e = qf::crypto::to_error(CryptoError::kBadKey);
  EXPECT_TRUE(e.is(qf::Error::Code::kCrypto));
  EXPECT_EQ(e.detail(), "bad key");
}

}  // namespace
