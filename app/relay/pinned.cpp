/*
 * Builds a TLS client context that accepts a server by comparing its certificate's SHA-256 with
 * one pinned fingerprint. The context carries a callback and a raw pointer to the pin. During the
 * handshake OpenSSL runs the callback, which hashes the leaf and leaves its verdict in the pin's
 * flag.
 */
#include "app/relay/pinned.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/crypto/sha256.h"

namespace qf::app::relay {
namespace {

// Replaces OpenSSL's chain building: only the leaf's pin decides.
int verify_pinned_cert(X509_STORE_CTX* store, void* arg) {
  auto* pinned = static_cast<Pinned*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  bool ok = false;
  if (leaf != nullptr) {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer, freed below; a failed encoding returns
    // no positive length, so the leaf stays refused.
    const int len = i2d_X509(leaf, &der);
    if (len > 0) ok = pin_matches(*pinned, der, static_cast<std::size_t>(len));
    OPENSSL_free(der);
  }
  pinned->refused.store(!ok);
  if (!ok) X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return ok ? 1 : 0;
}

}  // namespace

std::string fmt_pinned(const Pinned& pinned) {
  return "Pinned { fingerprint: \"" + pinned.fingerprint + "\", provider: " + OpenSSL_version(OPENSSL_VERSION) + " }";
}

bool pin_matches(const Pinned& pinned, const unsigned char* der, std::size_t size) {
  return crypto::sha256_hex(crypto::ByteView(der, size)) == pinned.fingerprint;
}

Result<std::unique_ptr<asio::ssl::context>> pinned_client_context(std::shared_ptr<Pinned> pinned) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return Error::crypto("TLS: cannot set the protocol versions");
  }
  // Without SSL_VERIFY_PEER a client would carry on with the handshake even when the callback
  // returns 0.
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  // The context is made for this one connection, so the callback's argument
  // can be the connection's own verifier.
  SSL_CTX_set_cert_verify_callback(native, verify_pinned_cert, pinned.get());
  return ctx;
}

}  // namespace qf::app::relay
