// TLS identities made at run time, for loopback TLS servers in tests (the
// test relay, frame streams over TLS). Nothing is stored on disk.
#pragma once

#include <string>

#include <asio/ssl/context.hpp>

namespace qf::test {

struct TlsIdentity {
  std::string cert_pem;   // the leaf
  std::string chain_pem;  // certificates served after the leaf; usually none
  std::string key_pem;
  // Lowercase hex SHA-256 of the leaf's DER form: what a client pins.
  std::string fingerprint;
};

// A fresh P-256 private key as PEM.
std::string make_key_pem();

struct CertSpec {
  std::string common_name = "localhost";
  long serial = 1;
  // Validity, in seconds from now.
  long not_before = -60;
  long not_after = 86400;
  bool ca = false;  // marks the certificate as an authority
};

// A self-signed certificate for the key (a PEM from make_key_pem()).
TlsIdentity make_certificate(const std::string& key_pem, const CertSpec& spec);

// A fresh P-256 key and a certificate for "localhost" valid for a day.
TlsIdentity make_self_signed();

// A server context using the identity (leaf, then its chain).
asio::ssl::context server_context(const TlsIdentity& id);

}  // namespace qf::test
