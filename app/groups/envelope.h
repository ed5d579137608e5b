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
// The peer port is plain TCP and the relay's operator sees every envelope it
// carries: anyone can copy a member's envelope and send it again, from
// anywhere and by either road, and a copy opens under the group's key as the
// original did. Envelopes name no recipient either, so a copy of A's
// envelope to C opens at B, which never saw it. So an envelope proves its
// sender only the first time it is taken, on whichever road: its nonce (the
// first 24 bytes of the sealed payload, drawn at random for every envelope)
// is claimed once it has opened whole (a large one, opened while it
// arrives, once its inner head has opened), and an envelope whose nonce is
// under way, was taken before or was spent is refused (kReplayed) and proves
// nothing: its connection stays a stranger's, and its inner message (a
// greeting with the address it came from included) is never taken. A
// member seals every exchange afresh (each address, each retry, the relay),
// so its own retries are never copies, and it takes "replayed" for no final
// answer (sealed.cpp).
//
// A claim whose envelope opened whole but was not handed on (its connection
// closed for room, its inner frame or sender refused) is forgotten: nothing
// was taken, and a sender that tries the same bytes again is no copier. A
// large envelope's nonce, claimed at its inner head, stays spent whether its
// tag then fails or never comes: a copy with its inner head forged (a
// stream cipher's bits flip where they lie) would otherwise serve again and
// again.
//
// A greeting carries no time, so this memory is what tells a fresh one: the
// nonces of the last kMaxEnvelopeNonces envelopes taken are kept, far more
// than members send within an exchange deadline, in the data folder too
// (replays.cpp), so that a copy of a `leave` or a call's `ring` taken before
// the device started again acts on nothing. An envelope pushed out of that
// memory since opens once more.

inline constexpr std::size_t kMaxEnvelopeNonces = 16'384;

using EnvelopeNonce = std::array<std::uint8_t, crypto::kSealNonceBytes>;

// The nonce at the start of a sealed payload (zeros past a short one).
EnvelopeNonce envelope_nonce(std::span<const std::uint8_t> sealed);

// True when an envelope with this nonce is under way, was taken or was
// spent.
bool envelope_seen(AppState& state, const EnvelopeNonce& nonce);

// A claimed nonce, under way until the claim goes; remembered after (and
// appended to the file in the data folder, which is written anew, when it
// has grown long, on the blocking pool of the runtime that claimed it),
// unless forgotten.
class NonceClaim {
 public:
  NonceClaim(AppHandle app, const EnvelopeNonce& nonce) : state_(&app.state), runtime_(&app.runtime), nonce_(nonce) {}
  NonceClaim(NonceClaim&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), runtime_(other.runtime_), nonce_(other.nonce_) {}
  NonceClaim(const NonceClaim&) = delete;
  NonceClaim& operator=(const NonceClaim&) = delete;
  NonceClaim& operator=(NonceClaim&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::exchange(other.state_, nullptr);
      runtime_ = other.runtime_;
      nonce_ = other.nonce_;
    }
    return *this;
  }
  ~NonceClaim() { release(); }

  // The envelope opened whole but was not handed on: its nonce is
  // forgotten, as if never claimed.
  void forget();

 private:
  void release(bool forget = false);
  AppState* state_;
  Runtime* runtime_;
  EnvelopeNonce nonce_;
};

// Claims the nonce of an envelope that has opened; none when it is under
// way, was taken or was spent (a copy). A large envelope claims it once its
// inner head has opened, before its tag.
std::optional<NonceClaim> claim_envelope(AppHandle app, const EnvelopeNonce& nonce);

// This layer's replay memory, made by install: read back from the data
// folder, which it keeps up to date from then on.
void make_replay_state(AppState& state);

// ---------------------------------------------------------------------------

// The checks before anything is opened: the group (or this pair's direct
// group), a usable key, another sender than this device. The error is the
// refusal's text.
TextResult<EnvelopeGroup> envelope_group(AppState& state, std::string_view group_id, std::string_view from);

// After the envelope opened whole and its inner frame checked out: the
// sender check (what it proves is said where hand_on is defined,
// dispatch.cpp), the direct group kept, the connection proved, the member
// recorded, the inner message handed to the inbox by the envelope way (with
// `placed`, where its module placed the payload while it arrived), and the
// answer (sealed unless an acknowledgement). `claim` is the envelope's
// nonce, forgotten when it is not handed on after all. With the direct
// connection the envelope came on, or the relay's way back when it came
// through the relay, the inner handler may answer there itself: then
// nothing more is answered.
asio::awaitable<transport::Answer> hand_on(AppHandle app, EnvelopeGroup envelope, std::string from,
                                           std::optional<SocketAddr> peer_addr, proto::Frame inner,
                                           std::unique_ptr<transport::PlacedPayload> placed, NonceClaim claim,
                                           transport::PeerConnection* connection,
                                           transport::RelayAnswer* relay = nullptr);

// Opens a large envelope on a direct connection while it arrives (the inbox
// streams it from kLargeSealBytes): the answer handle_sealed would give to
// the same bytes.
asio::awaitable<transport::Answer> take_arriving_envelope(AppHandle app, transport::StreamedDelivery d);

// Opens a whole envelope (directly or through the relay) and answers it.
asio::awaitable<transport::Answer> take_sealed(AppHandle app, transport::Delivery d);

}  // namespace qf::app::groups
