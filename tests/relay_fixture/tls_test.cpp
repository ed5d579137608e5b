// The relay's TLS face, seen by a plain OpenSSL client that pins the leaf's
// SHA-256 in its verify callback (as the real client pins it), and by raw
// sockets for the faults before TLS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/crypto/sha256.h"
#include "fixture.h"

namespace qf::test {
namespace {

// A blocking loopback socket whose reads and writes give up after 10 s.
int tls_connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The pin: the leaf's DER hashed, whatever its dates, issuer or chain say.
int tls_pin_check(X509_STORE_CTX* store, void* arg) {
  const auto* pin = static_cast<const std::string*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char* der = nullptr;
  const int len = i2d_X509(leaf, &der);
  const bool ok = len > 0 && crypto::sha256_hex(crypto::ByteView(der, static_cast<std::size_t>(len))) == *pin;
  OPENSSL_free(der);
  if (!ok) X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return ok ? 1 : 0;
}

int tls_note_certificate_request(SSL* ssl, X509**, EVP_PKEY**) {
  ++*static_cast<int*>(SSL_get_app_data(ssl));
  return 0;
}

struct TlsHandshake {
  bool ok = false;
  int version = 0;       // TLS1_2_VERSION or TLS1_3_VERSION
  int chain = 0;         // certificates the relay sent, the leaf included
  bool alpn = false;     // a protocol was selected
  int certificate_requests = 0;
};

TlsHandshake tls_handshake(std::uint16_t port, const std::string& pin, int min_version, int max_version) {
  TlsHandshake h;
  const int fd = tls_connect_loopback(port);
  if (fd < 0) return h;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, min_version);
  SSL_CTX_set_max_proto_version(ctx, max_version);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, tls_pin_check, const_cast<std::string*>(&pin));
  SSL_CTX_set_client_cert_cb(ctx, tls_note_certificate_request);
  SSL* ssl = SSL_new(ctx);
  SSL_set_app_data(ssl, &h.certificate_requests);
  // A fixed server name and an offered protocol: the relay ignores both.
  SSL_set_tlsext_host_name(ssl, "relay.test.invalid");
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1) {
    h.ok = true;
    h.version = SSL_version(ssl);
    h.chain = sk_X509_num(SSL_get_peer_cert_chain(ssl));
    const unsigned char* proto = nullptr;
    unsigned int proto_len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &proto_len);
    h.alpn = proto_len > 0;
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return h;
}

