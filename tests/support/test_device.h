// In-process devices for network tests: a runtime (io_context on two worker
// threads) for the listeners and the test's own steps, devices with their own
// data folder, state, shell, transport host, application runtime and
// application handle, listening on 127.0.0.1 port 0; a helper that makes
// devices members of one group; a scripted raw peer, a blocking client, and
// a port that never completes a TCP handshake. Everything stays on the
// loopback address; the relay is the in-memory router of relay_router.h.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "app/clipboard/clipboard.h"
#include "app/clipboard/memory_backend.h"
#include "app/runtime/runtime.h"
#include "app/state/app_state.h"
#include "app/storage/records.h"
#include "app/transport/transport.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"
#include "support/test_clock.h"

namespace qf::test {

using namespace std::chrono_literals;

// Ids for the devices of a test, valid UUID v4 texts in ascending order.
inline constexpr const char* kIdA = "a0000000-0000-4000-8000-00000000000a";
inline constexpr const char* kIdB = "b0000000-0000-4000-8000-00000000000b";
inline constexpr const char* kIdC = "c0000000-0000-4000-8000-00000000000c";
inline constexpr const char* kIdD = "d0000000-0000-4000-8000-00000000000d";

inline const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

inline app::SocketAddr loopback(std::uint16_t port) { return app::SocketAddr{kLoopback, port, 0}; }

// Deadlines short enough that a timeout shows within seconds, long enough
// that a loopback exchange on a busy machine never meets them.
inline app::transport::Timings short_timings() {
  app::transport::Timings t;
  t.connect = 1s;
  t.exchange = 1500ms;
  t.inbound_read = 1500ms;
  t.inbound_write = 1500ms;
  t.accept_pause = 20ms;
  return t;
}

// short_timings for a sender whose requests wait on the other device (its
// pictures held there, or waiting their turns): an answer may take up to
// `limit`, however slow the machine.
inline app::transport::Timings patient_timings(std::chrono::milliseconds limit) {
  app::transport::Timings t = short_timings();
  t.exchange = limit;
  return t;
}

// "ok" for a request that was answered, else its error.
inline asio::awaitable<std::string> request_outcome(asio::awaitable<TextResult<proto::Frame>> request) {
  auto answer = co_await std::move(request);
  co_return answer ? std::string("ok") : answer.error();
}

class TestRuntime {
 public:
  TestRuntime() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TestRuntime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

