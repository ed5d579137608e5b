/*
 * Seals and opens data in one layout through either of two libraries, libsodium for small objects
 * and OpenSSL for bulk ones. The public one-shot calls choose a path from the plaintext size and
 * the associated data's length, then hand over to the aead_paths functions. The two stream classes
 * use OpenSSL throughout and share its setup and piece loop with the one-shot calls; their context
 * carries the state from construction through the pieces to the final tag. A tag that doesn't
 * match is an ordinary result for the caller, while a library refusing to encrypt or to set up
 * goes to internal_fault.
 */
#include "core/crypto/aead.h"

#include <algorithm>
#include <array>
#include <utility>

#include <openssl/evp.h>
#include <sodium.h>

#include "core/crypto/aead_paths.h"
#include "core/crypto/random.h"
#include "core/labels/labels.h"

namespace qf::crypto {
namespace {

// libsodium reads and writes these sizes through bare pointers, while the buffers here are sized
// from the project's own constants. A mismatch must stop the build, or the library would run past
// a buffer.
static_assert(kSealNonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kSealTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(sizeof(Key32) == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

const unsigned char* aad_ptr(std::string_view aad) {
  return reinterpret_cast<const unsigned char*>(aad.data());
}

// The bar stands only between a and b, which is the 1 in the reserved size: "L", "g1" and "d2"
// give "Lg1|d2".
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
  // Reached only by a value outside the enumerators; with no default case, a compiler can still
  // warn when a new one isn't handled above.
  return "bad key";
}

Error to_error(CryptoError e) { return Error::crypto(std::string(to_string(e))); }

namespace aead_paths {
namespace {

// OpenSSL takes int lengths; feed it in pieces well below that.
constexpr std::size_t kEvpChunk = std::size_t{1} << 28;

// Frees the context on every way out of a function. Allocation can fail and leave ctx null, so
// users test it before the first call; freeing null does nothing.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Sets up ChaCha20-Poly1305 of RFC 8439 under the HChaCha20 subkey of the
// key and the first 16 nonce bytes, with the nonce 0000 ‖ nonce[16..24], and
// feeds the associated data. False when OpenSSL refuses, which it never
// should on a working installation.
bool init_evp(EVP_CIPHER_CTX* ctx, bool encrypt, const Key32& key, const std::uint8_t* nonce,
              std::string_view aad) {
  // XChaCha20 splits its 24-byte nonce: the first 16 bytes go into this subkey and the last 8 into
  // the iv. The null argument selects HChaCha20's standard constant.
  Key32 subkey;
  crypto_core_hchacha20(subkey.data(), nonce, key.data(), nullptr);
  // The zero fill supplies the four leading iv bytes; nonce bytes 16 to 23 then land at iv
  // positions 4 to 11. Any other arrangement would break agreement with what libsodium seals.
  std::array<std::uint8_t, 12> iv{};
  std::copy(nonce + 16, nonce + 24, iv.begin() + 4);
  const int ok = EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, subkey.data(),
                                   iv.data(), encrypt ? 1 : 0);
  // Wiped before the result is tested, so neither exit leaves the subkey on the stack; the context
  // keeps its own copy.
  wipe(subkey);
  if (ok != 1) return false;
  int len = 0;
  // A null output pointer marks the bytes as associated data, which must be fed before any message
  // bytes. The cast to int relies on callers keeping aad within kMaxBulkAad.
  return aad.empty() || EVP_CipherUpdate(ctx, nullptr, &len, aad_ptr(aad),
                                         static_cast<int>(aad.size())) == 1;
}

// Encrypts or decrypts, as the context was set up. The context remembers its position, so
// successive calls continue one message; out may equal in, and a size of 0 succeeds without
// touching the context.
bool evp_crypt(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
  for (std::size_t pos = 0; pos < size;) {
    // For 600,000,000 bytes the pieces are 268,435,456, again 268,435,456, then 63,129,088.
    const std::size_t n = std::min(kEvpChunk, size - pos);
    int len = 0;
    // A stream cipher gives one byte out for each byte in. Any other length counts as failure,
    // because the next piece is placed on that assumption.
    if (EVP_CipherUpdate(ctx, out + pos, &len, in + pos, static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(len) != n) {
      return false;
    }
    pos += n;
  }
  return true;
}

}  // namespace

Bytes seal(Path path, const Key32& key, std::span<const std::uint8_t, kSealNonceBytes> nonce,
           std::string_view aad, ByteView plaintext) {
  return seal_parts(path, key, nonce, aad, std::span<const ByteView>(&plaintext, 1));
}

Bytes seal_parts(Path path, const Key32& key, std::span<const std::uint8_t, kSealNonceBytes> nonce,
                 std::string_view aad, std::span<const ByteView> parts) {
  detail::ensure_sodium();
  std::size_t size = 0;
  for (ByteView part : parts) size += part.size();
  if (size > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    // Far beyond any frame payload; reaching it is a bug, not an input error.
    detail::internal_fault("encryption cannot fail");
  }
  Bytes out;
  reserve_bulk(out, kSealNonceBytes + size + kSealTagBytes);
  // Sized once for the whole sealed form: 100 plaintext bytes give 140, with the nonce at 0 to 23,
  // the ciphertext at 24 to 123 and the tag at 124 to 139.
  out.resize(kSealNonceBytes + size + kSealTagBytes);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  std::uint8_t* ct = out.data() + kSealNonceBytes;
  if (path == Path::kSodium) {
    // libsodium takes one buffer: small objects are joined (and the joined
    // copy wiped) first.
    Bytes joined;
    // A single part is used where it lies and no parts mean an empty plaintext; only two or more
    // need the joined copy.
    ByteView plaintext = parts.empty() ? ByteView() : parts[0];
    if (parts.size() > 1) {
      // Reserving the full size keeps the inserts from reallocating, which would leave plaintext
      // in freed memory that the wipe below can't reach.
      joined.reserve(size);
      for (ByteView part : parts) joined.insert(joined.end(), part.begin(), part.end());
      plaintext = joined;
    }
    unsigned long long written = 0;
    // In this combined form libsodium writes the tag directly behind the ciphertext, so ct needs
    // room for size + 16 bytes. The nonce is read from its copy at the front of out.
    crypto_aead_xchacha20poly1305_ietf_encrypt(ct, &written, plaintext.data(), plaintext.size(),
                                               aad_ptr(aad), aad.size(), nullptr, out.data(),
                                               key.data());
    wipe(joined.data(), joined.size());
    return out;
  }
  CipherCtx c;
  std::array<std::uint8_t, 16> sink;  // the stream cipher's final step writes nothing
  int len = 0;
  bool ok = c.ctx != nullptr && init_evp(c.ctx, true, key, out.data(), aad);
  std::size_t at = 0;
  for (ByteView part : parts) {
    // Once ok is false the remaining parts are skipped, and the failure is handled once, after the
    // loop.
    ok = ok && evp_crypt(c.ctx, part.data(), part.size(), ct + at);
    at += part.size();
  }
  // The order matters: the final step completes the tag, and only then can it be fetched.
  if (!ok || EVP_CipherFinal_ex(c.ctx, sink.data(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kSealTagBytes), ct + size) != 1) {
    detail::internal_fault("encryption cannot fail");
  }
  return out;
}

namespace {

// Opens `sealed` into `plain` (sealed.size() - kSealOverhead bytes), which
// may be the ciphertext itself: both libraries decrypt in place.
// REQUIRES: sealed.size() >= kSealOverhead.
CryptoResult<void> open_into(Path path, const Key32& key, std::string_view aad, ByteView sealed,
                             std::uint8_t* plain) {
  detail::ensure_sodium();
  // Unsigned subtraction: a shorter input would wrap to a huge size, so both callers check the
  // length first.
  const std::size_t size = sealed.size() - kSealOverhead;
  const std::uint8_t* ct = sealed.data() + kSealNonceBytes;
  if (path == Path::kSodium) {
    unsigned long long written = 0;
    // libsodium checks the tag in constant time before decrypting anything.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain, &written, nullptr, ct, size + kSealTagBytes,
                                                   aad_ptr(aad), aad.size(), sealed.data(), key.data()) != 0) {
      return CryptoError::kDecrypt;
    }
    return {};
  }
  CipherCtx c;
  // Failures here say nothing about the data, as no tag has been compared yet, so they are faults
  // rather than kDecrypt.
  if (c.ctx == nullptr || !init_evp(c.ctx, false, key, sealed.data(), aad) || !evp_crypt(c.ctx, ct, size, plain)) {
    detail::internal_fault("decryption setup failed");
  }
  // OpenSSL decrypts before it checks the tag (in constant time, at the
  // final step); the unchecked plaintext is wiped, never returned.
  std::array<std::uint8_t, kSealTagBytes> tag;
  std::copy(ct + size, ct + size + kSealTagBytes, tag.begin());
  std::array<std::uint8_t, 16> sink;
  int len = 0;
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1 ||
      EVP_CipherFinal_ex(c.ctx, sink.data(), &len) != 1) {
    wipe(plain, size);
    return CryptoError::kDecrypt;
  }
  return {};
}

}  // namespace

CryptoResult<Bytes> open(Path path, const Key32& key, std::string_view aad, ByteView sealed) {
  // 39 bytes can't hold a nonce and a tag. Exactly 40 is a valid form of an empty plaintext, and
  // its tag is still checked.
  if (sealed.size() < kSealOverhead) return CryptoError::kDecrypt;
  Bytes plain;
  reserve_bulk(plain, sealed.size() - kSealOverhead);
  plain.resize(sealed.size() - kSealOverhead);
  if (auto opened = open_into(path, key, aad, sealed, plain.data()); !opened) return opened.error();
  return plain;
}

CryptoResult<void> open_in_place(Path path, const Key32& key, std::string_view aad, std::span<std::uint8_t> sealed) {
  if (sealed.size() < kSealOverhead) return CryptoError::kDecrypt;
  // The plaintext goes exactly over the ciphertext, from byte 24 on.
  return open_into(path, key, aad, sealed, sealed.data() + kSealNonceBytes);
}

}  // namespace aead_paths

