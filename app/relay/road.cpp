// The relay road of the other modules (TransportHost::relay).
#include <utility>

#include "app/relay/queue.h"
#include "app/relay/relay.h"

namespace qf::app::relay {
namespace {

class ClientRoad final : public transport::RelayRoad {
 public:
  explicit ClientRoad(AppState& state) : state_(state) {}

  bool connected() override { return relay_connected(state_); }

  asio::awaitable<transport::RelayOutcome> request(std::string, proto::Frame, bool) override {
    // Requests to other devices through the relay are not built yet.
    co_return std::string(transport::kRelayOffline);
  }

  void post(msg::Message message) override {
    RelaySender sender;
    {
      auto tx = state_.relay.relay_tx.lock();
      if (tx->has_value()) sender = **tx;
    }
    // Dropped when not connected or the queue is full.
    if (sender) sender->try_send(proto::Frame{std::move(message), {}});
  }

  asio::awaitable<Result<std::string, std::string>> pair_join(std::string) override {
    // Joining pairing rooms through the relay is not built yet.
    co_return Unexpected{std::string(transport::kRelayOffline)};
  }

 private:
  AppState& state_;
};

// The road kept per device, so that the pointer handed to the transport
// host lives exactly as long as the state.
struct RoadHolder {
  std::mutex mu;
  std::unique_ptr<ClientRoad> road;
};

}  // namespace

transport::RelayRoad& relay_road(AppState& state) {
  auto& holder = state.module_data<RoadHolder>();
  std::lock_guard lock(holder.mu);
  if (!holder.road) holder.road = std::make_unique<ClientRoad>(state);
  return *holder.road;
}

}  // namespace qf::app::relay
