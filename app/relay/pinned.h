// The relay's certificate is trusted by its pin alone: the lowercase hex
// SHA-256 of the leaf certificate's DER bytes must equal the configured
// fingerprint byte for byte. Chain, names and validity dates play no part,
// so a self-signed or expired certificate with the right pin is accepted and
// a re-issued one (new bytes, even with the same key) is refused. The
// handshake signatures (TLS 1.2 ServerKeyExchange, TLS 1.3
// CertificateVerify) stay OpenSSL's own checks against the leaf's key.
//
// OpenSSL reports a refused certificate only as "certificate verify
// failed", so the verifier remembers that it refused and the connection
// builds the reason from that.
//
// Thread safety: a Pinned belongs to one connection's TLS context; its flag
// is written on the handshake's thread and read after the handshake.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <asio/ssl/context.hpp>

#include "core/result.h"

namespace qf::app::relay {

// The text of a refused certificate, after "TLS: ".
inline constexpr std::string_view kPinMismatch = "relay certificate does not match the pinned fingerprint";

// The name every relay connection presents (SNI); the relay does not
// compare it with its certificate.
inline constexpr std::string_view kRelayServerName = "relay.quillfern.app";

struct Pinned {
  explicit Pinned(std::string pin) : fingerprint(std::move(pin)) {}
  std::string fingerprint;              // 64 lowercase hex digits, taken unchanged
  std::atomic<bool> refused{false};     // the last check refused the leaf
};

// "Pinned { fingerprint: \"…\", provider: …OpenSSL's version… }".
std::string fmt_pinned(const Pinned& pinned);

// The check itself: the pin of a leaf's DER bytes compared with the
// fingerprint.
bool pin_matches(const Pinned& pinned, const unsigned char* der, std::size_t size);

// A client context for one relay connection: TLS 1.2 to 1.3, peer
// verification by `pinned` only (it must outlive the context), no client
// certificate, no ALPN.
Result<std::unique_ptr<asio::ssl::context>> pinned_client_context(std::shared_ptr<Pinned> pinned);

}  // namespace qf::app::relay
