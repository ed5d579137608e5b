// What the listener does with one connection, and the transport's own
// inbound kinds.
#include <algorithm>
#include <chrono>

#include "app/transport/inbox.h"
#include "app/transport/transport.h"
#include "core/async/deadline.h"

namespace qf::app::transport {
namespace {

proto::Frame our_hello(const AppState& state) {
  return proto::Frame{msg::Hello{state.me, state.listen_port.load()}, {}};
}

// A clear hello: the sender is recorded as reachable at the connection's IP
// and the port it announced, under a source of its own ("hello": known from
// this alone). A hello proves nothing, whatever id it names: anyone can make
// up devices by the thousand, or speak under a member's public id. So the
// peer table is discovery only (under a member's id the address is a
// candidate behind the ones listed, and the member's saved addresses are
// never touched here), and the window hears of it paced, and only when
// what it shows of the device changed.
void record_hello(TransportHost& host, const msg::Hello& hello, const SocketAddr& remote) {
  if (hello.device.id == host.state.me.id) return;
  Peer peer;
  peer.id = hello.device.id;
  peer.name = hello.device.name;
  peer.platform = hello.device.platform;
  peer.addrs = {plain_addr(remote.ip, hello.port)};
  peer.source = "hello";
  peer.last_seen = host.state.clock();
  const Sighting seen = upsert_discovered_peer(host.state, std::move(peer));
  if (seen.shown_changed) host.state.stranger_changes.request(host.shell);
}

asio::awaitable<Answer> take_hello(TransportHost& host, Delivery d) {
  // The direct way always carries the remote address.
  if (d.origin.remote) record_hello(host, std::get<msg::Hello>(d.message), *d.origin.remote);
  co_return our_hello(host.state);
}

// The place of one IP among those whose probe is being served, held while
// its connect-back runs; empty when that IP's probe is already under way.
class ProbeTurn {
 public:
  ProbeTurn(TransportHost::Probing& probing, asio::ip::address ip) : probing_(probing), ip_(std::move(ip)) {
    std::lock_guard lock(probing_.mu);
    held_ = probing_.from.insert(ip_).second;
  }
  ProbeTurn(const ProbeTurn&) = delete;
  ProbeTurn& operator=(const ProbeTurn&) = delete;
  ~ProbeTurn() {
    if (!held_) return;
    std::lock_guard lock(probing_.mu);
    probing_.from.erase(ip_);
  }
  explicit operator bool() const { return held_; }

 private:
  TransportHost::Probing& probing_;
  const asio::ip::address ip_;
  bool held_ = false;
};

// A probe makes this device dial out on a stranger's word: one at a time per
// IP, and each within timings.probe, so that probes cannot multiply into
// connections held open, here and towards whatever the port names. What
// answers there is a stranger too: any answer without a payload shows that
// the port is reachable (a hello, or an ack refusing ours), and a payload
// announced there is refused at its head, so a connect-back holds at most
// one head's JSON section, whatever the other side streams.
asio::awaitable<Answer> take_probe(TransportHost& host, Delivery d) {
  if (!d.origin.remote) co_return ack_refusal(kUnexpectedMessage);
  const ProbeTurn turn(host.probing, d.origin.remote->ip);
  if (!turn) co_return ack_refusal(kProbeUnderWay);
  proto::Frame hello = our_hello(host.state);
  const SocketAddr back_addr{d.origin.remote->ip, std::get<msg::Probe>(d.message).port, 0};
  // Built before the await: a braced list inside a coroutine trips g++ 12.
  std::vector<SocketAddr> back;
  back.push_back(back_addr);
  auto answer = co_await async::with_deadline(peer_request(std::move(back), hello, host.timings, kPayloadFreeReply),
                                              host.timings.probe);
  if (!answer) co_return ack_refusal(std::string(kCannotConnectBack) + address_error(back_addr, "timeout"));
  if (*answer) co_return ack_accepted();
  co_return ack_refusal(std::string(kCannotConnectBack) + answer->error());
}

// An ack is an answer to nothing; answering it would start a ping-pong.
asio::awaitable<Answer> take_ack(Delivery) { co_return std::nullopt; }

}  // namespace

TransportHost::TransportHost(AppState& s, Shell& sh, Timings t, RelayRoad* r)
    : state(s), shell(sh), timings(t), relay(r) {
  route_marks(state);
  inbox.add<msg::Hello>(Way::kDirect, [this](Delivery d) { return take_hello(*this, std::move(d)); });
  inbox.add<msg::Probe>(Way::kDirect, [this](Delivery d) { return take_probe(*this, std::move(d)); });
  inbox.add<msg::Ack>(Way::kDirect, take_ack);
}

asio::awaitable<TextResult<void>> serve_peer_connection(PeerConnection& conn, TransportHost& host) {
  // One deadline for reading the whole request, whoever reads its payload.
  const auto read_by = std::chrono::steady_clock::now() + host.timings.inbound_read;
  auto head = co_await conn.read_head(host.timings.inbound_read);
  if (!head) co_return head.error();
  const Inbox& inbox = host.inbox;
  // A request the direct way would refuse anyway is refused now, with its
  // payload left unread: a stranger's announced payload never reaches
  // memory. Closing with it unread resets the connection once the answer is
  // out; a sender that has written its whole request finds the answer
  // before the reset.
  if (std::optional<std::string> refusal = inbox.refusal_at_head(head->message, head->payload_bytes)) {
    const proto::Frame refused = ack_refusal(*refusal);
    co_return co_await conn.write(refused, host.timings.inbound_write);
  }
  // Named, not a temporary inside co_await: g++ 12 may destroy such a
  // temporary twice.
  Origin origin = from_connection(conn);
  Answer answer = std::optional<proto::Frame>();
  if (StreamedHandler streamed = inbox.streamed(head->message.index(), head->payload_bytes)) {
    IncomingPayload payload = conn.incoming(head->payload_bytes, read_by);
    StreamedDelivery delivery{std::move(head->message), payload, std::move(origin)};
    answer = co_await streamed(std::move(delivery));
  } else {
    auto request = co_await conn.read_payload(
        std::move(*head), std::max(read_by - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
    if (!request) co_return request.error();
    answer = co_await inbox.receive(std::move(*request), std::move(origin));
  }
  if (!answer) co_return answer.error();
  if (!*answer) co_return TextResult<void>();
  co_return co_await conn.write(**answer, host.timings.inbound_write);
}

}  // namespace qf::app::transport
