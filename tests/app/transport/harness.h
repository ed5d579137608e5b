// Test harness of the transport tests: a runtime (io_context on two worker
// threads), devices with their own state, shell and listener on 127.0.0.1
// port 0, a scripted raw peer, and a port that never completes a TCP
// handshake. Everything stays on the loopback address.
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
#include <gtest/gtest.h>

#include "app/state/app_state.h"
#include "app/transport/transport.h"
#include "support/recording_shell.h"

namespace qf::test {

using namespace std::chrono_literals;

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

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One device: its own data folder, state, recording shell and transport
// host; listen() starts its listener on 127.0.0.1.
class TestDevice {
 public:
  TestDevice(TestRuntime& runtime, std::string id, std::string name,
             app::transport::Timings timings = short_timings(), Clock clock = system_clock());
  ~TestDevice();

  // Starts the listener on 127.0.0.1, port 0 unless given.
  void listen(std::uint16_t port = 0, std::size_t max_connections = app::transport::kMaxInboundConnections);
  void stop();
  std::uint16_t port() const { return state->listen_port.load(); }
  app::SocketAddr addr() const { return loopback(port()); }

  TestRuntime& runtime;
  TempFolder folder;
  std::unique_ptr<app::AppState> state;
  RecordingShell shell;
  app::transport::TransportHost host;
  std::unique_ptr<app::transport::PeerListener> listener;
};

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

// Bytes of one encoded frame.
std::string frame_bytes(const proto::Frame& frame);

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

// Captures the transport log records while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;  // "level message"
  bool contains(std::string_view level, std::string_view text) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qf::test
