// Pairing by a six-digit code: codes, and the two ends of the SPAKE2 exchange.
//
// The device that shows the code is the inviter (SPAKE2 side B, side byte
// 0x42); the device where it is typed is the joiner (side A, 0x41). Each sends
// a 33-byte message (side byte ‖ element) to the other. Both finish with the
// same PairingKeys when they used the same code; with different codes both
// still finish, with unrelated keys: a wrong code shows only when the sealed
// reply does not open or the confirmation does not match.
//
// Thread safety: pure functions, any thread; a PairingState belongs to its
// caller and is consumed by pairing_finish.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/crypto/bytes.h"
#include "core/crypto/spake2.h"
#include "core/result.h"

namespace qf::crypto {

inline constexpr std::size_t kPairingMessageBytes = 33;
inline constexpr std::uint8_t kJoinerSideByte = 0x41;   // "A"
inline constexpr std::uint8_t kInviterSideByte = 0x42;  // "B"

// A new code: six ASCII digits, leading zeros kept.
std::string generate_pair_code();

// The six digits of a typed code, or none. Spaces and hyphens may stand
// anywhere; any other character (tab, line feed, full stop, a non-ASCII digit)
// or a digit count other than six gives none. The input is not trimmed.
std::optional<std::string> code_digits(std::string_view input);

// The two keys of a finished exchange; wiped when destroyed.
struct PairingKeys {
  Key32 enc;      // seals the inviter's reply payload
  Key32 confirm;  // the joiner sends its hex, the inviter compares
  ~PairingKeys() {
    wipe(enc);
    wipe(confirm);
  }
};

// One side of one exchange. Move-only; every secret is wiped when it is
// destroyed or moved from.
class PairingState {
 public:
  PairingState(PairingState&& other) noexcept;
  PairingState& operator=(PairingState&& other) noexcept;
  PairingState(const PairingState&) = delete;
  PairingState& operator=(const PairingState&) = delete;
  ~PairingState();

  bool inviter() const { return side_ == spake2::Side::kB; }
  // The outbound message, 33 bytes; send it as hex.
  std::span<const std::uint8_t, kPairingMessageBytes> message() const { return message_; }
  std::string message_hex() const;

 private:
  PairingState() = default;
  void clear();

  friend PairingState start_pairing_state(std::string_view, bool, std::string_view,
                                          std::string_view, const spake2::Scalar&);
  friend std::optional<Key32> finish_pairing_state(PairingState, ByteView);

  bool valid_ = false;
  spake2::Side side_ = spake2::Side::kA;
  std::string id_a_;
  std::string id_b_;
  Bytes password_;  // a vector, so a move leaves no copy behind
  spake2::Scalar secret_{};
  spake2::Scalar w_{};
  spake2::Element element_{};
  std::array<std::uint8_t, kPairingMessageBytes> message_{};
};

// Starts one side with the code as the password and a fresh secret scalar.
PairingState pairing_start(std::string_view code, bool inviter);

// Finishes with the peer's message (already hex-decoded). Fails, with no
// detail, when the message is not 33 bytes, does not carry the other side's
// byte, or holds no valid element. The state is consumed either way.
Result<PairingKeys> pairing_finish(PairingState state, ByteView peer_message);

// Whether the joiner's confirmation text equals the hex of our own confirm
// key, compared in constant time.
bool confirm_matches(const PairingKeys& keys, std::string_view peer_confirm_hex);

// Deterministic ends of the exchange for known-answer tests and the
// interoperability driver: explicit identities and an already reduced secret
// scalar; finish returns the raw 32-byte SPAKE2 key.
PairingState start_pairing_state(std::string_view password, bool inviter, std::string_view id_a,
                                 std::string_view id_b, const spake2::Scalar& secret);
std::optional<Key32> finish_pairing_state(PairingState state, ByteView peer_message);

}  // namespace qf::crypto
