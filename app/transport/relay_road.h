// The relay road: how the group and invitation modules reach a device
// through the relay server when the local network does not.
//
// The relay client owns the connection; this face is what the senders need
// of it. TransportHost::relay points at the running client, or is null when
// the program has none: then nothing is connected and every request answers
// "нет связи с сервером". Tests plug in an in-memory router.
//
// Route marks (AppState.relay.relay_routes) remember which devices last
// answered through the relay, so the next request to them tries the relay
// first.
//
// Thread safety: implementations are called from any runtime thread at
// once. The route-mark functions take the relay_routes lock briefly.
//
// Errors: request() and pair_join() answer the texts users see.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "app/state/app_state.h"
#include "core/protocol/frame.h"
#include "core/protocol/message.h"
#include "core/result.h"

namespace qf::app::transport {

// Texts of the relay road.
inline constexpr std::string_view kRelayOffline = "нет связи с сервером";
inline constexpr std::string_view kRelayDropped = "связь с сервером прервалась";
inline constexpr std::string_view kRelaySilent = "сервер не ответил";
inline constexpr std::string_view kRelayNotDelivered = "не доставлено";
inline constexpr std::string_view kRelayRoomNotFound = "приглашение не найдено";

// The relay keeps the message for later delivery; no reply will come.
struct RelayQueued {
  friend bool operator==(const RelayQueued&, const RelayQueued&) = default;
};

// The destination's reply, queued, or the error text.
using RelayOutcome = std::variant<proto::Frame, RelayQueued, std::string>;

class RelayRoad {
 public:
  virtual ~RelayRoad() = default;

  // True while a relay connection is up.
  virtual bool connected() = 0;

  // Sends `frame` to the device through the relay and waits for its reply
  // (at most 120 s). `queue`: the relay may keep it for an offline device.
  virtual asio::awaitable<RelayOutcome> request(std::string device_id, proto::Frame frame, bool queue) = 0;

  // Puts a message with an empty payload on the outbound queue without
  // waiting; dropped when not connected or the queue is full.
  virtual void post(msg::Message message) = 0;

  // Joins the pairing room `room`: the id of the device that opened it, or
  // the error text.
  virtual asio::awaitable<Result<std::string, std::string>> pair_join(std::string room) = 0;
};

// How long a relay answer keeps a device on the relay-first road.
inline constexpr std::chrono::seconds kRelayRouteFresh{90};

// True: stores `now` as the device's last relay answer; false: forgets it.
void mark_relay_route(AppState& state, std::string_view device_id, bool via_relay,
                      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The device answered through the relay less than 90 s before `now`.
bool relay_route_fresh(AppState& state, std::string_view device_id,
                       std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The host's relay is present and connected.
inline bool relay_connected(RelayRoad* relay) { return relay != nullptr && relay->connected(); }

}  // namespace qf::app::transport
