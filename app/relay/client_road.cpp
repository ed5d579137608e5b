// The relay road of the other modules (TransportHost::relay).
#include <memory>
#include <mutex>
#include <utility>

#include "app/relay/relay.h"

namespace qf::app::relay {
namespace {

class ClientRoad final : public transport::RelayRoad {
 public:
  ClientRoad(AppState& state, const Timings& timings)
      : state_(state), request_limit_(timings.relay_request_limit), join_limit_(timings.relay_pair_join_limit) {}

  bool connected() override { return relay_connected(state_); }

  bool switched_on() override { return relay_state(state_).relay_status.lock()->enabled; }

  asio::awaitable<transport::RelayOutcome> request(std::string device_id, proto::Frame frame, bool queue) override {
    return relay_request(state_, std::move(device_id), std::move(frame), queue, request_limit_);
  }

  asio::awaitable<transport::RelayOutcome> request_holding(std::string device_id, proto::Frame frame, bool queue,
                                                           std::shared_ptr<void> hold) override {
    return relay_request(state_, std::move(device_id), std::move(frame), queue, request_limit_, std::move(hold));
  }

  void post(msg::Message message) override { post_room_message(state_, std::move(message)); }

  asio::awaitable<Result<std::string, std::string>> pair_join(std::string room) override {
    return relay_pair_join(state_, std::move(room), join_limit_);
  }

  std::uint64_t logins() override { return relay_state(state_).logins.load(); }

  asio::awaitable<void> settle(std::chrono::milliseconds limit) override {
    return deliveries_settled(state_, limit);
  }

 private:
  AppState& state_;
  const milliseconds request_limit_;
  const milliseconds join_limit_;
};

// The road kept per device, so that the pointer handed to the transport
// host lives exactly as long as the state.
struct RoadState {
  std::mutex mu;
  std::unique_ptr<ClientRoad> road;
};

}  // namespace

transport::RelayRoad& relay_road(AppState& state, const Timings& timings) {
  // The relay's own slot is made with its road, before the transport uses it.
  relay_state(state);
  auto& holder = state.module_state<RoadState>();
  std::lock_guard lock(holder.mu);
  if (!holder.road) holder.road = std::make_unique<ClientRoad>(state, timings);
  return *holder.road;
}

}  // namespace qf::app::relay
