// An in-memory relay for in-process device tests.
//
// Each device attaches with the function that handles what the relay
// delivers to it (for group envelopes: the group dispatcher) and gets a
// RelayRoad. A request is encoded and decoded as on the wire, then handed to
// the destination's delivery function; its reply frame is the request's
// outcome. Instead of delivering, the router can answer as a relay does when
// it keeps the message (queued) or fails ("нет связи с сервером" when the
// asking road is down, "сервер не ответил", "не доставлено", or any relay
// error text):
// - a destination that is not attached or not connected: queued when the
//   request asked for queueing, else "не доставлено";
// - a delivery function that gives no reply: "сервер не ответил";
// - answer_requests_to() scripts the outcome for one destination.
// Pairing rooms: a device posts relay_pair_open / relay_pair_close; a
// pair_join by another answers the opener's id or "приглашение не найдено"
// ("нет связи с сервером" while the joining road is down).
//
// Thread safety: every member may be called from any thread. A delivery
// runs on the asking device's runtime thread; detach() waits (up to 5 s)
// for deliveries already running into the device it removes.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/transport/relay_road.h"
#include "core/protocol/frame.h"

namespace qf::test {

class RelayRouter {
 public:
  using Delivery = std::function<asio::awaitable<std::optional<proto::Frame>>(std::string from, proto::Frame frame)>;

  // What a request to one destination meets instead of delivery.
  struct Answer {
    enum class Kind { kQueued, kError } kind = Kind::kError;
    std::string error;  // kError
  };
  static Answer queued() { return {Answer::Kind::kQueued, {}}; }
  static Answer error(std::string text) { return {Answer::Kind::kError, std::move(text)}; }

  // One request that reached the router.
  struct Request {
    std::string from;
    std::string to;
    bool queue = false;
    std::string kind;  // the relayed frame's message kind, e.g. "sealed"
  };

  RelayRouter();
  ~RelayRouter();
  RelayRouter(const RelayRouter&) = delete;
  RelayRouter& operator=(const RelayRouter&) = delete;

  // The road of one device, connected from the start. The router owns it.
  app::transport::RelayRoad& attach(std::string device_id, Delivery deliver);
  // Removes the device; its road stays valid but disconnected.
  void detach(const std::string& device_id);

  // Connecting again after a disconnection counts as a new login.
  void set_connected(const std::string& device_id, bool connected);
  // What the device's road says of its relay switch (off until set).
  void set_switched_on(const std::string& device_id, bool on);
  // The next answers of connected() for the device, before its steady state.
  void script_connected(const std::string& device_id, std::deque<bool> answers);

  // Requests to `to` meet `answer` until cleared with deliver_requests_to().
  void answer_requests_to(const std::string& to, Answer answer);
  void deliver_requests_to(const std::string& to);

  std::vector<Request> requests() const;
  // Messages posted without an answer, with the posting device.
  std::vector<std::pair<std::string, msg::Message>> posted() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace qf::test
