/*
 * Wraps an OpenSSL digest context for input that comes in pieces, beside a one-shot form for data
 * already in memory. The constructor leaves a context ready for update; after finish, reset or
 * copy_from must come before more input. A library failure goes through fatal to the module's
 * logged abort, so callers see no error value.
 */
#include "core/crypto/sha256.h"

#include <string>
#include <utility>

#include <openssl/evp.h>

#include "core/crypto/encoding.h"
#include "core/crypto/random.h"

namespace qf::crypto {
namespace {

// EVP fails only on allocation failure or a broken OpenSSL installation;
// neither leaves a sensible way to continue.
[[noreturn]] void fatal(const char* what) {
  detail::internal_fault((std::string("SHA-256: ") + what + " failed").c_str());
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) fatal("EVP_MD_CTX_new");
  reset();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }  // frees and cleanses the state

// The source keeps a null context, which its destructor frees without effect; it can be assigned
// to again but not fed or reset.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::reset() {
  if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) fatal("EVP_DigestInit_ex");
}

Sha256& Sha256::update(ByteView data) {
  if (!data.empty() && EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) {
    fatal("EVP_DigestUpdate");
  }
  return *this;
}

Digest32 Sha256::finish() {
  Digest32 out;
  unsigned int len = 0;
  // A success that reports a length other than the array's size counts as a failure too.
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) {
    fatal("EVP_DigestFinal_ex");
  }
  return out;
}

void Sha256::copy_from(const Sha256& other) {
  if (EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) fatal("EVP_MD_CTX_copy_ex");
}

std::string Sha256::finish_hex() { return hex_encode(finish()); }

Digest32 sha256(ByteView data) {
  Digest32 out;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size()) {
    fatal("EVP_Digest");
  }
  return out;
}

std::string sha256_hex(ByteView data) { return hex_encode(sha256(data)); }

}  // namespace qf::crypto