namespace {

// Associated data is always a short text; a huge one would not fit OpenSSL's
// int lengths, so it stays on libsodium.
constexpr std::size_t kMaxBulkAad = 1 << 20;

// Both conditions must hold for OpenSSL. An opener needn't know which path sealed an object, since
// both give the same form.
aead_paths::Path path_for(std::size_t plaintext_size, std::string_view aad) {
  return plaintext_size >= aead_paths::kBulkThreshold && aad.size() <= kMaxBulkAad
             ? aead_paths::Path::kOpenSsl
             : aead_paths::Path::kSodium;
}

}  // namespace

Bytes aead_seal(const Key32& key, std::string_view aad, ByteView plaintext) {
  std::array<std::uint8_t, kSealNonceBytes> nonce;
  random_bytes(nonce);
  return aead_paths::seal(path_for(plaintext.size(), aad), key, nonce, aad, plaintext);
}

Bytes aead_seal_parts(const Key32& key, std::string_view aad, std::span<const ByteView> parts) {
  std::array<std::uint8_t, kSealNonceBytes> nonce;
  random_bytes(nonce);
  std::size_t size = 0;
  for (ByteView part : parts) size += part.size();
  // The total decides the path, so many small parts can together reach the bulk one.
  return aead_paths::seal_parts(path_for(size, aad), key, nonce, aad, parts);
}

