// The peer listener: binds the port, accepts connections and runs one task
// per connection on a strand of its own. At the cap, a newcomer may take the
// place of a connection that has proved nothing (make_room), a plain one
// before one on a head; one whose peer proved itself keeps its place until
// its request ends.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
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
struct PeerListener::Core final : HeadShares {
  Core(asio::any_io_executor ex, TransportHost& h, std::size_t max)
      : executor(ex), host(h), acceptor(ex), strand(asio::make_strand(ex)), max_connections(max) {}

  struct Slot {
    Slot(asio::any_io_executor ex, asio::ip::address from) : executor(std::move(ex)), ip(std::move(from)) {}
    asio::any_io_executor executor;  // the connection's strand
    asio::cancellation_signal cancel;  // emitted on `executor` only
    const asio::ip::address ip;        // the peer's
    // Proved by its PeerConnection, or closed for room (then no longer
    // counted, ending): the one state both the connection and make_room
    // change, each in one atomic step, and the latter only under `mu`.
    ConnectionStanding standing;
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
  // Every running connection task, oldest first; `counted` of them hold a
  // place (those closed to make room are still ending).
  std::list<std::shared_ptr<Slot>> connections;
  std::size_t counted = 0;
  // When a connection of each address was last closed to make room, by the
  // state's clock: one warn record a minute per address.
  std::map<asio::ip::address, UnixMillis> room_logged;
  // When each address last sent a head whose tag failed, by the state's
  // clock: it stands on no head for Timings::head_standing_lost after.
  std::map<asio::ip::address, UnixMillis> spoiled;

  bool stand_on_head(ConnectionStanding& standing, const asio::ip::address& ip) override {
    std::lock_guard lock(mu);
    forget_old_spoils();
    if (spoiled.contains(ip)) return false;
    const auto on_heads = std::count_if(connections.begin(), connections.end(), [&](const auto& c) {
      return c->ip == ip && c->standing.on_head() && &c->standing != &standing;
    });
    if (static_cast<std::size_t>(on_heads) >= kMaxHeadsPerAddress) return false;
    return standing.stand_on_head();
  }

  void spoil_heads(const asio::ip::address& ip) override {
    std::lock_guard lock(mu);
    forget_old_spoils();
    if (spoiled.size() >= kMaxSpoiledAddresses && !spoiled.contains(ip)) {
      spoiled.erase(std::min_element(spoiled.begin(), spoiled.end(),
                                     [](const auto& x, const auto& y) { return x.second < y.second; }));
    }
    spoiled.insert_or_assign(ip, host.state.clock());
    for (const auto& c : connections) {
      if (c->ip == ip) c->standing.step_off_head();
    }
  }

  // REQUIRES: `mu` held.
  void forget_old_spoils() {
    const UnixMillis now = host.state.clock();
    const auto life = static_cast<UnixMillis>(host.timings.head_standing_lost.count());
    std::erase_if(spoiled, [&](const auto& e) { return now - e.second >= life || e.second > now; });
  }

  // Takes a place for a new connection; false when full or stopping.
  bool admit(const std::shared_ptr<Slot>& slot, const SocketAddr& remote) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    if (counted >= max_connections && !make_room(slot->ip)) {
      if (!refusal_logged) {
        refusal_logged = true;
        logger().warn("{} connections open, refusing {} and any more", counted, format_socket_addr(remote));
      }
      return false;
    }
    connections.push_back(slot);
    ++counted;
    return true;
  }

