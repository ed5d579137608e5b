/*
 * Runs one device's side of a SPAKE2 exchange, from code to session keys. pairing_start draws a
 * scalar and builds the state with its outbound message; once the peer's message arrives,
 * pairing_finish consumes the state, computes the raw shared key and derives two labelled keys
 * from it. confirm_matches then tells the inviter whether the joiner reached the same keys.
 * Secrets live in the state and are wiped by clear, on destruction as well as on a move.
 */
#include "core/crypto/pairing.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <sodium.h>

#include "core/crypto/encoding.h"
#include "core/crypto/kdf.h"
#include "core/crypto/random.h"
#include "core/labels/labels.h"

namespace qf::crypto {
namespace {

constexpr std::uint32_t kCodeSpace = 1'000'000;

}  // namespace

std::string generate_pair_code() {
  std::array<std::uint8_t, 4> b;
  random_bytes(b);
  // The bytes are read as little-endian, whatever the host's order. Bytes 41 42 0f 00 give
  // 1000001, which becomes the code "000001".
  const std::uint32_t n = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                          static_cast<std::uint32_t>(b[2]) << 16 |
                          static_cast<std::uint32_t>(b[3]) << 24;
  char text[8];
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(n % kCodeSpace));
  return text;
}

std::optional<std::string> code_digits(std::string_view input) {
  std::string digits;
  for (char c : input) {
    if (c >= '0' && c <= '9') {
      // A seventh digit ends the scan at once, so digits never grows past six. "12-34 56" yields
      // "123456".
      if (digits.size() == 6) return std::nullopt;
      digits.push_back(c);
    } else if (c != ' ' && c != '-') {
      return std::nullopt;
    }
  }
  if (digits.size() != 6) return std::nullopt;
  return digits;
}

// The members first take their default values, so the clear inside the assignment works on an
// empty state.
PairingState::PairingState(PairingState&& other) noexcept { *this = std::move(other); }

PairingState& PairingState::operator=(PairingState&& other) noexcept {
  if (this != &other) {
    // The old password must be wiped before the vector move below releases its buffer. The arrays
    // are copied rather than moved, which is why the source is cleared at the end; without the
    // self-check, that would destroy the state being kept.
    clear();
    valid_ = other.valid_;
    side_ = other.side_;
    id_a_ = std::move(other.id_a_);
    id_b_ = std::move(other.id_b_);
    password_ = std::move(other.password_);
    secret_ = other.secret_;
    w_ = other.w_;
    element_ = other.element_;
    message_ = other.message_;
    other.clear();
  }
  return *this;
}

PairingState::~PairingState() { clear(); }

void PairingState::clear() {
  // Must come before password_.clear(), which sets the size to zero and would leave nothing to
  // wipe. Resetting valid_ makes finish_pairing_state refuse a state that was moved from.
  wipe(password_.data(), password_.size());
  password_.clear();
  wipe(secret_);
  wipe(w_);
  valid_ = false;
}

std::string PairingState::message_hex() const { return hex_encode(message_); }

PairingState start_pairing_state(std::string_view password, bool inviter, std::string_view id_a,
                                 std::string_view id_b, const spake2::Scalar& secret) {
  PairingState s;
  s.side_ = inviter ? spake2::Side::kB : spake2::Side::kA;
  s.id_a_ = id_a;
  s.id_b_ = id_b;
  s.password_.assign(password.begin(), password.end());
  s.secret_ = secret;
  s.w_ = spake2::password_scalar(as_bytes(password));
  const std::optional<spake2::Element> element = spake2::own_element(s.side_, s.secret_, s.w_);
  if (!element) {
    // Only a zero scalar gets here: the secret is redrawn until non-zero and
    // a zero password scalar has probability 2^-252.
    detail::internal_fault("pairing: scalar multiplication failed");
  }
  s.element_ = *element;
  s.message_[0] = inviter ? kInviterSideByte : kJoinerSideByte;
  std::copy(s.element_.begin(), s.element_.end(), s.message_.begin() + 1);
  s.valid_ = true;
  return s;
}

// The state is taken by value, so its destructor wipes the secrets on every return path, the early
// failures included.
std::optional<Key32> finish_pairing_state(PairingState state, ByteView peer_message) {
  if (!state.valid_ || peer_message.size() != kPairingMessageBytes) return std::nullopt;
  // Each side accepts only the other's byte, so a device's own message sent back to it is refused.
  const std::uint8_t expected = state.inviter() ? kJoinerSideByte : kInviterSideByte;
  if (peer_message[0] != expected) return std::nullopt;
  spake2::Element peer;
  std::copy(peer_message.begin() + 1, peer_message.end(), peer.begin());
  std::optional<spake2::Element> k = spake2::shared_point(state.side_, state.secret_, state.w_, peer);
  if (!k) return std::nullopt;
  // Both devices must hash the same transcript, so side A's element goes first on either one: A
  // passes its own element first, B passes the peer's.
  const bool a = state.side_ == spake2::Side::kA;
  Key32 key = spake2::transcript_hash(state.password_, state.id_a_, state.id_b_,
                                      a ? state.element_ : peer, a ? peer : state.element_, *k);
  wipe(*k);
  return key;
}

PairingState pairing_start(std::string_view code, bool inviter) {
  spake2::Scalar secret = spake2::random_scalar();
  PairingState s =
      start_pairing_state(code, inviter, labels::kSpakeJoiner, labels::kSpakeInviter, secret);
  // The state holds its own copy of the scalar, so this one is no longer needed.
  wipe(secret);
  return s;
}

Result<PairingKeys> pairing_finish(PairingState state, ByteView peer_message) {
  std::optional<Key32> key = finish_pairing_state(std::move(state), peer_message);
  if (!key) return Error::crypto("pairing handshake failed");
  PairingKeys keys{derive_key(*key, labels::kPairEnc), derive_key(*key, labels::kPairConfirm)};
  wipe(*key);
  return keys;
}

bool confirm_matches(const PairingKeys& keys, std::string_view peer_confirm_hex) {
  std::string own = hex_encode(keys.confirm);
  // The sizes are compared first because sodium_memcmp reads own.size() bytes from both texts.
  // hex_encode writes lowercase, so a confirmation with uppercase digits does not match.
  const bool equal = own.size() == peer_confirm_hex.size() &&
                     sodium_memcmp(own.data(), peer_confirm_hex.data(), own.size()) == 0;
  wipe(own.data(), own.size());
  return equal;
}

}  // namespace qf::crypto
