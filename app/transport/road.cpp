// The choice between the direct road and the relay for one request.
#include <fmt/format.h>

#include "app/transport/relay_road.h"
#include "app/transport/transport.h"

namespace qf::app::transport {

std::string both_roads_error(std::string_view first, std::string_view relay) {
  return fmt::format("{}; через сервер: {}", first, relay);
}

asio::awaitable<RoadOutcome> request_by_road(TransportHost& host, RoadTarget target, proto::Frame frame) {
  // A device that answered through the relay moments ago is probably not
  // reachable directly: skip the direct timeouts while the relay is up.
  std::string first_error;
  if (relay_route_fresh(host.state, target.device_id) && relay_connected(host.relay)) {
    first_error = std::string(kViaRelay);
  } else {
    auto direct = co_await peer_request(target.addrs, frame, host.timings);
    if (direct) {
      mark_relay_route(host.state, target.device_id, false);
      co_return std::move(*direct);
    }
    first_error = std::move(direct.error());
  }

  // The relay may have dropped since the first look. While it is switched
  // on, its link being down is part of why nobody answered, and the error
  // says so rather than naming the direct road alone.
  if (!relay_connected(host.relay)) {
    if (host.relay != nullptr && host.state.relay.relay_status.lock()->enabled) {
      co_return both_roads_error(first_error, kRelayOffline);
    }
    co_return first_error;
  }
  auto outcome = co_await host.relay->request(target.device_id, std::move(frame), target.queue);
  if (std::holds_alternative<proto::Frame>(outcome)) {
    mark_relay_route(host.state, target.device_id, true);
  } else if (const auto* error = std::get_if<std::string>(&outcome)) {
    co_return both_roads_error(first_error, *error);
  }
  co_return outcome;
}

}  // namespace qf::app::transport
