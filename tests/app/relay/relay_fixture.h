// Devices whose relay client talks to the test relay on loopback.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/relay/relay.h"
#include "support/test_device.h"
#include "support/test_relay/test_relay.h"

namespace qf::test {

// The product's periods, with the steps that a failing case waits for cut
// short.
inline app::Timings relay_test_timings() {
  app::Timings t = app::product_timings();
  t.relay_connect_limit = 500ms;
  t.relay_tls_limit = 500ms;
  t.relay_login_limit = 500ms;
  return t;
}

inline std::string secret_of(const std::string& id) { return "secret-" + id; }

class RelayClientTest : public ::testing::Test {
 protected:
  void SetUp() override { start_relay(relay_options()); }

  // A relay without keep-alives, so that no frame arrives unasked.
  static TestRelayOptions relay_options() {
    TestRelayOptions o;
    o.ack_interval = 0ms;
    return o;
  }

  void start_relay(TestRelayOptions o) {
    auto started = TestRelay::start(std::move(o));
    ASSERT_TRUE(started) << started.error().detail();
    relay = std::move(*started);
  }

  // A device set up for the test relay (on, its address, its pin, a secret).
  std::unique_ptr<TestDevice> device(const char* id, app::Timings timings = relay_test_timings()) {
    auto d = std::make_unique<TestDevice>(runtime, id, std::string("dev-") + id);
    d->options.timings = timings;
    auto config = d->state->config.lock();
    config->relay_enabled = true;
    config->relay_addr = relay->address();
    config->relay_fingerprint = relay->fingerprint();
    config->relay_secret = secret_of(id);
    return d;
  }

  // One connection of the device, run to its end.
  std::string session(TestDevice& d, std::string pin, std::string address = {}) {
    if (address.empty()) address = relay->address();
    return runtime.run(app::relay::relay_session(d.handle(), address, std::move(pin), secret_of(d.state->me.id)), 20s);
  }

  void supervise(TestDevice& d) { d.app_runtime->spawn("relay", app::relay::relay_supervisor(d.handle())); }

  static app::relay::RelayStatus status(TestDevice& d) { return app::relay::relay_state(*d.state).relay_status.snapshot(); }

  TestRuntime runtime;
  std::unique_ptr<TestRelay> relay;
};

}  // namespace qf::test
