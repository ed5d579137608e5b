/*
 * Builds throwaway TLS identities in memory with OpenSSL and turns them into Asio server contexts.
 * A key travels as PEM text, so one key can be parsed again to sign several certificates. Each
 * certificate is signed by its own key, then exported both as PEM, to be served, and as a DER
 * hash, to be pinned. Checked OpenSSL failures throw std::runtime_error.
 */
#include "support/test_tls.h"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/crypto/sha256.h"

namespace qf::test {
namespace {

template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using Ext = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION, X509_EXTENSION_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // Points into the BIO's own buffer, so the bytes are copied out before the caller frees the BIO.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

Key read_key(const std::string& pem) {
  // Reads the string in place without copying it; `pem` must outlive the BIO.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  check(bio != nullptr, "key buffer");
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "key pem");
  return key;
}

}  // namespace

std::string make_key_pem() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "key pem");
  return bio_text(bio.get());
}

TlsIdentity make_certificate(const std::string& key_pem, const CertSpec& spec) {
  Key key = read_key(key_pem);
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // The version field counts from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), spec.serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.not_after);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
  // Copies the name, so the CN must already be in it; issuer equal to subject makes the
  // certificate self-issued.
  X509_set_issuer_name(cert.get(), name);
  if (spec.ca) {
    Ext ext(X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE"));
    check(ext != nullptr && X509_add_ext(cert.get(), ext.get(), -1) == 1, "basic constraints");
  }
  // Comes last because the signature covers every field set above; success returns the signature's
  // length, hence the test for more than 0.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");

  TlsIdentity id;
  Bio cert_bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(cert_bio.get(), cert.get()) == 1, "cert pem");
  id.cert_pem = bio_text(cert_bio.get());
  id.key_pem = key_pem;
  unsigned char* der = nullptr;
  // Given a null pointer, OpenSSL allocates the buffer itself, and OPENSSL_free must release it.
  int len = i2d_X509(cert.get(), &der);
  check(len > 0, "der");
  id.fingerprint = qf::crypto::sha256_hex(qf::crypto::ByteView(der, static_cast<size_t>(len)));
  OPENSSL_free(der);
  return id;
}

TlsIdentity make_self_signed() { return make_certificate(make_key_pem(), CertSpec{}); }

asio::ssl::context server_context(const TlsIdentity& id) {
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  const std::string chain = id.cert_pem + id.chain_pem;
  ctx.use_certificate_chain(asio::buffer(chain));
  // Loaded after the certificate, so a key that does not match the leaf throws here.
  ctx.use_private_key(asio::buffer(id.key_pem), asio::ssl::context::pem);
  return ctx;
}

}  // namespace qf::test
