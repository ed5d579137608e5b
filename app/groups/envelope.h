// The steps of opening an envelope that both ways of opening share (internal
// to the group layer): whole, once it has arrived (handle_sealed), and
// piece by piece while it arrives on a direct connection
// (streamed_envelope.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "app/groups/groups.h"
#include "app/transport/inbox.h"
#include "core/crypto/aead.h"

namespace qf::app::groups {

// The group an envelope names, with its key.
struct EnvelopeGroup {
  storage::Group group;
  crypto::Key32 key{};
  // The pair's direct group, derived but not yet stored: kept only once
  // the envelope has opened under the key derived for the pair and its
  // sender checked out (hand_on).
  bool direct_pending = false;
};

// ---------------------------------------------------------------------------
// Replays
//
// The peer port is plain TCP: anyone on the network can copy a member's
// envelope and send it again, from anywhere, and a copy opens under the
// group's key as the original did. So an envelope on a direct connection
// proves its sender only the first time: its nonce (the first 24 bytes of
// the sealed payload, drawn at random for every envelope) is claimed when it
// has opened (a large one once its inner head has, before its connection
// counts as proved), and an envelope whose nonce is under way on another
// connection, or was opened before, is refused (kReplayed) and proves
// nothing: its connection stays a stranger's, and its inner message (a
// greeting with the address it came from included) is never taken. A
// greeting carries no time, so this memory is what tells a fresh one: the
// nonces of the last kMaxEnvelopeNonces envelopes opened directly are kept,
// far more than members send within an exchange deadline; an envelope
// copied before this device started, or pushed out of that memory since,
// opens once more. Through the relay, which names the sender it
// authenticated, envelopes are not checked: a sender may try the relay with
// the envelope the direct road already carried.

inline constexpr std::size_t kMaxEnvelopeNonces = 16'384;

using EnvelopeNonce = std::array<std::uint8_t, crypto::kSealNonceBytes>;

// The nonce at the start of a sealed payload (zeros past a short one).
EnvelopeNonce envelope_nonce(std::span<const std::uint8_t> sealed);

// True when an envelope with this nonce is under way or was opened before.
bool envelope_seen(AppState& state, const EnvelopeNonce& nonce);

// A claimed nonce, under way until the claim goes; remembered after.
class NonceClaim {
 public:
  NonceClaim(AppState& state, const EnvelopeNonce& nonce) : state_(&state), nonce_(nonce) {}
  NonceClaim(NonceClaim&& other) noexcept : state_(std::exchange(other.state_, nullptr)), nonce_(other.nonce_) {}
  NonceClaim(const NonceClaim&) = delete;
  NonceClaim& operator=(const NonceClaim&) = delete;
  NonceClaim& operator=(NonceClaim&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::exchange(other.state_, nullptr);
      nonce_ = other.nonce_;
    }
    return *this;
  }
  ~NonceClaim() { release(); }

  // The envelope did not open whole after all (its tag failed, or its
  // connection ended before the tag): its nonce is forgotten, as if never
  // claimed.
  void forget();

 private:
  void release(bool forget = false);
  AppState* state_;
  EnvelopeNonce nonce_;
};

// Claims the nonce of an envelope that has opened; none when it is under
// way or was opened before (a replay). A large envelope claims it once its
// inner head has opened, before its tag: a claim whose envelope then does
// not open whole is forgotten (NonceClaim::forget).
std::optional<NonceClaim> claim_envelope(AppState& state, const EnvelopeNonce& nonce);

// This layer's replay memory, made by install.
void make_replay_state(AppState& state);

// ---------------------------------------------------------------------------

// The checks before anything is opened: the group (or this pair's direct
// group), a usable key, another sender than this device. The error is the
// refusal's text.
TextResult<EnvelopeGroup> envelope_group(AppState& state, std::string_view group_id, std::string_view from);

// After the envelope opened and its inner frame checked out: the sender
// check (what it proves is said where hand_on is defined, dispatch.cpp), the
// direct group kept, the member recorded, the inner message handed to the
// inbox by the envelope way (with `placed`, where its module placed the
// payload while it arrived), and the answer (sealed unless an
// acknowledgement). With the direct connection the envelope came on, or the
// relay's way back when it came through the relay, the inner handler may
// answer there itself: then nothing more is answered.
asio::awaitable<transport::Answer> hand_on(AppHandle app, EnvelopeGroup envelope, std::string from,
                                           std::optional<SocketAddr> peer_addr, proto::Frame inner,
                                           std::unique_ptr<transport::PlacedPayload> placed,
                                           transport::PeerConnection* connection,
                                           transport::RelayAnswer* relay = nullptr);

// Opens a large envelope on a direct connection while it arrives (the inbox
// streams it from kLargeSealBytes): the answer handle_sealed would give to
// the same bytes.
asio::awaitable<transport::Answer> take_arriving_envelope(AppHandle app, transport::StreamedDelivery d);

// Opens a whole envelope (directly or through the relay) and answers it.
asio::awaitable<transport::Answer> take_sealed(AppHandle app, transport::Delivery d);

}  // namespace qf::app::groups