  // Runs `op` on the runtime and waits for its result (at most `limit`).
  template <class T>
  T run(asio::awaitable<T> op, std::chrono::milliseconds limit = 20s) {
    auto out = std::make_shared<std::optional<T>>();
    auto future = asio::co_spawn(io_, store(std::move(op), out), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("step did not finish in time");
    future.get();
    return std::move(**out);
  }
  void run(asio::awaitable<void> op, std::chrono::milliseconds limit = 20s) {
    auto future = asio::co_spawn(io_, std::move(op), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("step did not finish in time");
    future.get();
  }

 private:
  template <class T>
  static asio::awaitable<void> store(asio::awaitable<T> op, std::shared_ptr<std::optional<T>> out) {
    out->emplace(co_await std::move(op));
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

class RelayRouter;

// One device: its own data folder, state (with a fresh X25519 key pair),
// recording shell, transport host, application runtime (one worker) and
// handle; listen() starts its listener on 127.0.0.1.
class TestDevice {
 public:
  // `blocking_threads`: the application runtime's blocking pool (one unless
  // a test needs jobs held there side by side).
  TestDevice(TestRuntime& runtime, std::string id, std::string name,
             app::transport::Timings timings = short_timings(), Clock clock = system_clock(),
             unsigned blocking_threads = 1);
  // `stopped` started again: the same id, name and timings on its data
  // folder, whose files are as `stopped` left them, while everything held in
  // memory (settings, peers, recent ids, a fresh key pair) starts anew; give
  // it its groups. `stopped` keeps the folder and must outlive this device
  // without running on (stop() it first).
  TestDevice(TestRuntime& runtime, const TestDevice& stopped);
  ~TestDevice();

  // Starts the listener on 127.0.0.1, port 0 unless given.
  void listen(std::uint16_t port = 0, std::size_t max_connections = app::transport::kMaxInboundConnections);
  // Stops the listener (the device no longer answers directly).
  void stop();
  std::uint16_t port() const { return state->listen_port.load(); }
  app::SocketAddr addr() const { return loopback(port()); }

  // What every service of this device is given; `net` is `host`.
  app::AppHandle handle() { return app::AppHandle{*state, shell, *app_runtime, options, host}; }

  // Runs one of the device's steps on its runtime and waits for its value
  // here (for an asynchronous command body, say). An exception escaping it
  // fails the test.
  template <class T>
  T run(asio::awaitable<T> step) {
    std::optional<T> out;
    auto ran = app_runtime->block_on(run_into(std::move(step), &out));
    if (!ran || !out) throw std::runtime_error("the step ended without a value: " + (ran ? "" : ran.error().detail()));
    return std::move(*out);
  }

  // Registers the group layer's kinds and the clip kind inside envelopes in
  // the inbox, as the product does (before listen()).
  void install_groups();
  // Registers the kinds the product takes through the relay (group
  // envelopes, contact messages, device links, joins by code), with the
  // rooms the relay opens again after a login.
  void install_relay_kinds();
  // Reaches the relay through `router`; deliveries to this device go to its
  // inbox by the relay way, as the product's relay client hands them over,
  // with install_relay_kinds().
  void join_relay(RelayRouter& router);
  // Reaches a real relay (the test relay) through the product's relay
  // client: switches the relay on with this address and pin (and a secret,
  // when the device has none), makes the client's road this device's relay
  // road, registers install_relay_kinds() and starts the supervisor. Call
  // once, before the test's own traffic; set options.timings first.
  void use_relay(const std::string& address, const std::string& fingerprint);
  // Waits until the relay connection is live and has raised its
  // "state-changed": the connection answers a question to the relay only
  // after that, so one round trip settles it. Tests that count events
  // start from here. False when either step fails within 10 s.
  bool wait_relay_live();
  // Starts the clipboard thread over an in-memory clipboard (`board`), with
  // the product's host: local copies go to the history and, with sync on,
  // to the clipboard-sharing devices; received clips are written here.
  void start_clipboard();
  // What the clipboard holds now (through the clipboard thread).
  std::optional<app::clipboard::ClipContent> clipboard_now();
  // Returns once the clipboard thread has ended two more change checks (the
  // first may have begun before the call): whatever was on the board before
  // the call has been looked at by then. False when the checks stopped.
  bool clipboard_checked();

  TestRuntime& runtime;
  TempFolder folder;
  // Writes of "config.json" so far (each one the saver ran, failed or not).
  std::shared_ptr<std::atomic<std::size_t>> config_writes = std::make_shared<std::atomic<std::size_t>>(0);
  std::unique_ptr<app::AppState> state;
  RecordingShell shell;
  app::transport::TransportHost host;
  app::ServiceOptions options;
  std::unique_ptr<app::Runtime> app_runtime;
  std::unique_ptr<app::transport::PeerListener> listener;
  app::clipboard::MemoryClipboard board;

 private:
  TestDevice(TestRuntime& runtime, const std::filesystem::path* data_dir, std::string id, std::string name,
             app::transport::Timings timings, Clock clock, unsigned blocking_threads);

  void stop_clipboard();
  RelayRouter* router_ = nullptr;
  std::unique_ptr<app::clipboard::ClipboardHost> clip_host_;
  std::unique_ptr<app::clipboard::ClipboardWatcher> watcher_;

  template <class T>
  static asio::awaitable<Result<void>> run_into(asio::awaitable<T> step, std::optional<T>* out) {
    out->emplace(co_await std::move(step));
    co_return Result<void>();
  }
  std::thread clip_thread_;
};

// Clipboard content as text, for comparing: "text:<text>", "files:<path>|…",
// "picture:<w>x<h>:<hex of the decoded RGBA pixels>" (the encoding aside,
// two pictures compare by what they show), "picture:undecodable".
std::string clip_summary(const app::clipboard::ClipContent& content);
std::string clip_summary(const std::optional<app::clipboard::ClipContent>& content);

// A group of `devices` (each a member with its name, platform, listener
// address when listening, and public key) under a fresh random key, appended
// to every device's configuration. Returns it.
app::storage::Group make_shared_group(std::string id, std::string name, std::vector<TestDevice*> devices,
                                 bool clipboard = true);

// The member record of a device as its groups hold it.
app::storage::Member member_of(TestDevice& device);

// A peer that speaks raw bytes on 127.0.0.1: accepts connections and, by
// mode, never answers, reads one frame and closes, or reads one frame and
// answers with fixed bytes (a frame or garbage).
class RawPeer {
 public:
  enum class Mode { kSilent, kReadAndClose, kAnswer, kAnswerAtOnce };
  RawPeer(TestRuntime& runtime, Mode mode, std::string answer = {});
  ~RawPeer();
  std::uint16_t port() const { return port_; }
  app::SocketAddr addr() const { return loopback(port_); }
  int accepted() const { return accepted_.load(); }
  // The requests read so far.
  std::vector<proto::Frame> requests() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<int>& accepted_;
};

// A connected blocking socket to a device, for steps peer_request cannot
// take (sending raw bytes, staying silent, a second frame).
struct LoopbackClient {
  // From `from` (another loopback address) when given.
  LoopbackClient(TestRuntime&, std::uint16_t port, const char* from = nullptr) : socket(io) {
    if (from != nullptr) {
      socket.open(asio::ip::tcp::v4());
      socket.bind({asio::ip::make_address(from), 0});
    }
    socket.connect({kLoopback, port});
  }
  void send(const std::string& bytes) { asio::write(socket, asio::buffer(bytes)); }
  // send(), then the end of what this side sends, for a client the device
  // may refuse at accept: a connection it has reset already takes nothing
  // more, and that is no failure here.
  void send_and_end(const std::string& bytes) {
    std::error_code ignored;
    asio::write(socket, asio::buffer(bytes), ignored);
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  // Everything until the device closes, and how long that took.
  std::string read_to_end(std::chrono::steady_clock::duration* took = nullptr) {
    auto start = std::chrono::steady_clock::now();
    std::string out;
    std::error_code ec;
    char buf[4096];
    for (;;) {
      std::size_t n = socket.read_some(asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    if (took) *took = std::chrono::steady_clock::now() - start;
    return out;
  }
  asio::io_context io;
  asio::ip::tcp::socket socket;
};

// Bytes of one encoded frame.
std::string frame_bytes(const proto::Frame& frame);

// The frame of a text copied on the device `me`, as its clipboard sends it.
proto::Frame local_text_clip(const msg::DeviceInfo& me, std::string_view text);

// A listening port on 127.0.0.1 whose accept queue is full: a connect to it
// never completes (the kernel drops the SYN), like a silent host.
class Blackhole {
 public:
  Blackhole();
  ~Blackhole();
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 where nothing listens (connects are refused).
std::uint16_t closed_port();

// Bytes that have reached the kernel for sockets bound to `port` (the
// listener's queue of connections not yet accepted, and what the accepted
// ones have received) but that the program has not read yet; none when no
// socket is bound there (the listening one always is while it listens).
std::optional<std::size_t> unread_bytes_at_port(std::uint16_t port);

namespace detail {
template <class T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}
}  // namespace detail

// Runs one of a module's coroutines on the device's runtime and waits for
// its result (up to 30 s, then throws).
template <class T>
T run_on(TestDevice& d, asio::awaitable<T> op) {
  using namespace std::chrono_literals;
  auto f = asio::co_spawn(d.app_runtime->executor(), detail::boxed(std::move(op)), asio::use_future);
  if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("the coroutine did not end");
  return std::move(*f.get());
}

}  // namespace qf::test

namespace qf::proto {
// Frames in test failures: the message as JSON and the payload's size.
void PrintTo(const Frame& frame, std::ostream* out);
}  // namespace qf::proto
