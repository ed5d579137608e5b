/*
 * Computes one side of a password-authenticated key exchange on libsodium's Ed25519 group.
 * password_scalar turns the password into w and random_scalar draws the secret; own_element blinds
 * the secret's public point with w, and shared_point removes the peer's blinding to reach the
 * common point. transcript_hash then binds that point to the password, both identities and both
 * elements. Nothing is kept between calls, so the caller must hold the secret and w and pass the
 * same ones to own_element and shared_point.
 */
#include "core/crypto/spake2.h"

#include <algorithm>

#include <sodium.h>

#include "core/crypto/random.h"
#include "core/crypto/sha256.h"

namespace qf::crypto::spake2 {
namespace {

constexpr Element kM = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                        0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                        0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr Element kN = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                        0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                        0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

constexpr std::string_view kPasswordInfo = "SPAKE2 pw";

static_assert(sizeof(Scalar) == crypto_core_ed25519_SCALARBYTES);
static_assert(sizeof(Element) == crypto_core_ed25519_BYTES);
static_assert(crypto_core_ed25519_NONREDUCEDSCALARBYTES == 64);

using Mac = std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES>;

// The parts are fed in order with no separators, so the result equals the HMAC of their
// concatenation.
Mac hmac(const Mac& key, std::initializer_list<ByteView> parts) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  for (ByteView p : parts) crypto_auth_hmacsha256_update(&st, p.data(), p.size());
  Mac out;
  crypto_auth_hmacsha256_final(&st, out.data());
  wipe(&st, sizeof st);
  return out;
}

bool is_zero(const Scalar& s) { return sodium_is_zero(s.data(), s.size()) == 1; }

}  // namespace

Scalar reduce_wide(std::span<const std::uint8_t, 64> wide) {
  detail::ensure_sodium();
  std::array<std::uint8_t, 64> copy;
  std::copy(wide.begin(), wide.end(), copy.begin());
  Scalar out;
  crypto_core_ed25519_scalar_reduce(out.data(), copy.data());
  // Only the local copy is wiped; password_scalar and random_scalar wipe the input they passed.
  wipe(copy);
  return out;
}

Scalar password_scalar(ByteView password) {
  detail::ensure_sodium();
  // HKDF-SHA256 (RFC 5869): an absent salt is HashLen zero bytes.
  const Mac zero_salt{};
  Mac prk = hmac(zero_salt, {password});
  const ByteView info = as_bytes(kPasswordInfo);
  // HKDF-Expand numbers its blocks from 1 and feeds each block into the next; 48 bytes take all 32
  // of t1 and the first 16 of t2.
  const std::uint8_t one = 1, two = 2;
  Mac t1 = hmac(prk, {info, ByteView(&one, 1)});
  Mac t2 = hmac(prk, {t1, info, ByteView(&two, 1)});
  // The 48 output bytes are a big-endian number; reduce_wide reads little-endian.
  std::array<std::uint8_t, 64> wide{};
  // t1[0], the most significant byte, lands in wide[47] and t1[31] in wide[16]; t2[0] to t2[15]
  // then fill wide[15] down to wide[0]. Bytes 48 to 63 stay zero.
  for (std::size_t i = 0; i < 32; ++i) wide[47 - i] = t1[i];
  for (std::size_t i = 0; i < 16; ++i) wide[15 - i] = t2[i];
  Scalar w = reduce_wide(wide);
  wipe(wide);
  wipe(prk);
  wipe(t1);
  wipe(t2);
  return w;
}

Scalar random_scalar() {
  std::array<std::uint8_t, 64> wide;
  // Starting at zero makes the loop below draw at least once.
  Scalar s{};
  // A zero scalar has probability 2^-252; redrawing keeps the element valid.
  while (is_zero(s)) {
    random_bytes(wide);
    s = reduce_wide(wide);
  }
  wipe(wide);
  return s;
}

std::optional<Element> own_element(Side side, const Scalar& secret, const Scalar& w) {
  detail::ensure_sodium();
  Element xg, wm, out;
  if (crypto_scalarmult_ed25519_base_noclamp(xg.data(), secret.data()) != 0) return std::nullopt;
  if (crypto_scalarmult_ed25519_noclamp(wm.data(), w.data(),
                                        side == Side::kA ? kM.data() : kN.data()) != 0) {
    return std::nullopt;
  }
  if (crypto_core_ed25519_add(out.data(), xg.data(), wm.data()) != 0) return std::nullopt;
  return out;
}

std::optional<Element> shared_point(Side side, const Scalar& secret, const Scalar& w,
                                    const Element& peer) {
  detail::ensure_sodium();
  // Stricter than "decodes as a point": canonical, in the prime-order
  // subgroup and not of small order. Honest elements always are.
  if (crypto_core_ed25519_is_valid_point(peer.data()) != 1) return std::nullopt;
  Element blind, unblinded, k;
  if (crypto_scalarmult_ed25519_noclamp(blind.data(), w.data(),
                                        side == Side::kA ? kN.data() : kM.data()) != 0) {
    return std::nullopt;
  }
  // For side A, peer is y·G + w·N, so this leaves y·G and the multiplication below gives x·y·G,
  // the point B also reaches. With different passwords the w terms do not cancel and the two
  // points differ.
  if (crypto_core_ed25519_sub(unblinded.data(), peer.data(), blind.data()) != 0) {
    return std::nullopt;
  }
  // Fails when peer − blind is the identity (or of small order), so a crafted
  // element cannot force a known shared point.
  if (crypto_scalarmult_ed25519_noclamp(k.data(), secret.data(), unblinded.data()) != 0) {
    wipe(unblinded);
    return std::nullopt;
  }
  wipe(unblinded);
  return k;
}

Key32 transcript_hash(ByteView password, std::string_view id_a, std::string_view id_b,
                      const Element& x_elem, const Element& y_elem, const Element& k) {
  Digest32 pw_hash = sha256(password);
  Sha256 h;
  // The password and ids go in as digests, so each field is 32 bytes and the end of id_a cannot be
  // taken for the start of id_b.
  h.update(pw_hash).update(sha256(id_a)).update(sha256(id_b));
  h.update(x_elem).update(y_elem).update(k);
  wipe(pw_hash);
  return h.finish();
}

}  // namespace qf::crypto::spake2