SealStream::SealStream(const Key32& key, std::string_view aad) {
  detail::ensure_sodium();
  random_bytes(nonce_);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The aad limit is tested before init_evp, which narrows that length to int. The context is
  // freed by hand on failure, because a constructor that doesn't complete never runs its
  // destructor.
  if (ctx == nullptr || aad.size() > kMaxBulkAad || !aead_paths::init_evp(ctx, true, key, nonce_.data(), aad)) {
    EVP_CIPHER_CTX_free(ctx);
    detail::internal_fault("encryption cannot fail");
  }
  ctx_ = ctx;
}

// The source is left with a null context, so its destructor frees nothing; it must not seal or
// finish afterwards.
SealStream::SealStream(SealStream&& other) noexcept
    : nonce_(other.nonce_), ctx_(std::exchange(other.ctx_, nullptr)) {}

SealStream::~SealStream() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

// Piece boundaries leave no trace: sealing 10 bytes and then 20 gives the same ciphertext as
// sealing all 30 at once. The order of the pieces does matter.
void SealStream::seal(ByteView plain, std::uint8_t* out) {
  if (!aead_paths::evp_crypt(static_cast<EVP_CIPHER_CTX*>(ctx_), plain.data(), plain.size(), out)) {
    detail::internal_fault("encryption cannot fail");
  }
}

