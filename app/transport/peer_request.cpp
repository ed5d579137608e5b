// Outgoing direct requests and the frame steps of one connection.
#include "app/transport/transport.h"

#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/transport/sockets.h"
#include "core/async/await_on.h"
#include "core/async/deadline.h"

namespace qf::app::transport {
namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<proto::FrameResult<proto::Frame>> write_then_read(proto::ByteStream& stream,
                                                                 const RequestWriter& write,
                                                                 proto::ReadFrameOptions reply) {
  auto w = co_await write(stream);
  if (!w) co_return w.error();
  co_return co_await proto::read_frame(stream, reply);
}

// The connects of one race, all on the request's strand: each attempt writes
// its outcome, queues its index and wakes the request, which alone reads
// them and keeps the rest of the race's state. Shared with the attempts,
// whose frames may end after the request has read their last outcome.
struct Race {
  Race(const asio::any_io_executor& ex, std::size_t n)
      : wake(ex, asio::steady_timer::time_point::max()), sockets(n), signals(n), outcomes(n), running(n, false) {}

  struct Outcome {
    bool timed_out = false;
    std::error_code ec;
    std::exception_ptr thrown;  // the dial threw this (not an abandonment)
  };

  // Abandons every attempt still under way.
  void abandon_all(asio::cancellation_type type) {
    for (std::size_t i = 0; i < running.size(); ++i) {
      if (running[i]) signals[i].emit(type);
    }
  }

  asio::steady_timer wake;  // cancelled to wake the request
  std::vector<std::optional<tcp::socket>> sockets;
  std::vector<asio::cancellation_signal> signals;  // emitted on the strand only
  std::vector<std::optional<Outcome>> outcomes;    // none: the attempt was abandoned
  std::deque<std::size_t> finished;

  std::vector<std::size_t> queue;  // the addresses of this race, in order
  std::size_t next = 0;            // the next of `queue` to start
  std::vector<bool> running;
  std::size_t live = 0;
  bool cancelled = false;  // the caller gave up
};

asio::awaitable<void> connect_attempt(std::shared_ptr<Race> race, std::size_t i, SocketAddr addr, Dialer dial,
                                      std::chrono::milliseconds limit) {
  try {
    auto connected = co_await async::with_deadline(dial(*race->sockets[i], addr), limit);
    Race::Outcome outcome;
    if (connected) {
      outcome.ec = *connected;
    } else {
      outcome.timed_out = true;
    }
    race->outcomes[i] = outcome;
  } catch (const std::system_error&) {
    // Abandoned: the outcome stays empty.
  } catch (...) {
    // Whatever else it threw, the attempt still reports that it ended: the
    // request waits for every attempt, and rethrows this one's exception.
    Race::Outcome outcome;
    outcome.thrown = std::current_exception();
    race->outcomes[i] = outcome;
  }
  race->finished.push_back(i);
  race->wake.cancel();
}

// Starts the connect to the next address of the race.
void launch_next(const std::shared_ptr<Race>& race, const asio::any_io_executor& ex,
                 const std::vector<SocketAddr>& addrs, const Dialer& dial, std::chrono::milliseconds limit) {
  const std::size_t i = race->queue[race->next++];
  race->sockets[i].emplace(ex);
  race->running[i] = true;
  ++race->live;
  asio::co_spawn(ex, connect_attempt(race, i, addrs[i], dial, limit),
                 asio::bind_cancellation_slot(race->signals[i].slot(), [race](std::exception_ptr) {}));
}

enum class Tried : std::uint8_t { kNot, kFailed };

struct Winner {
  std::size_t index = 0;
  tcp::socket socket;
};

// Races the connects to the addresses not yet failed and answers the first
// connection made, or none when every one failed (their errors written to
// `errors`). Every attempt has ended when it returns; the caller's
// cancellation abandons them all and ends the race with none. A dial that
// throws (other than by being abandoned) ends the race as a step that
// throws ends its deadline's: the others are abandoned and, once they have
// ended, its exception reaches the caller.
asio::awaitable<std::optional<Winner>> connect_first(const std::vector<SocketAddr>& addrs, std::vector<Tried>& tried,
                                                     std::vector<std::string>& errors, const Timings& timings,
                                                     const Dialer& dial) {
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(ex, addrs.size());
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (tried[i] == Tried::kNot) race->queue.push_back(i);
  }
  std::optional<std::size_t> winner;
  std::exception_ptr thrown;

