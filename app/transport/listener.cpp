// The peer listener: binds the port, accepts connections and runs one task
// per connection on a strand of its own.
#include <condition_variable>
#include <list>
#include <mutex>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "app/transport/transport.h"
#include "core/log/log.h"
#include "app/transport/sockets.h"

namespace qf::app::transport {

using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

spdlog::logger& logger() { return log::get("transport"); }

}  // namespace

// Shared by the accept loop, every connection task and the owner.
struct PeerListener::Core {
  Core(asio::any_io_executor ex, TransportHost& h, std::size_t max)
      : executor(ex), host(h), acceptor(ex), strand(asio::make_strand(ex)), max_connections(max) {}

  struct Slot {
    explicit Slot(asio::any_io_executor ex) : executor(std::move(ex)) {}
    asio::any_io_executor executor;  // the connection's strand
    asio::cancellation_signal cancel;  // emitted on `executor` only
  };

  asio::any_io_executor executor;
  TransportHost& host;
  tcp::acceptor acceptor;  // used on `strand` only
  asio::any_io_executor strand;
  const std::size_t max_connections;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  std::condition_variable ended;
  bool stopping = false;
  bool accepting = false;
  bool refusal_logged = false;
  std::list<std::shared_ptr<Slot>> connections;

  // Takes a place for a new connection; false when full or stopping.
  bool admit(const std::shared_ptr<Slot>& slot, const SocketAddr& remote) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    if (connections.size() >= max_connections) {
      if (!refusal_logged) {
        refusal_logged = true;
        logger().warn("{} connections open, refusing {} and any more", connections.size(), format_socket_addr(remote));
      }
      return false;
    }
    connections.push_back(slot);
    return true;
  }

  void release(const std::shared_ptr<Slot>& slot) {
    std::lock_guard lock(mu);
    connections.remove(slot);
    if (connections.size() < max_connections) refusal_logged = false;
    ended.notify_all();
  }

  void accept_ended() {
    std::lock_guard lock(mu);
    accepting = false;
    ended.notify_all();
  }

  bool is_stopping() const {
    std::lock_guard lock(mu);
    return stopping;
  }
};

namespace {

using Core = PeerListener::Core;

asio::awaitable<void> connection_task(std::shared_ptr<Core> core, tcp::socket socket, SocketAddr remote) {
  std::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  proto::AsioByteStream<tcp::socket> stream(socket);
  PeerConnection conn(stream, remote);
  auto served = co_await serve_peer_connection(conn, core->host);
  if (!served) logger().warn("connection from {}: {}", format_socket_addr(remote), served.error());
  socket.close(ignored);
}

void spawn_connection(const std::shared_ptr<Core>& core, tcp::socket socket, const SocketAddr& remote) {
  auto slot = std::make_shared<Core::Slot>(socket.get_executor());
  if (!core->admit(slot, remote)) {
    std::error_code ignored;
    socket.close(ignored);
    return;
  }
  auto executor = slot->executor;
  asio::co_spawn(executor, connection_task(core, std::move(socket), remote),
                 asio::bind_cancellation_slot(slot->cancel.slot(), [core, slot](std::exception_ptr failure) {
                   // Cancellation at shutdown ends a task with an exception;
                   // anything else is a bug worth a record.
                   if (failure && !core->is_stopping()) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       logger().error("connection task failed: {}", e.what());
                     } catch (...) {
                       logger().error("connection task failed");
                     }
                   }
                   core->release(slot);
                 }));
}

asio::awaitable<void> accept_loop(std::shared_ptr<Core> core) {
  for (;;) {
    asio::any_io_executor connection_strand = asio::make_strand(core->executor);
    auto [ec, socket] = co_await core->acceptor.async_accept(connection_strand, kTuple);
    if (core->is_stopping()) break;
    if (ec) {
      logger().warn("accept: {}", socket_error_text(ec));
      asio::steady_timer pause(co_await asio::this_coro::executor, core->host.timings.accept_pause);
      co_await pause.async_wait(kTuple);
      continue;
    }
    std::error_code remote_ec;
    tcp::endpoint remote = socket.remote_endpoint(remote_ec);
    if (remote_ec) continue;  // the peer is already gone
    spawn_connection(core, std::move(socket), SocketAddr{remote.address(), remote.port(), 0});
  }
}

}  // namespace

TextResult<std::unique_ptr<PeerListener>> start_peer_listener(asio::any_io_executor ex, TransportHost& host,
                                                              ListenerOptions options) {
  auto core = std::make_shared<Core>(ex, host, options.max_connections);
  std::error_code ec = bind_acceptor(core->acceptor, tcp::endpoint(options.bind_address, options.port));
  if (ec) {
    logger().warn("port {} busy ({}), using a random one", options.port, socket_error_text(ec));
    ec = bind_acceptor(core->acceptor, tcp::endpoint(options.bind_address, 0));
    if (ec) return socket_error_text(ec);
  }
  tcp::endpoint local = core->acceptor.local_endpoint(ec);
  if (ec) {
    std::error_code ignored;
    core->acceptor.close(ignored);
    return socket_error_text(ec);
  }
  core->port = local.port();
  // Written once: everything that announces this device reads it.
  std::uint16_t unset = 0;
  host.state.listen_port.compare_exchange_strong(unset, core->port);
  logger().info("listening on port {}", core->port);

  core->accepting = true;
  asio::co_spawn(core->strand, accept_loop(core), [core](std::exception_ptr) { core->accept_ended(); });
  return std::unique_ptr<PeerListener>(new PeerListener(core));
}

PeerListener::~PeerListener() { stop_and_wait(std::chrono::seconds(5)); }

std::uint16_t PeerListener::port() const { return core_->port; }

std::size_t PeerListener::active_connections() const {
  std::lock_guard lock(core_->mu);
  return core_->connections.size();
}

bool PeerListener::stop_and_wait(std::chrono::milliseconds limit) {
  std::list<std::shared_ptr<Core::Slot>> running;
  {
    std::lock_guard lock(core_->mu);
    if (!core_->stopping) {
      core_->stopping = true;
      running = core_->connections;
    }
  }
  asio::post(core_->strand, [core = core_] {
    std::error_code ignored;
    core->acceptor.close(ignored);
  });
  for (auto& slot : running) {
    asio::post(slot->executor, [slot] { slot->cancel.emit(asio::cancellation_type::terminal); });
  }
  std::unique_lock lock(core_->mu);
  return core_->ended.wait_for(lock, limit, [&] { return !core_->accepting && core_->connections.empty(); });
}

}  // namespace qf::app::transport
