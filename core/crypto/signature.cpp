/*
 * Checks Ed25519 signatures given as hex and builds the text that an update offer's signature
 * covers. The checks end in the Key32 form of verify_signature, where text that does not decode
 * gives the same false as a mismatch.
 */
#include "core/crypto/signature.h"

#include <array>

#include <sodium.h>

#include "core/crypto/encoding.h"
#include "core/crypto/random.h"
#include "core/labels/labels.h"

namespace qf::crypto {

bool verify_signature(const Key32& public_key, ByteView message, std::string_view signature_hex) {
  detail::ensure_sodium();
  std::array<std::uint8_t, crypto_sign_BYTES> sig;
  if (!hex_decode_into(signature_hex, sig)) return false;
  // libsodium rejects small-order and non-canonical keys and non-canonical
  // signatures (S >= L) as well as a plain mismatch.
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

bool verify_signature(std::string_view public_key_hex, ByteView message,
                      std::string_view signature_hex) {
  const std::optional<Key32> key = hex_decode_key(public_key_hex);
  // An undecodable key stops here with false, before the empty optional could be dereferenced.
  return key && verify_signature(*key, message, signature_hex);
}

std::string update_offer_text(std::string_view platform, std::string_view version,
                              std::string_view sha256) {
  std::string out(labels::kUpdateOffer);
  // For linux, 1.2 and ab the label is followed by linux|1.2|ab.
  out.append(platform).append(1, '|').append(version).append(1, '|').append(sha256);
  return out;
}

bool verify_update_offer(const Key32& publisher_key, std::string_view platform,
                         std::string_view version, std::string_view sha256,
                         std::string_view signature_hex) {
  // The temporary text lives until the full call expression ends, so the view stays valid during
  // the check.
  return verify_signature(publisher_key, as_bytes(update_offer_text(platform, version, sha256)),
                          signature_hex);
}

}  // namespace qf::crypto
