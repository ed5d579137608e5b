// Shared pieces of the test relay's own tests.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/crypto/encoding.h"
#include "support/test_relay/test_relay.h"
#include "support/test_relay/virtual_device.h"

namespace qf::test {

// A relay without keep-alives (so no frame arrives unasked) and its devices.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override { start(options()); }

  virtual TestRelayOptions options() {
    TestRelayOptions o;
    o.ack_interval = std::chrono::milliseconds(0);
    return o;
  }

  void start(TestRelayOptions o) {
    auto started = TestRelay::start(std::move(o));
    ASSERT_TRUE(started) << started.error().detail();
    relay = std::move(*started);
  }

  // A device logged in as `id`; fails the test when it cannot log in.
  std::unique_ptr<VirtualDevice> device(const std::string& id) {
    auto d = VirtualDevice::connect_as(*relay, id);
    EXPECT_TRUE(d) << (d ? "" : d.error().detail());
    return d ? std::move(*d) : nullptr;
  }

  // Connected, not logged in.
  std::unique_ptr<VirtualDevice> connection() {
    VirtualDevice::Options o;
    o.port = relay->port();
    o.pin = relay->fingerprint();
    auto d = VirtualDevice::connect(o);
    EXPECT_TRUE(d) << (d ? "" : d.error().detail());
    return d ? std::move(*d) : nullptr;
  }

  std::unique_ptr<TestRelay> relay;
};

template <class T>
const T* as(const std::optional<proto::Frame>& f) {
  return f ? std::get_if<T>(&f->message) : nullptr;
}

template <class T>
const T* as(const Result<proto::Frame>& f) {
  return f ? std::get_if<T>(&f->message) : nullptr;
}

inline std::string kind_of(const std::optional<proto::Frame>& f) {
  return f ? std::string(msg::message_tag(f->message)) : std::string("(none)");
}

// A small inner frame to relay.
inline proto::Frame inner_sealed(const std::string& from, std::string body = "sealed-bytes") {
  return proto::Frame{msg::Sealed{"group-1", from}, crypto::Bytes(body.begin(), body.end())};
}

inline crypto::Bytes encoded(const proto::Frame& f) { return *proto::encode_frame(f); }

}  // namespace qf::test
