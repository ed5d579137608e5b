// The invitations module's per-device records (internal to app/invitations).
//
// JoinBook: the attempts of the current invitation and the relay joins
// waiting for their PairDone, under one lock because the in-flight limit
// counts both. NearbyBook: the nearby requests in both directions and the
// declined ones, each list under its own lock. None of these locks is held together with another
// lock of the state, but for the peer pins' lock, innermost, taken under
// them when a request's pin is made or let go.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/invitations/invitations.h"
#include "app/state/guarded.h"
#include "core/crypto/bytes.h"

namespace qf::app::invitations {

// Which invitation a record belongs to: a new invitation, even for the same
// group, never inherits the records of an older one.
struct InviteId {
  std::string group_id;
  std::string code;
  UnixMillis expires_at = 0;
  friend bool operator==(const InviteId&, const InviteId&) = default;
};

inline InviteId invite_id(const PendingInvite& invite) {
  return InviteId{invite.group_id, invite.code, invite.expires_at};
}

// One relay join that got its PairReply and waits for the PairDone.
struct PendingRelayJoin {
  InviteId invite;  // the invitation it was issued for
  msg::DeviceInfo joiner;
  std::string confirm;  // lowercase hex of the confirm key
  std::chrono::steady_clock::time_point started;
};

struct JoinBook {
  InviteId invite;           // the invitation `attempts` and `lan_in_flight` count for
  std::uint32_t attempts = 0;
  std::uint32_t lan_in_flight = 0;  // local exchanges between PairStart and their end
  std::uint32_t relay_starting = 0;  // relay PairStarts between their attempt and their entry
  std::map<std::string, PendingRelayJoin> relay_joins;  // by joiner id
};

// Each nearby request, in either direction, pins its device in the peer
// table while it lives (and, taken out to be answered, until the answer and
// the join it starts are over): a flood of made-up devices must not drop the
// device the user is pairing with.
struct PendingNearbyAsk {
  msg::DeviceInfo device;
  SocketAddr addr;  // remote IP of the ask's connection, with the ask's port
  crypto::Key32 key{};
  UnixMillis received_at = 0;
  PeerPins::Pin pin;
};

struct OutgoingNearbyAsk {
  std::uint64_t serial = 0;  // which ask to the device this is (InvitationState::nearby_serial)
  UnixMillis asked_at = 0;
  crypto::Key32 secret{};
  std::vector<SocketAddr> addrs;  // where the ask was sent
  PeerPins::Pin pin;
  ~OutgoingNearbyAsk() { crypto::wipe(secret); }
};

// A request the user declined: asks under its id or from its address are
// refused until `until`.
struct DeclinedNearby {
  std::string device_id;
  asio::ip::address ip;  // scope and IPv4-mapping taken off
  UnixMillis until = 0;
};

struct InvitationState {
  Guarded<std::optional<PendingInvite>> invite;  // the open invitation
  Guarded<JoinBook> joins;
  Guarded<std::vector<PendingNearbyAsk>> nearby_in;  // arrival order
  Guarded<std::vector<DeclinedNearby>> nearby_declined;  // oldest first, at most kMaxDeclinedNearby
  Guarded<std::map<std::string, OutgoingNearbyAsk>> nearby_out;  // by asked device id
  std::atomic<std::uint64_t> nearby_serial{0};  // the last ask's number
  Guarded<InviteTimings> timings;
  Guarded<MonotonicClock> monotonic;

  std::chrono::steady_clock::time_point mono_now() {
    MonotonicClock clock = monotonic.snapshot();
    return clock ? clock() : std::chrono::steady_clock::now();
  }
};

// This device's records, made at install.
InvitationState& tables_of(AppState& state);

}  // namespace qf::app::invitations
