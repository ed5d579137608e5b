// The one sealed form of every encrypted object, and CryptoError.
//
// Sealed form: nonce (24 random bytes) ‖ ciphertext ‖ Poly1305 tag (16 bytes),
// XChaCha20-Poly1305 under a 32-byte key, always 40 bytes longer than the
// plaintext. The associated data is authenticated but never sent: the opening
// side rebuilds it with the same helper (sealed_aad, contact_aad, vault_aad,
// or one of the fixed labels in core/labels for invitations, nearby codes and
// nick shares).
//
// Thread safety: pure functions, any thread; every seal draws its own nonce.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "core/crypto/bytes.h"
#include "core/result.h"

namespace qf::crypto {

// The error of opening and of the key agreements. The numeric values are the
// variants' fixed indices.
enum class CryptoError {
  kDecrypt = 0,  // wrong key, wrong associated data, altered or truncated bytes
  kBadKey = 1,   // a peer key that does not decode or gives an all-zero secret
};

// The display text: "decryption failed (wrong key or tampered data)" or "bad key".
std::string_view to_string(CryptoError e);

// The same failure as the program's Error (code kCrypto, detail = display text).
Error to_error(CryptoError e);

template <class T>
using CryptoResult = Result<T, CryptoError>;

// Size of the nonce in front and of the tag behind the ciphertext.
inline constexpr std::size_t kSealNonceBytes = 24;
inline constexpr std::size_t kSealTagBytes = 16;
inline constexpr std::size_t kSealOverhead = kSealNonceBytes + kSealTagBytes;

// Seals with a fresh random nonce. Cannot fail.
Bytes aead_seal(const Key32& key, std::string_view aad, ByteView plaintext);
// Seals the concatenation of `parts` (a frame's head and its payload) as
// aead_seal would seal the joined bytes, without joining them first: a large
// payload is neither copied nor held twice.
Bytes aead_seal_parts(const Key32& key, std::string_view aad, std::span<const ByteView> parts);

// Seals piece by piece what aead_seal_parts seals at once, for a large
// object written out while it is sealed, so that its whole sealed copy never
// exists: the nonce first, then each piece's ciphertext as seal() makes it,
// then finish()'s tag. Together they are the sealed form of the pieces
// joined, under a fresh random nonce. For objects of some size (the bulk
// path); not for a handful of bytes.
class SealStream {
 public:
  SealStream(const Key32& key, std::string_view aad);
  SealStream(SealStream&& other) noexcept;
  SealStream(const SealStream&) = delete;
  SealStream& operator=(const SealStream&) = delete;
  SealStream& operator=(SealStream&&) = delete;
  ~SealStream();

  std::span<const std::uint8_t, kSealNonceBytes> nonce() const { return nonce_; }
  // Writes the ciphertext of the next `plain.size()` plaintext bytes to `out`
  // (room for as many). REQUIRES: finish() not called yet.
  void seal(ByteView plain, std::uint8_t* out);
  // The tag over everything sealed. REQUIRES: called once, at the end.
  std::array<std::uint8_t, kSealTagBytes> finish();

 private:
  std::array<std::uint8_t, kSealNonceBytes> nonce_{};
  void* ctx_ = nullptr;  // the cipher's context
};

// Opens piece by piece what SealStream (or aead_seal, for an object of some
// size) sealed, for a large object opened while it arrives, so that its
// whole sealed copy never has to be held: each piece's ciphertext is
// decrypted where it lies, then finish() checks the tag over all of them.
// Until finish() accepts the tag, every plaintext byte it gave is UNCHECKED:
// bytes anyone may have altered on the way. Whatever was made of them must
// be undone and wiped when finish() refuses.
class OpenStream {
 public:
  OpenStream(const Key32& key, std::string_view aad, std::span<const std::uint8_t, kSealNonceBytes> nonce);
  OpenStream(OpenStream&& other) noexcept;
  OpenStream(const OpenStream&) = delete;
  OpenStream& operator=(const OpenStream&) = delete;
  OpenStream& operator=(OpenStream&&) = delete;
  ~OpenStream();

  // Decrypts the next `bytes.size()` bytes of ciphertext in place.
  // REQUIRES: finish() not called yet.
  void open(std::span<std::uint8_t> bytes);
  // True when `tag` is the tag of everything opened, compared in constant
  // time. REQUIRES: called once, at the end.
  bool finish(std::span<const std::uint8_t, kSealTagBytes> tag);

 private:
  void* ctx_ = nullptr;  // the cipher's context
};

// Opens a sealed object; every failure is the same kDecrypt and no partial
// plaintext is ever returned.
CryptoResult<Bytes> aead_open(const Key32& key, std::string_view aad, ByteView sealed);
// Opens a sealed object where it lies, for a large one received into memory
// of its own: on success the plaintext is
// sealed[kSealNonceBytes, sealed.size() - kSealTagBytes), the nonce and the
// tag around it left as they were. On failure (the same kDecrypt) no
// unchecked plaintext is left behind; the bytes are then no longer the
// sealed object.
CryptoResult<void> aead_open_in_place(const Key32& key, std::string_view aad, std::span<std::uint8_t> sealed);

// Associated data of a sealed group message: label ‖ group ‖ "|" ‖ from.
std::string sealed_aad(std::string_view group_id, std::string_view from_device);
// Associated data of a contact message: label ‖ contact id ‖ "|" ‖ from.
std::string contact_aad(std::string_view contact_id, std::string_view from_device);
// Associated data of a nick's vault: label ‖ nick (case-sensitive, nothing after).
std::string vault_aad(std::string_view nick);

}  // namespace qf::crypto
