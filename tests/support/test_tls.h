// A self-signed TLS identity made at run time, for loopback TLS servers in
// tests (the test relay, frame streams over TLS). Nothing is stored on disk.
#pragma once

#include <string>

#include <asio/ssl/context.hpp>

namespace qf::test {

struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
  // Lowercase hex SHA-256 of the certificate's DER form: what a client pins.
  std::string fingerprint;
};

// A fresh P-256 key and a certificate for "localhost" valid for a day.
TlsIdentity make_self_signed();

// A server context using the identity.
asio::ssl::context server_context(const TlsIdentity& id);

}  // namespace qf::test
