// The relay road: how the group and invitation modules reach a device
// through the relay server when the local network does not, and the choice
// between that road and the direct one (request_by_road).
//
// The relay client owns the connection; this face is what the senders need
// of it. TransportHost::relay points at the running client, or is null when
// the program has none: then nothing is connected and every request answers
// "нет связи с сервером". Tests plug in an in-memory router.
//
// Route marks (kept per device in the transport's RouteMarkState) remember
// which devices last answered through the relay, so the next request to
// them tries the relay first.
//
// Thread safety: implementations are called from any runtime thread at
// once. The route-mark functions take the route marks' lock briefly.
//
// Errors: request(), pair_join() and request_by_road() answer the texts
// users see.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/state/app_state.h"
#include "core/protocol/byte_stream.h"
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
// The first road's failure when the relay was asked first.
inline constexpr std::string_view kViaRelay = "via relay";

// "{}; через сервер: {}": the first road's error and the relay's.
std::string both_roads_error(std::string_view first, std::string_view relay);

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

  // True while the relay is switched on in its status, up or not.
  virtual bool switched_on() = 0;

  // Sends `frame` to the device through the relay and waits for its reply
  // (at most 120 s). `queue`: the relay may keep it for an offline device.
  virtual asio::awaitable<RelayOutcome> request(std::string device_id, proto::Frame frame, bool queue) = 0;

  // request() for a large frame whose `hold` bounds how many such frames
  // exist: it is let go once the frame has left for the relay (the frame is
  // then no longer held), or when the request ends, whichever comes first.
  // By default it is kept until the request ends.
  virtual asio::awaitable<RelayOutcome> request_holding(std::string device_id, proto::Frame frame, bool queue,
                                                        std::shared_ptr<void> hold);

  // Puts a pairing-room message (open, close; empty payload) on the
  // outbound queue without making the caller wait. A full queue does not
  // lose it: it waits, in order behind earlier room messages, as long as the
  // connection lives. Dropped when not connected (the next login opens again
  // the rooms still open).
  virtual void post(msg::Message message) = 0;

  // Joins the pairing room `room`: the id of the device that opened it, or
  // the error text.
  virtual asio::awaitable<Result<std::string, std::string>> pair_join(std::string room) = 0;

  // How many times a relay connection has logged in since the program
  // started. A new value means a new session: devices reached through the
  // relay may have missed what was sent while the link was down.
  virtual std::uint64_t logins() = 0;

  // Waits until no message the relay delivered is still being handled, or
  // `limit` has passed, so that what the device then lists as held includes
  // every item already delivered (the relay hands over the messages it kept
  // right after a login, each in a task of its own).
  virtual asio::awaitable<void> settle(std::chrono::milliseconds limit) = 0;
};

// The route marks of one device (AppState::module_state), made with the
// TransportHost: device id -> when it last answered through the relay.
struct RouteMarkState {
  Guarded<std::map<std::string, std::chrono::steady_clock::time_point>> routes;
};
RouteMarkState& route_marks(AppState& state);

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

// ---------------------------------------------------------------------------
// Choosing the road

struct TransportHost;

// One device to reach with one request.
struct RoadTarget {
  std::string device_id;          // the relay's destination and the key of its route mark
  std::vector<SocketAddr> addrs;  // direct addresses, tried in order
  bool queue = false;             // the relay may keep the request for a device that is away
};

// The reply of whichever road answered (judging it is the caller's
// business), RelayQueued, or the error text when nobody answered.
using RoadOutcome = RelayOutcome;

// Sends `frame` to the target by the road that fits and returns what came
// back. Direct first (peer_request with the host's timings), unless the
// device answered through the relay less than 90 s ago and the relay is up:
// then "via relay" stands for the direct road's failure and no connection is
// made. When the direct road did not answer and the relay is (still) up, the
// request goes through it with the target's queue flag. The relay's word
// that it keeps the request counts only for a request that asked for it
// (RelayQueued); for any other it is "не доставлено". A direct answer
// forgets the device's route mark, a relay answer sets it; a queued request
// and every failure leave it as it was. Errors: "{first}; через сервер:
// {relay's text}", the first being the direct road's text (or "via relay");
// the relay's text is "нет связи с сервером" when the relay is switched on
// (its status says so) but its link is down. With the relay switched off or
// absent the direct road's text stands alone. Logs nothing.
asio::awaitable<RoadOutcome> request_by_road(TransportHost& host, RoadTarget target, proto::Frame frame);

// The relay's frame of a streamed request, made whole when the relay is
// used; `hold` (a turn that bounds how many such frames exist at once) goes
// with the frame until it has left for the relay (RelayRoad::request_holding).
// An error text ends the request with it.
struct WholeRequest {
  Result<proto::Frame, std::string> frame;
  std::shared_ptr<void> hold;
};

// Writes a request on the connection that won (for a request whose payload
// is made while it is written; called once per exchange, so a retried
// exchange writes it anew).
using RequestWriter = std::function<asio::awaitable<Result<void, proto::FrameError>>(proto::ByteStream& stream)>;

// A request whose direct road writes it while it is made (a large envelope
// sealed as it goes out, never held whole), and whose relay road, which
// takes frames whole, gets it made by `whole`.
struct StreamedRequest {
  RequestWriter direct;
  std::function<asio::awaitable<WholeRequest>()> whole;
};

// request_by_road for a streamed request: the same roads, marks and errors;
// `answered_at`, when given, is set to the address whose direct exchange
// brought the reply (left alone when the relay brought it, or nobody).
asio::awaitable<RoadOutcome> request_by_road(TransportHost& host, RoadTarget target, StreamedRequest request,
                                             std::optional<SocketAddr>* answered_at = nullptr);

}  // namespace qf::app::transport