  // The caller's cancellation reaches this strand (await_on) and ends the
  // wait below, the only place where the race is suspended; the race then
  // abandons every attempt and still drains them all, so the waits neither
  // throw for it.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto note_cancel = [](Race& r, const asio::cancellation_state& s) {
    if (r.cancelled || s.cancelled() == asio::cancellation_type::none) return;
    r.cancelled = true;
    r.abandon_all(asio::cancellation_type::terminal);
  };
  note_cancel(*race, state);

  // Every address may have failed in an earlier race.
  if (!race->cancelled && !race->queue.empty()) launch_next(race, ex, addrs, dial, timings.connect);
  auto next_start = std::chrono::steady_clock::now() + timings.stagger;
  while (race->live > 0) {
    while (!race->finished.empty()) {
      const std::size_t i = race->finished.front();
      race->finished.pop_front();
      race->running[i] = false;
      --race->live;
      const auto& outcome = race->outcomes[i];
      const bool connected = outcome && !outcome->thrown && !outcome->timed_out && !outcome->ec;
      if (winner || race->cancelled || thrown || !outcome) {
        // Abandoned, or made after the race was decided: the address stays
        // untried for a later race.
        if (connected) race->sockets[i].reset();
        continue;
      }
      if (connected) {
        winner = i;
        race->abandon_all(asio::cancellation_type::terminal);
        continue;
      }
      if (outcome->thrown) {
        thrown = outcome->thrown;
        race->abandon_all(asio::cancellation_type::terminal);
        continue;
      }
      tried[i] = Tried::kFailed;
      errors[i] = outcome->timed_out ? address_error(addrs[i], kNoAnswer)
                                     : address_error(addrs[i], socket_error_text(outcome->ec));
      // A failed address hands its turn to the next one at once.
      if (race->next < race->queue.size()) {
        launch_next(race, ex, addrs, dial, timings.connect);
        next_start = std::chrono::steady_clock::now() + timings.stagger;
      }
    }
    if (race->live == 0) break;
    const bool more = !winner && !thrown && !race->cancelled && race->next < race->queue.size();
    race->wake.expires_at(more ? next_start : asio::steady_timer::time_point::max());
    // Ended early by an attempt that finished (cancel) or by the caller.
    auto [ec] = co_await race->wake.async_wait(kTuple);
    note_cancel(*race, state);
    if (!ec && more && !race->cancelled && race->finished.empty()) {
      launch_next(race, ex, addrs, dial, timings.connect);
      next_start = std::chrono::steady_clock::now() + timings.stagger;
    }
  }
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (thrown && !race->cancelled) std::rethrow_exception(thrown);
  if (!winner || race->cancelled) co_return std::nullopt;
  co_return Winner{*winner, std::move(*race->sockets[*winner])};
}

// Answered in an optional only because a coroutine spawned onto the strand
// must have a default-constructible result; it always holds one.
asio::awaitable<std::optional<TextResult<proto::Frame>>> request_on_strand(std::vector<SocketAddr> addrs,
                                                                          RequestWriter write, Timings timings,
                                                                          Dialer dial, proto::ReadFrameOptions reply,
                                                                          std::optional<SocketAddr>* answered_at) {
  std::vector<Tried> tried(addrs.size(), Tried::kNot);
  std::vector<std::string> errors(addrs.size());
  for (;;) {
    auto won = co_await connect_first(addrs, tried, errors, timings, dial);
    if (!won) break;
    // A caller that gave up just as the race was won.
    const auto cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) break;
    tcp::socket& socket = won->socket;
    const SocketAddr& addr = addrs[won->index];
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    proto::AsioByteStream<tcp::socket> stream(socket);
    auto exchanged = co_await async::with_deadline(write_then_read(stream, write, reply), timings.exchange);
    socket.close(ignored);
    if (exchanged && *exchanged) {
      if (answered_at != nullptr) *answered_at = addr;
      co_return TextResult<proto::Frame>(std::move(*exchanged).value());
    }
    tried[won->index] = Tried::kFailed;
    errors[won->index] = address_error(addr, exchanged ? exchanged->error().display() : std::string("timeout"));
  }
  // Every address failed, or the caller gave up (then the answer goes
  // nowhere). Reported as the last address's error, as one after the other.
  for (std::size_t i = addrs.size(); i-- > 0;) {
    if (tried[i] == Tried::kFailed) co_return TextResult<proto::Frame>(errors[i]);
  }
  co_return TextResult<proto::Frame>(std::string("timeout"));
}

}  // namespace

std::string address_error(const SocketAddr& addr, std::string_view what) {
  std::string text = format_socket_addr(addr);
  text += ": ";
  text += what;
  return text;
}

