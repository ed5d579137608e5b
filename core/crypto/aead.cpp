#include "core/crypto/aead.h"

#include <sodium.h>

#include "core/crypto/random.h"
#include "core/labels/labels.h"

namespace qf::crypto {
namespace {

static_assert(kSealNonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kSealTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(sizeof(Key32) == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

const unsigned char* aad_ptr(std::string_view aad) {
  return reinterpret_cast<const unsigned char*>(aad.data());
}

std::string join3(std::string_view label, std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(label.size() + a.size() + 1 + b.size());
  out.append(label).append(a).append(1, '|').append(b);
  return out;
}

}  // namespace

std::string_view to_string(CryptoError e) {
  switch (e) {
    case CryptoError::kDecrypt:
      return "decryption failed (wrong key or tampered data)";
    case CryptoError::kBadKey:
      return "bad key";
  }
  return "bad key";
}

Error to_error(CryptoError e) { return Error::crypto(std::string(to_string(e))); }

Bytes aead_seal(const Key32& key, std::string_view aad, ByteView plaintext) {
  detail::ensure_sodium();
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    // Far beyond any frame payload; reaching it is a bug, not an input error.
    detail::internal_fault("encryption cannot fail");
  }
  Bytes out(kSealNonceBytes + plaintext.size() + kSealTagBytes);
  randombytes_buf(out.data(), kSealNonceBytes);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kSealNonceBytes, &written,
                                             plaintext.data(), plaintext.size(), aad_ptr(aad),
                                             aad.size(), nullptr, out.data(), key.data());
  return out;
}

CryptoResult<Bytes> aead_open(const Key32& key, std::string_view aad, ByteView sealed) {
  detail::ensure_sodium();
  if (sealed.size() < kSealOverhead) return CryptoError::kDecrypt;
  Bytes plain(sealed.size() - kSealOverhead);
  unsigned long long written = 0;
  // libsodium checks the tag in constant time before decrypting anything.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          plain.data(), &written, nullptr, sealed.data() + kSealNonceBytes,
          sealed.size() - kSealNonceBytes, aad_ptr(aad), aad.size(), sealed.data(),
          key.data()) != 0) {
    return CryptoError::kDecrypt;
  }
  return plain;
}

std::string sealed_aad(std::string_view group_id, std::string_view from_device) {
  return join3(labels::kSealedMsgAad, group_id, from_device);
}

std::string contact_aad(std::string_view contact_id, std::string_view from_device) {
  return join3(labels::kContactMsgAad, contact_id, from_device);
}

std::string vault_aad(std::string_view nick) {
  std::string out(labels::kVaultAad);
  out.append(nick);
  return out;
}

}  // namespace qf::crypto