TEST_F(RelayTest, CertificateVariantsAgainstAPinningClient) {
  const std::string good = relay->fingerprint();
  const std::string expired = relay->fingerprint(RelayCert::kExpired);
  struct Case {
    RelayCert served;
    std::string pin;
    bool accepted;
    int chain;
    const char* why;
  };
  const Case cases[] = {
      {RelayCert::kGood, good, true, 1, "the pinned certificate"},
      {RelayCert::kUnrelated, good, false, 0, "another key: the pin does not match"},
      {RelayCert::kExpired, expired, true, 1, "expired but pinned: the pin decides, not the dates"},
      {RelayCert::kReissued, good, false, 0, "the same key in a new certificate: a new pin"},
      {RelayCert::kWithIntermediate, good, true, 2, "an unrelated authority in the chain changes nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    relay->set_certificate(c.served);
    const TlsHandshake h = tls_handshake(relay->port(), c.pin, TLS1_2_VERSION, TLS1_3_VERSION);
    EXPECT_EQ(h.ok, c.accepted);
    if (!h.ok) continue;
    EXPECT_EQ(h.version, TLS1_3_VERSION);
    EXPECT_EQ(h.chain, c.chain);
    EXPECT_FALSE(h.alpn);
    EXPECT_EQ(h.certificate_requests, 0);
  }
  EXPECT_NE(relay->fingerprint(RelayCert::kReissued), good);
  EXPECT_EQ(relay->fingerprint(RelayCert::kWithIntermediate), good);
}

TEST_F(RelayTest, ProtocolVersionModes) {
  struct Case {
    RelayTls relay;
    int client_min, client_max;
    int version;  // 0: refused
    const char* why;
  };
  const Case cases[] = {
      {RelayTls::kBoth, TLS1_2_VERSION, TLS1_2_VERSION, TLS1_2_VERSION, "both: a 1.2 client"},
      {RelayTls::kBoth, TLS1_3_VERSION, TLS1_3_VERSION, TLS1_3_VERSION, "both: a 1.3 client"},
      {RelayTls::k12Only, TLS1_2_VERSION, TLS1_3_VERSION, TLS1_2_VERSION, "1.2 only: settles on 1.2"},
      {RelayTls::k12Only, TLS1_3_VERSION, TLS1_3_VERSION, 0, "1.2 only: a 1.3-only client is refused"},
      {RelayTls::k13Only, TLS1_2_VERSION, TLS1_3_VERSION, TLS1_3_VERSION, "1.3 only: settles on 1.3"},
      {RelayTls::k13Only, TLS1_2_VERSION, TLS1_2_VERSION, 0, "1.3 only: a 1.2-only client is refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    relay->set_tls(c.relay);
    const TlsHandshake h = tls_handshake(relay->port(), relay->fingerprint(), c.client_min, c.client_max);
    EXPECT_EQ(h.ok, c.version != 0);
    EXPECT_EQ(h.version, c.version);
  }
  // The virtual device speaks the same modes; the relay's frames work on 1.2.
  relay->set_tls(RelayTls::k12Only);
  VirtualDevice::Options o;
  o.port = relay->port();
  o.pin = relay->fingerprint();
  o.tls = RelayTls::k12Only;
  auto d = VirtualDevice::connect(o);
  ASSERT_TRUE(d) << d.error().detail();
  auto answer = (*d)->log_in("dev-12", "secret");
  ASSERT_TRUE(answer);
  EXPECT_NE(as<msg::RelayWelcome>(answer), nullptr);
}

TEST_F(RelayTest, VirtualDeviceRefusesAnUnpinnedCertificate) {
  relay->set_certificate(RelayCert::kReissued);
  VirtualDevice::Options o;
  o.port = relay->port();
  o.pin = relay->fingerprint();
  auto d = VirtualDevice::connect(o);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code(), Error::Code::kCrypto);
}

// Bytes received before the connection ended, and whether it ended (rather
// than the 10-s read limit running out).
struct TlsEnding {
  std::size_t bytes = 0;
  bool ended = false;
};

TlsEnding tls_read_to_end(int fd) {
  TlsEnding e;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      e.bytes += static_cast<std::size_t>(n);
      continue;
    }
    e.ended = n == 0 || errno == ECONNRESET;
    return e;
  }
}

TEST_F(RelayTest, FaultsBeforeTls) {
  relay->set_accept_fault(AcceptFault::kCloseAtOnce);
  int fd = tls_connect_loopback(relay->port());
  ASSERT_GE(fd, 0);
  TlsEnding closed = tls_read_to_end(fd);
  ::close(fd);
  EXPECT_TRUE(closed.ended);
  EXPECT_EQ(closed.bytes, 0u);

  // Accepted, the client's hello read by nobody: no byte comes back while
  // the relay runs, and the connection ends only when the relay stops.
  relay->set_accept_fault(AcceptFault::kNoTls);
  const std::size_t before = relay->accepted();
  fd = tls_connect_loopback(relay->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(relay->wait_accepted(before + 1));
  const char hello[] = "\x16\x03\x01\x00\x05hello";
  ASSERT_EQ(::send(fd, hello, sizeof hello - 1, 0), static_cast<ssize_t>(sizeof hello - 1));
  // A later connection that gets a full handshake shows the relay is serving.
  relay->set_accept_fault(AcceptFault::kNone);
  EXPECT_TRUE(tls_handshake(relay->port(), relay->fingerprint(), TLS1_2_VERSION, TLS1_3_VERSION).ok);
  relay->stop();
  TlsEnding held = tls_read_to_end(fd);
  ::close(fd);
  EXPECT_TRUE(held.ended);
  EXPECT_EQ(held.bytes, 0u);

  // And once stopped, the port is closed.
  EXPECT_LT(tls_connect_loopback(relay->port()), 0);
}

}  // namespace
}  // namespace qf::test