SocketAddr plain_addr(const asio::ip::address& ip, std::uint16_t port) {
  if (ip.is_v6()) {
    auto v6 = ip.to_v6();
    v6.scope_id(0);
    return SocketAddr{asio::ip::address(v6), port, 0};
  }
  return SocketAddr{ip, port, 0};
}

namespace {

// A dial that has failed already.
asio::awaitable<std::error_code> from_error(std::error_code ec) { co_return ec; }

}  // namespace

asio::awaitable<std::error_code> tcp_dial(tcp::socket& socket, SocketAddr addr) {
  auto [ec] = co_await socket.async_connect(tcp::endpoint(addr.ip, addr.port), kTuple);
  co_return ec;
}

asio::awaitable<TextResult<proto::Frame>> peer_request(std::vector<SocketAddr> addrs, RequestWriter write,
                                                      Timings timings, Dialer dial, proto::ReadFrameOptions reply,
                                                      std::optional<SocketAddr>* answered_at) {
  if (addrs.empty()) co_return std::string(kNoAddress);
  if (!dial) dial = tcp_dial;
  if (timings.source) {
    // Bound to the source address before the dial connects it (a socket
    // already open stays open); an address of the other family is left to
    // the system.
    dial = [inner = std::move(dial), source = *timings.source](tcp::socket& socket, SocketAddr addr) {
      std::error_code ec;
      if (source.is_v4() == addr.ip.is_v4()) {
        socket.open(source.is_v4() ? tcp::v4() : tcp::v6(), ec);
        if (!ec) socket.bind(tcp::endpoint(source, 0), ec);
      }
      return ec ? from_error(ec) : inner(socket, std::move(addr));
    };
  }
  // The attempts and the request share one strand: the race's state is
  // touched by no two threads at once.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto answer = co_await async::await_on(
      strand, request_on_strand(std::move(addrs), std::move(write), timings, std::move(dial), reply, answered_at));
  co_return std::move(*answer);
}

asio::awaitable<TextResult<proto::Frame>> peer_request(std::vector<SocketAddr> addrs, const proto::Frame& request,
                                                      Timings timings, Dialer dial) {
  RequestWriter write = [&request](proto::ByteStream& stream) { return proto::write_frame(stream, request); };
  co_return co_await peer_request(std::move(addrs), std::move(write), timings, std::move(dial));
}

asio::awaitable<TextResult<proto::Frame>> peer_request(std::vector<SocketAddr> addrs, const proto::Frame& request,
                                                      Timings timings, proto::ReadFrameOptions reply) {
  RequestWriter write = [&request](proto::ByteStream& stream) { return proto::write_frame(stream, request); };
  Dialer dial = tcp_dial;
  co_return co_await peer_request(std::move(addrs), std::move(write), timings, std::move(dial), reply);
}

asio::awaitable<TextResult<proto::Frame>> PeerConnection::read(std::chrono::milliseconds limit,
                                                               proto::ReadFrameOptions options) {
  auto r = co_await async::with_deadline(proto::read_frame(stream_, options), limit);
  if (!r) co_return std::string("timeout");
  if (!*r) co_return r->error().display();
  co_return std::move(*r).value();
}

asio::awaitable<TextResult<proto::FrameHead>> PeerConnection::read_head(std::chrono::steady_clock::duration limit,
                                                                        proto::ReadFrameOptions options) {
  auto r = co_await async::with_deadline(proto::read_frame_head(stream_, options), limit);
  if (!r) co_return std::string("timeout");
  if (!*r) co_return r->error().display();
  co_return std::move(*r).value();
}

asio::awaitable<TextResult<proto::Frame>> PeerConnection::read_payload(proto::FrameHead head,
                                                                       std::chrono::steady_clock::duration limit) {
  auto r = co_await async::with_deadline(proto::read_frame_payload(stream_, std::move(head)), limit);
  if (!r) co_return std::string("timeout");
  if (!*r) co_return r->error().display();
  co_return std::move(*r).value();
}

asio::awaitable<TextResult<void>> PeerConnection::write(const proto::Frame& frame, std::chrono::milliseconds limit) {
  ++frames_written_;
  auto r = co_await async::with_deadline(proto::write_frame(stream_, frame), limit);
  if (!r) co_return std::string("timeout");
  if (!*r) co_return r->error().display();
  co_return TextResult<void>();
}

asio::awaitable<TextResult<void>> PeerConnection::write_streamed(const RequestWriter& write,
                                                                 std::chrono::milliseconds limit) {
  ++frames_written_;
  auto r = co_await async::with_deadline(write(stream_), limit);
  if (!r) co_return std::string("timeout");
  if (!*r) co_return r->error().display();
  co_return TextResult<void>();
}

}  // namespace qf::app::transport
