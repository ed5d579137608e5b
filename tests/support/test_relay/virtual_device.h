// A virtual device: a test's own client of the test relay, over real TLS on
// loopback. It logs in as any device id, sends hand-made frames (relay
// requests, relayed inner frames, raw bytes) and keeps every frame the relay
// sends it, so a test can play the other side of a device under test.
//
// Thread safety: one test thread drives it; its reading runs on a thread of
// its own, which the destructor joins.
// Errors: connecting, logging in and sending return a Result; waits return
// none when their deadline passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/protocol/frame.h"
#include "core/result.h"
#include "support/test_relay/test_relay.h"

namespace qf::test {

class VirtualDevice {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    // Lowercase hex SHA-256 of the leaf the relay must present; empty: any.
    std::string pin;
    RelayTls tls = RelayTls::kBoth;
    std::chrono::milliseconds limit = 10s;  // connect, handshake, each write
  };

  // TCP and TLS, then the pin check; writes nothing.
  static Result<std::unique_ptr<VirtualDevice>> connect(Options options);
  // Connects to `relay` (pinning its good certificate) and logs in as
  // `device_id`; fails unless the answer is relay_welcome.
  static Result<std::unique_ptr<VirtualDevice>> connect_as(const TestRelay& relay, const std::string& device_id,
                                                           const std::string& secret = {});

  ~VirtualDevice();
  VirtualDevice(const VirtualDevice&) = delete;
  VirtualDevice& operator=(const VirtualDevice&) = delete;

  // relay_login, then the relay's first answer (of whatever kind).
  Result<proto::Frame> log_in(const std::string& device_id, const std::string& secret, std::uint32_t version = 1);
  Result<void> send(const proto::Frame& frame);
  Result<void> send_raw(crypto::ByteView bytes);
  // relay_send with `inner` encoded as its payload; returns the send's id.
  Result<std::string> relay_send(const std::string& to, const proto::Frame& inner, bool queue = false,
                                 std::optional<std::string> reply_to = std::nullopt);
  // Sends a request that carries an id and waits for the first frame of
  // another kind with the same id.
  Result<proto::Frame> ask(msg::Message request, std::chrono::milliseconds limit = 10s);

  // The oldest received frame of `kind` (empty: any) not taken yet; it is
  // taken. Waits up to `limit`.
  std::optional<proto::Frame> next(std::string_view kind = {}, std::chrono::milliseconds limit = 10s);
  std::optional<proto::Frame> next_matching(const std::function<bool(const proto::Frame&)>& match,
                                            std::chrono::milliseconds limit = 10s);
  // Frames of `kind` received so far, taken or not.
  std::size_t received(std::string_view kind) const;

  // Waits until the connection has ended (the relay closed it, or reading
  // failed). end_reason() then tells how: "closed", or the FrameError text.
  bool wait_closed(std::chrono::milliseconds limit = 10s);
  std::string end_reason() const;
  void close();

  struct State;

 private:
  explicit VirtualDevice(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qf::test
