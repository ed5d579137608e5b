// Ed25519 signature checks (RFC 8032, pure) and the signed text of an update
// offer.
//
// The key that update offers must verify with belongs to the update publisher
// and is a setting of the updater: it is always passed in, never built in.
// Thread safety: pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/crypto/bytes.h"

namespace qf::crypto {

// True when signature_hex (128 hex digits, either case) is a valid Ed25519
// signature of message under public_key. Anything malformed is simply false.
bool verify_signature(const Key32& public_key, ByteView message, std::string_view signature_hex);

// The same with the public key as 64 hex digits (either case).
bool verify_signature(std::string_view public_key_hex, ByteView message,
                      std::string_view signature_hex);

// The text an update publisher signs: label ‖ platform ‖ "|" ‖ version ‖ "|" ‖
// sha256, each field exactly as received.
std::string update_offer_text(std::string_view platform, std::string_view version,
                              std::string_view sha256);

// Whether an offer's signature verifies under the publisher's key.
bool verify_update_offer(const Key32& publisher_key, std::string_view platform,
                         std::string_view version, std::string_view sha256,
                         std::string_view signature_hex);

}  // namespace qf::crypto
