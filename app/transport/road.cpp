// The choice between the direct road and the relay for one request.
#include <fmt/format.h>

#include "app/transport/relay_road.h"
#include "app/transport/transport.h"

namespace qf::app::transport {

std::string both_roads_error(std::string_view first, std::string_view relay) {
  return fmt::format("{}; через сервер: {}", first, relay);
}

asio::awaitable<RelayOutcome> RelayRoad::request_holding(std::string device_id, proto::Frame frame, bool queue,
                                                        std::shared_ptr<void> hold) {
  RelayOutcome outcome = co_await request(std::move(device_id), std::move(frame), queue);
  hold.reset();
  co_return outcome;
}

namespace {

// The road rules of request_by_road over a request given as its direct
// attempt and the making of its relay frame.
template <class Direct, class Whole>
asio::awaitable<RoadOutcome> choose_road(TransportHost& host, const RoadTarget& target, Direct direct, Whole whole) {
  // A device that answered through the relay moments ago is probably not
  // reachable directly: skip the direct timeouts while the relay is up.
  std::string first_error;
  if (relay_route_fresh(host.state, target.device_id) && relay_connected(host.relay)) {
    first_error = std::string(kViaRelay);
  } else {
    TextResult<proto::Frame> answered = co_await direct();
    if (answered) {
      mark_relay_route(host.state, target.device_id, false);
      co_return std::move(*answered);
    }
    first_error = std::move(answered.error());
  }

  // The relay may have dropped since the first look. While it is switched
  // on, its link being down is part of why nobody answered, and the error
  // says so rather than naming the direct road alone.
  if (!relay_connected(host.relay)) {
    if (host.relay != nullptr && host.relay->switched_on()) {
      co_return both_roads_error(first_error, kRelayOffline);
    }
    co_return first_error;
  }
  WholeRequest made = co_await whole();
  if (!made.frame) co_return both_roads_error(first_error, made.frame.error());
  auto outcome =
      co_await host.relay->request_holding(target.device_id, std::move(*made.frame), target.queue, std::move(made.hold));
  // A request that did not ask to be kept is not: the relay's word that it
  // keeps it anyway tells of no delivery.
  if (std::holds_alternative<RelayQueued>(outcome) && !target.queue) {
    co_return both_roads_error(first_error, kRelayNotDelivered);
  }
  if (std::holds_alternative<proto::Frame>(outcome)) {
    mark_relay_route(host.state, target.device_id, true);
  } else if (const auto* error = std::get_if<std::string>(&outcome)) {
    co_return both_roads_error(first_error, *error);
  }
  co_return outcome;
}

}  // namespace

asio::awaitable<RoadOutcome> request_by_road(TransportHost& host, RoadTarget target, proto::Frame frame) {
  co_return co_await choose_road(
      host, target, [&]() { return peer_request(target.addrs, frame, host.timings); },
      [&]() -> asio::awaitable<WholeRequest> { co_return WholeRequest{std::move(frame), nullptr}; });
}

asio::awaitable<RoadOutcome> request_by_road(TransportHost& host, RoadTarget target, StreamedRequest request,
                                             std::optional<SocketAddr>* answered_at) {
  co_return co_await choose_road(
      host, target,
      [&]() { return peer_request(target.addrs, request.direct, host.timings, {}, {}, answered_at); },
      request.whole);
}

}  // namespace qf::app::transport
