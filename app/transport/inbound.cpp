// What the listener answers on one connection.
#include "app/transport/transport.h"

namespace qf::app::transport {
namespace {

// Answers one accepted connection: serve_peer_connection reads a single request, picks a branch by
// the kind of its message and writes a single reply frame. Sealed, pairing and nearby kinds go to
// the callbacks in host.handlers, with a fixed refusal for each when its callback is empty. Two
// paths skip the final write: an incoming ack gets no answer, and a pair_start with a callback
// hands over the connection itself.
proto::Frame ack_frame(bool ok, std::optional<std::string> error = std::nullopt) {
  return proto::Frame{msg::Ack{ok, std::move(error)}, {}};
}

proto::Frame our_hello(const AppState& state) {
  return proto::Frame{msg::Hello{state.me, state.listen_port.load()}, {}};
}

// A clear hello: the sender is recorded as reachable at the connection's IP
// and the port it announced. The peer table is discovery only; group member
// addresses are never touched here.
void record_hello(TransportHost& host, const msg::Hello& hello, const SocketAddr& remote) {
  // A device that reaches itself must not appear in its own peer table.
  if (hello.device.id == host.state.me.id) return;
  Peer peer;
  peer.id = hello.device.id;
  peer.name = hello.device.name;
  peer.platform = hello.device.platform;
  // Pairs the IP seen on the connection with the announced port, since an outgoing connection
  // normally has a temporary source port: a hello from port 51000 announcing 4000 is recorded with
  // 4000.
  peer.addrs = {plain_addr(remote.ip, hello.port)};
  peer.source = "manual";
  peer.last_seen = host.state.clock();
  upsert_peer(host.state, std::move(peer));
  emit_state_changed(host.shell);
}

asio::awaitable<proto::Frame> connect_back(TransportHost& host, const SocketAddr& remote, std::uint16_t port) {
  proto::Frame hello = our_hello(host.state);
  // Built before the await: a braced list inside a coroutine trips g++ 12.
  std::vector<SocketAddr> back;
  back.push_back(SocketAddr{remote.ip, port, 0});
  auto answer = co_await peer_request(std::move(back), hello, host.timings);
  if (answer) co_return ack_frame(true);
  // A failed connection back is the finding the probe asked for, so it travels as a refusal with
  // the reason, not as an error of this connection.
  co_return ack_frame(false, std::string(kCannotConnectBack) + answer.error());
}

}  // namespace

asio::awaitable<TextResult<void>> serve_peer_connection(PeerConnection& conn, TransportHost& host) {
  auto request = co_await conn.read(host.timings.inbound_read);
  // Without a request there is nothing to answer, so the read error goes straight to the caller.
  if (!request) co_return request.error();
  msg::Message& message = request->message;
  InboundHandlers& handlers = host.handlers;

  proto::Frame reply;
  if (auto* hello = std::get_if<msg::Hello>(&message)) {
    record_hello(host, *hello, conn.remote());
    reply = our_hello(host.state);
  } else if (std::holds_alternative<msg::Clip>(message) || std::holds_alternative<msg::Agent>(message)) {
    reply = ack_frame(false, std::string(kNotInSharedGroup));
  } else if (std::holds_alternative<msg::Ack>(message)) {
    // An ack is itself an answer, so the exchange ends here as a success with nothing written.
    co_return TextResult<void>();
  } else if (auto* sealed = std::get_if<msg::Sealed>(&message)) {
    if (handlers.sealed) {
      reply = co_await handlers.sealed(host, std::move(*sealed), std::move(request->payload), conn.remote());
    } else {
      reply = ack_frame(false, std::string(kNotGroupMember));
    }
  } else if (auto* probe = std::get_if<msg::Probe>(&message)) {
    reply = co_await connect_back(host, conn.remote(), probe->port);
  } else if (auto* start = std::get_if<msg::PairStart>(&message)) {
    // The callback talks on the connection itself and its result becomes the result of the whole
    // call; falling through to the write below would add a stray frame after its exchange.
    if (handlers.pair_start) co_return co_await handlers.pair_start(host, conn, std::move(*start));
    reply = ack_frame(false, std::string(kNoOpenInvite));
  } else if (auto* ask = std::get_if<msg::NearbyAsk>(&message)) {
    if (handlers.nearby_ask) {
      msg::Ack ack = co_await handlers.nearby_ask(host, std::move(*ask), conn.remote());
      reply = proto::Frame{std::move(ack), {}};
    } else {
      reply = ack_frame(false, std::string(kUnexpectedMessage));
    }
  } else if (auto* answer = std::get_if<msg::NearbyAnswer>(&message)) {
    if (handlers.nearby_answer) {
      reply = co_await handlers.nearby_answer(host, std::move(*answer), conn.remote());
    } else {
      reply = ack_frame(false, std::string(kNoNearbyRequest));
    }
  } else {
    reply = ack_frame(false, std::string(kUnexpectedMessage));
  }
  co_return co_await conn.write(reply, host.timings.inbound_write);
}

}  // namespace qf::app::transport