std::array<std::uint8_t, kSealTagBytes> SealStream::finish() {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  std::array<std::uint8_t, 16> sink;  // the stream cipher's final step writes nothing
  std::array<std::uint8_t, kSealTagBytes> tag{};
  int len = 0;
  if (EVP_CipherFinal_ex(ctx, sink.data(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kSealTagBytes), tag.data()) != 1) {
    detail::internal_fault("encryption cannot fail");
  }
  return tag;
}

// The nonce is used only to derive the subkey and iv, so the caller's bytes needn't outlive this
// call. Key, aad and nonce must equal those used for sealing; a difference shows only when
// finish() returns false.
OpenStream::OpenStream(const Key32& key, std::string_view aad, std::span<const std::uint8_t, kSealNonceBytes> nonce) {
  detail::ensure_sodium();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr || aad.size() > kMaxBulkAad || !aead_paths::init_evp(ctx, false, key, nonce.data(), aad)) {
    EVP_CIPHER_CTX_free(ctx);
    detail::internal_fault("decryption setup failed");
  }
  ctx_ = ctx;
}

OpenStream::OpenStream(OpenStream&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

OpenStream::~OpenStream() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

// Pieces must arrive in the order of the ciphertext but needn't match the sizes they were sealed
// in.
void OpenStream::open(std::span<std::uint8_t> bytes) {
  if (!aead_paths::evp_crypt(static_cast<EVP_CIPHER_CTX*>(ctx_), bytes.data(), bytes.size(), bytes.data())) {
    detail::internal_fault("decryption setup failed");
  }
}

// A mismatch gives false, not a fault. The plaintext lies in the caller's buffers, out of reach
// here, so wiping it is the caller's task.
bool OpenStream::finish(std::span<const std::uint8_t, kSealTagBytes> tag) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  // OpenSSL takes the expected tag before the final step, which compares it
  // in constant time.
  std::array<std::uint8_t, kSealTagBytes> expected;
  std::copy(tag.begin(), tag.end(), expected.begin());
  std::array<std::uint8_t, 16> sink;  // the stream cipher's final step writes nothing
  int len = 0;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(expected.size()), expected.data()) == 1 &&
         EVP_CipherFinal_ex(ctx, sink.data(), &len) == 1;
}

namespace {

// Undoes the 40 bytes of overhead so that opening applies the same size threshold as sealing.
// Input that is too short counts as 0 instead of wrapping around; the open functions then reject
// it on either path.
std::size_t plain_size_of(ByteView sealed) {
  return sealed.size() < kSealOverhead ? 0 : sealed.size() - kSealOverhead;
}

}  // namespace

CryptoResult<Bytes> aead_open(const Key32& key, std::string_view aad, ByteView sealed) {
  return aead_paths::open(path_for(plain_size_of(sealed), aad), key, aad, sealed);
}

CryptoResult<void> aead_open_in_place(const Key32& key, std::string_view aad, std::span<std::uint8_t> sealed) {
  return aead_paths::open_in_place(path_for(plain_size_of(sealed), aad), key, aad, sealed);
}

// Binds the message to its group and sender: opening with another group_id or from_device rebuilds
// different associated data, and the tag check fails.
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
