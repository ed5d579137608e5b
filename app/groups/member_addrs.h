// Where each member device last answered a direct exchange of this
// device's, and whether the last request found any road (internal to the
// group layer): sealed.cpp notes every outcome, presence.cpp reads it, so
// that an address a later greeting names goes behind one that works, and a
// device whose link was down is caught up.
#pragma once

#include <optional>
#include <string_view>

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

}  // namespace qf::app::groups
