// Devices for the invitation tests, built on the shared TestDevice: the
// invitation and group kinds registered in the device's inbox, a loopback
// listener, and a relay road through the in-memory router that hands
// deliveries to the inbox by the relay way, as the relay client does, and
// counts the pairing rooms this device opens and closes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/invitations/invitations.h"
#include "app/transport/relay_road.h"
#include "tests/support/relay_router.h"
#include "tests/support/test_device.h"
#include "support/eventually.h"

namespace qf::test {

// The router's road of one device, with the pairing rooms it opens and
// closes counted and its room lookup optionally scripted.
class CountingRoad final : public app::transport::RelayRoad {
 public:
  explicit CountingRoad(app::transport::RelayRoad& inner) : inner_(inner) {}

  bool connected() override { return inner_.connected(); }
  bool switched_on() override { return inner_.switched_on(); }
  asio::awaitable<app::transport::RelayOutcome> request(std::string device_id, proto::Frame frame,
                                                        bool queue) override {
    return inner_.request(std::move(device_id), std::move(frame), queue);
  }
  void post(msg::Message message) override;
  asio::awaitable<Result<std::string, std::string>> pair_join(std::string room) override;
  std::uint64_t logins() override { return inner_.logins(); }
  asio::awaitable<void> settle(std::chrono::milliseconds limit) override { return inner_.settle(limit); }

  // How often the room of `code` was opened / closed.
  std::size_t opened(std::string_view code) const;
  std::size_t closed(std::string_view code) const;

  std::atomic<int> pair_joins{0};
  // When set, answers every room lookup with this device id.
  std::optional<std::string> room_owner;

 private:
  app::transport::RelayRoad& inner_;
  mutable std::mutex mu_;
  std::map<std::string, std::size_t> opened_;
  std::map<std::string, std::size_t> closed_;
};

class InviteDevice {
 public:
  InviteDevice(TestRuntime& runtime, RelayRouter& router, std::string name);
  ~InviteDevice();
  InviteDevice(const InviteDevice&) = delete;
  InviteDevice& operator=(const InviteDevice&) = delete;

  app::AppHandle handle() { return dev.handle(); }
  const std::string& id() const { return dev.state->me.id; }
  std::uint16_t port() const { return dev.port(); }
  app::SocketAddr addr() const { return dev.addr(); }
  app::AppState& state() { return *dev.state; }

  // Whether this device reaches the relay.
  void relay_up(bool up) { router_.set_connected(id(), up); }
  // Records `other` in the peer table at its loopback address.
  void know(InviteDevice& other);
  // Adds a group of this device (fresh key, no members).
  app::storage::Group add_group(std::string name);
  std::optional<app::storage::Group> group(std::string_view id);
  std::optional<app::storage::Group> group_named(std::string_view name);
  bool has_member(std::string_view group_id, std::string_view member_id);
  // Wrong codes of the open invitation (0 when none is open).
  std::uint32_t wrong_codes();

  template <class T>
  T run(asio::awaitable<T> op, std::chrono::milliseconds limit = 30s) {
    return dev.runtime.run(std::move(op), limit);
  }

  TestClock wall;
  TestDevice dev;
  RecordingShell& shell;
  std::unique_ptr<CountingRoad> relay;
  // Called with every pairing frame the relay delivers to this device,
  // after it was answered.
  std::function<void(const proto::Frame&)> after_delivery;

 private:
  RelayRouter& router_;
};

// What every invitation test shares: the runtime the devices' listeners
// run on, and the relay between them.
class InviteTest : public ::testing::Test {
 protected:
  TestRuntime runtime;
  RelayRouter router;
};

// One connection to `addr`: for each step writes its frame (none: writes
// nothing), then reads one reply within `read_limit`. Stops at the first
// failed read or write; answers the replies read.
asio::awaitable<std::vector<proto::Frame>> converse(app::SocketAddr addr,
                                                    std::vector<std::optional<proto::Frame>> steps,
                                                    std::chrono::milliseconds read_limit = 5s);

// A PairStart from `device` made with `code`.
proto::Frame pair_start_frame(const msg::DeviceInfo& device, std::string_view code, std::uint16_t port = 1);

// The ack's error text, "ok" for an ack without one, or the message's tag.
std::string reply_text(const proto::Frame& frame);

// Polls `done` for up to 2 s.

}  // namespace qf::test