  // At the cap, one address must not keep every other out: a newcomer from
  // an address holding fewer unproved connections than the address holding
  // the most takes the place of that address's newest unproved connection,
  // a plain one first, then one on a head. Until its peer has proved itself
  // a request may be cut whatever it waits for (its head, a probe's
  // connect-back, the rest of an envelope, even one whose inner head
  // opened, which a copy can forge): waiting is all a stranger needs to
  // hold a place. Proved connections are never cut, and are not counted
  // here, so a member busy with many requests does not make its own address
  // the one to give way. Many devices behind one address (a test's devices
  // on 127.0.0.1) still share the whole cap among themselves. REQUIRES:
  // `mu` held.
  bool make_room(const asio::ip::address& newcomer) {
    std::map<asio::ip::address, std::size_t> held;
    for (const auto& c : connections) {
      if (c->standing.unproved()) ++held[c->ip];
    }
    std::size_t most = 0;
    for (const auto& [ip, n] : held) most = std::max(most, n);
    const auto mine = held.find(newcomer);
    if ((mine != held.end() ? mine->second : 0) >= most) return false;
    for (const bool heads : {false, true}) {
      for (auto it = connections.rbegin(); it != connections.rend(); ++it) {
        const std::shared_ptr<Slot>& c = *it;
        if (held[c->ip] != most || c->standing.on_head() != heads) continue;
        // Fails for one proved (or closed) since it was counted: its request
        // goes on, and the next one is tried.
        if (!c->standing.close_for_room()) continue;
        --counted;
        log_room_made(c->ip, most);
        asio::post(c->executor, [c] { c->cancel.emit(asio::cancellation_type::terminal); });
        return true;
      }
    }
    return false;
  }

  void log_room_made(const asio::ip::address& ip, std::size_t held) {
    const UnixMillis now = host.state.clock();
    constexpr UnixMillis kMinute = 60'000;
    std::erase_if(room_logged, [&](const auto& e) { return now - e.second >= kMinute || e.second > now; });
    if (!room_logged.emplace(ip, now).second) return;
    logger().warn(
        "{} holds {} of {} connections without proof: closing its newest one to let another address in",
        ip.to_string(), held, max_connections);
  }

  void release(const std::shared_ptr<Slot>& slot) {
    std::lock_guard lock(mu);
    connections.remove(slot);
    if (!slot->standing.closed_for_room()) --counted;
    if (counted < max_connections) refusal_logged = false;
    ended.notify_all();
  }

  bool closed_for_room(const Slot& slot) const { return slot.standing.closed_for_room(); }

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

asio::awaitable<void> connection_task(std::shared_ptr<Core> core, std::shared_ptr<Core::Slot> slot, tcp::socket socket,
                                      SocketAddr remote) {
  std::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  proto::AsioByteStream<tcp::socket> stream(socket);
  PeerConnection conn(stream, remote, &slot->standing, core.get());
  auto served = co_await serve_peer_connection(conn, core->host);
  // One closed to make room was logged once for its address already.
  if (!served && !core->closed_for_room(*slot)) {
    logger().warn("connection from {}: {}", format_socket_addr(remote), served.error());
  }
  socket.close(ignored);
}

void spawn_connection(const std::shared_ptr<Core>& core, tcp::socket socket, const SocketAddr& remote) {
  auto slot = std::make_shared<Core::Slot>(socket.get_executor(), remote.ip);
  if (!core->admit(slot, remote)) {
    std::error_code ignored;
    socket.close(ignored);
    return;
  }
  auto executor = slot->executor;
  asio::co_spawn(executor, connection_task(core, slot, std::move(socket), remote),
                 asio::bind_cancellation_slot(slot->cancel.slot(), [core, slot](std::exception_ptr failure) {
                   // Cancellation at shutdown, or of one closed to make room,
                   // ends a task with an exception; anything else is a bug
                   // worth a record.
                   if (failure && !core->is_stopping() && !core->closed_for_room(*slot)) {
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

std::size_t PeerListener::connections_on_a_head() const {
  std::lock_guard lock(core_->mu);
  return static_cast<std::size_t>(std::count_if(core_->connections.begin(), core_->connections.end(),
                                                [](const auto& c) { return c->standing.on_head(); }));
}

std::size_t PeerListener::proved_connections() const {
  std::lock_guard lock(core_->mu);
  return static_cast<std::size_t>(std::count_if(core_->connections.begin(), core_->connections.end(),
                                                [](const auto& c) { return c->standing.proved(); }));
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
