// SHA-256 (FIPS 180-4) through OpenSSL's EVP interface, which uses the CPU's
// SHA extensions: payload checksums, file digests and every hash of the
// derived texts and keys go through here.
//
// Thread safety: the free functions may run on any thread; one Sha256 object
// belongs to one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/crypto/bytes.h"

using EVP_MD_CTX = struct evp_md_ctx_st;

namespace qf::crypto {

using Digest32 = Key32;

// A streaming hasher for inputs that arrive in pieces (frames, files).
// Move-only. finish() ends the computation; the object may then be reused
// after reset(). The working state is cleansed when freed.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(ByteView data);
  Sha256& update(std::string_view text) { return update(as_bytes(text)); }
  Digest32 finish();
  std::string finish_hex();
  void reset();
  // Makes this hasher continue from `other`'s state (bytes fed so far,
  // including a partial block): a long fixed prefix is hashed once and
  // finished with different tails.
  void copy_from(const Sha256& other);

 private:
  EVP_MD_CTX* ctx_;
};

Digest32 sha256(ByteView data);
inline Digest32 sha256(std::string_view text) { return sha256(as_bytes(text)); }

// 64 lowercase hex digits of the SHA-256 digest.
std::string sha256_hex(ByteView data);
inline std::string sha256_hex(std::string_view text) { return sha256_hex(as_bytes(text)); }

}  // namespace qf::crypto
