/*
 * Records when each device last answered through the relay and tells whether that is recent; both
 * hold the map's lock until they return.
 */
#include "app/transport/relay_road.h"

#include <string>

namespace qf::app::transport {

RouteMarkState& route_marks(AppState& state) { return state.module_state<RouteMarkState>(); }

void mark_relay_route(AppState& state, std::string_view device_id, bool via_relay,
                      std::chrono::steady_clock::time_point now) {
  auto routes = route_marks(state).routes.lock();
  if (via_relay) {
    (*routes)[std::string(device_id)] = now;
  } else {
    // Harmless for a device that has no mark.
    routes->erase(std::string(device_id));
  }
}

bool relay_route_fresh(AppState& state, std::string_view device_id, std::chrono::steady_clock::time_point now) {
  auto routes = route_marks(state).routes.lock();
  auto it = routes->find(std::string(device_id));
  // At 89 s a mark is fresh, at exactly 90 s stale; a stale one stays in the map.
  return it != routes->end() && now - it->second < kRelayRouteFresh;
}

}  // namespace qf::app::transport
