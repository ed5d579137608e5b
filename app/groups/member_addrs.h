// Where each member device last answered a direct exchange of this
// device's, and whether the last request found any road (internal to the
// group layer): sealed.cpp notes every outcome, presence.cpp reads it, so
// that an address a later greeting names goes behind one that works, and a
// device whose link was down is caught up. And which members are to be
// found again: not proved at an address since this device's network last
// changed or it started, so that their greetings may go where the peer
// table places them (presence_probe_task).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/groups/groups.h"
#include "app/state/app_state.h"
#include "app/state/peers.h"

namespace qf::app::groups {

// How this device's request to the device just ended: answered directly at
// `direct_at`, answered through the relay (`answered`, no address), or not
// answered on any road, which forgets where it last answered.
void note_answer(AppState& state, std::string_view device_id, bool answered, std::optional<SocketAddr> direct_at);

// Where the device answered this device's last direct exchange, when that
// was less than `within` milliseconds ago and no request failed since.
std::optional<SocketAddr> answered_lately(AppState& state, std::string_view device_id, UnixMillis within);

// True when this device's last request to the device was answered on no
// road (its own link, or the device's, was down).
bool found_no_road(AppState& state, std::string_view device_id);

// The addresses where a member to be found again may be greeted besides
// those `target` holds: the peer table's for it (an mDNS record, a hello in
// the clear, an address the user typed), which may be anyone's. None for a
// member proved at an address since this device's network last changed or
// it started (member_proved_at_address), and none for a target without
// addresses where the member proved itself (a member proved nowhere yet is
// tried at the peer table's addresses anyway: member_send_target).
std::vector<SocketAddr> addrs_to_find_again(AppState& state, const SendTarget& target);

// The presence greeting of a member to be found again, sealed anew for each
// of `addrs` and sent there directly, all at once, never through the relay,
// its answers read as a stranger's (no payload). Whoever listens there may
// answer: an ack shows nothing of the member and is noted nowhere (not as
// an answer, not as the member online); the member is found again when a
// greeting of its own opens here. Anything but a greeting sends nothing.
asio::awaitable<void> greet_to_find_again(AppHandle app, SendTarget target, std::vector<SocketAddr> addrs,
                                          InnerFrame greeting);

}  // namespace qf::app::groups
