// Devices with nick accounts against the test relay: the relay (no
// keep-alives, the test's clock), devices logged in to it with the product's
// command table and what setup gives each device for chats, and nicks
// registered on the relay and stored on a device.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/accounts/accounts.h"
#include "app/chat/chat.h"
#include "app/groups/groups.h"
#include "app/relay/relay.h"
#include "app/storage/config.h"
#include "core/account/account.h"
#include "core/crypto/encoding.h"
#include "support/command_client.h"
#include "support/eventually.h"
#include "support/test_clock.h"
#include "support/test_device.h"
#include "support/test_relay/test_relay.h"

namespace qf::test {

// One nick: its seed and keys.
struct TestNick {
  std::string name;
  account::Seed seed;
  account::AccountKeys keys = account::derive_account_keys(seed);
};

class RelayAccounts : public ::testing::Test {
 public:
  void SetUp() override {
    TestRelayOptions o;
    o.ack_interval = std::chrono::milliseconds(0);
    o.clock = clock.clock();
    auto started = TestRelay::start(std::move(o));
    ASSERT_TRUE(started) << started.error().detail();
    relay = std::move(*started);
  }

  // A device with these periods, logged in to the relay unless `online` is
  // false.
  TestDevice& device(const std::string& id, const std::string& name, bool online = true,
                     const app::Timings& timings = app::product_timings()) {
    auto d = std::make_unique<TestDevice>(runtime, id, name, short_timings(), clock.clock());
    d->options.timings = timings;
    if (online) {
      d->use_relay(relay->address(), relay->fingerprint());
      EXPECT_TRUE(relay->wait_online(id, true));
      EXPECT_TRUE(d->wait_relay_live());
    }
    dispatchers[id] = product_dispatcher(*d);
    // What setup gives a device: chat folders, the chat's handlers and the
    // keeper of nick offers from own devices.
    std::filesystem::create_directories(d->folder.path() / "chat" / "files");
    app::chat::install(d->handle());
    app::accounts::install(d->handle());
    devices.push_back(std::move(d));
    return *devices.back();
  }

  // Registers the nick on the relay with these devices (and the vault text)
  // and, when given, stores it on that device as a finished adoption would;
  // the other devices are named by `name_of`.
  void give_nick(const TestNick& nick, std::vector<std::string> ids, TestDevice* on = nullptr,
                 std::string vault = {}) {
    ASSERT_TRUE(relay->register_nick(nick.name, nick.seed, ids, std::move(vault)));
    if (on == nullptr) return;
    app::storage::Account a;
    a.nick = nick.name;
    a.seed = crypto::hex_encode(nick.seed);
    for (const auto& id : ids) {
      a.devices.push_back(id == on->state->me.id ? app::this_device_ref(*on->state) : name_of(id));
    }
    a.at = 1;
    a.synced = true;
    ASSERT_TRUE(app::accounts::save_account(*on->state, a));
  }
  virtual app::storage::DeviceRef name_of(const std::string& id) { return {id, "?", "linux"}; }

  CommandAnswer call(TestDevice& d, const std::string& name, const std::string& args = "{}") {
    return call_command(*dispatchers[d.state->me.id], name, args, std::chrono::seconds(30));
  }

  static app::storage::Config config_of(TestDevice& d) { return *d.state->config.lock(); }
  static std::optional<app::storage::Account> account_of(TestDevice& d) { return d.state->config.lock()->account; }
  static std::optional<app::storage::Group> group_of(TestDevice& d, const std::string& id) {
    auto c = d.state->config.lock();
    for (const auto& g : c->groups) {
      if (g.id == id) return g;
    }
    return std::nullopt;
  }

  TestClock clock;
  TestRuntime runtime;
  std::unique_ptr<TestRelay> relay;
  std::map<std::string, std::unique_ptr<app::commands::Dispatcher>> dispatchers;
  std::vector<std::unique_ptr<TestDevice>> devices;
};

}  // namespace qf::test
