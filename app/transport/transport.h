// The local-network transport: direct requests to other devices, the peer
// listener, the device's table of inbound kinds (inbox.h), manual peers, this
// machine's addresses and the reachability check.
//
// Every direct exchange is one TCP connection carrying one request frame and
// one reply frame: the requester connects, writes, reads and closes
// (peer_request); the listening side reads, hands the request to the inbox
// and writes its answer, then closes (serve_peer_connection). The join by
// code is the one exchange that uses more frames on one connection; the
// invitations module runs it from its handler.
//
// Runtime: everything here runs as Asio coroutines on an executor the caller
// gives (the runtime's io_context). Each accepted connection runs on a strand
// of its own; an outgoing request runs on its caller's executor. Every
// network step has a deadline (Timings); tests shorten them.
//
// Seams for other modules: the inbox (inbox.h). Every module registers the
// kinds it takes there; TransportHost registers the transport's own (hello,
// probe, ack on the direct way).
//
// What a stranger can make this device hold, before it has proved anything
// (a group's key, a relay login), and where each bound lives:
// - connections: at most kMaxInboundConnections (64) at once, more closed at
//   accept. A connection is a stranger's until what it sent is
//   authenticated: a group's envelope that opened whole under the group's
//   key, its tag included (app/groups), which marks it proved
//   (PeerConnection::prove) as its message is handed on. It proves so only
//   the first time: the peer port is plain TCP and the relay's operator
//   sees what it carries, so anyone can copy a member's envelope, and a
//   copy whose nonce is under way, was taken before or was spent (the
//   nonces of the last groups::kMaxEnvelopeNonces, 16,384, envelopes taken
//   by either road are kept, under 2 MiB, and in the data folder across
//   restarts: app/groups/envelope.h) is refused at its opening and proves
//   nothing. A large envelope opened while it arrives whose inner head has
//   opened proves nothing either (a copy altered where its plain text is
//   known opens to any head its copier wants, and only the tag at the end
//   tells): it spends its nonce, so each captured envelope serves once, and
//   its connection stands on a head (ConnectionStanding), at most
//   kMaxHeadsPerAddress (4) per address, more staying plain; an address
//   that sent a head whose tag then failed stands on none for
//   Timings::head_standing_lost (5 min; kMaxSpoiledAddresses such
//   addresses kept). No one address holds the places of strangers: at the
//   cap a newcomer from an address holding fewer unproved connections than
//   the address holding the most takes the place of that address's newest
//   unproved one (a plain one first, then one on a head), whether it is
//   silent, waits on a probe's connect-back or on an envelope that never
//   ends (listener.cpp). A proved connection is never closed for room, and
//   one address's proved connections (a busy member's) do not count against
//   it there. Each connection has Timings::inbound_read to deliver its
//   request and inbound_write to take the answer (serve_peer_connection); a
//   probe's connect-back has Timings::probe for its whole exchange, and one
//   address is served one probe at a time (listener_kinds.cpp). What
//   answers a connect-back is read as a stranger's answer: a payload it
//   announces is refused at its head (kPayloadFreeReply), so a connect-back
//   holds at most one JSON section of 1 MiB, and a probe's connection with
//   it less than an envelope's would;
// - envelopes name no recipient (their seal binds the group and the sender,
//   not who gets them), so a copy of A's envelope to C opens at B, which
//   never saw it, whoever sends it and from wherever. What bounds such a
//   copy: it opens once, at most (the memory above), and hands on only what
//   A sealed, a message B takes once by its id or that changes nothing a
//   second time; a copy of A's greeting saves the copier's address as A's,
//   but behind the address where A answered B lately (app/groups'
//   upsert_group_member), so B's sealed messages go where A is while A can
//   be reached there, and to the copier only once that address fails: the
//   copier then gets sealed bytes it cannot open, and its acks count as
//   answers to B's requests, never as A being online (only A's own sealed
//   messages show that) nor as A holding a chat item. Such a copy also
//   counts as A proved at an address (below), so a copier can keep B from
//   greeting A where a hello or an announcement names it: no more than
//   dropping A's traffic would do;
// - per connection, the request's head: a JSON section of at most 1 MiB
//   (kMaxJsonBytes, core/protocol/frame.h), the memory growing only as
//   bytes arrive (read_frame_head: frame_stream.h);
// - per connection, its payload: none, unless the direct way takes it.
//   Refused at the head, unread (the refusal written, the connection
//   closed): a payload on a kind that never carries one
//   (proto::ReadFrameOptions' refuse_unexpected_payload, which
//   PeerConnection's reads set), every kind the direct way does not take (a
//   clip in the clear included), and a sealed envelope naming a group this
//   device is not in, at any size (Inbox::refusal_at_head, asked by
//   serve_peer_connection; the group check is the one app/groups/kinds.cpp
//   registers). What is left is a sealed envelope naming one of this
//   device's groups (a pair's direct group included, whose id follows from
//   the two device ids): below groups::kLargeSealBytes (4 MiB,
//   app/groups/groups.h) it is read whole, so under 4 MiB; from there it is
//   opened a piece of 256 KiB at a time as it arrives
//   (app/groups/streamed_envelope.cpp), and without the group's key its
//   opened bytes are no frame, so each piece is dropped. At most 64 times
//   (1 MiB + 4 MiB) in all, and about 64 MiB without a group's id;
// - the peer table (app/state/peers.h): of devices in none of this
//   device's groups, at most kMaxStrangerPeers (256) entries made by mDNS
//   announcements and as many made by a hello here (listener_kinds.cpp;
//   source "hello"), each budget dropping its least recently seen first,
//   so a flood of one kind leaves the other's entries be. Each entry holds
//   an id of at most kMaxPeerIdBytes (64; a longer one is not recorded), a
//   name cut to kMaxPeerNameChars (64) characters and a platform to
//   kMaxPeerPlatformChars (16), and at most kMaxPeerAddrs (6) addresses:
//   about 1 KiB, so both budgets full hold well under 1 MiB, and so does
//   the window's snapshot of them. Members' entries are never dropped, nor
//   a device that answered at an address the user added (add_peer, or
//   manual_peers probed at start) or one pinned by a nearby request under
//   way (PeerPins): an mDNS withdrawal, which anyone can send, takes away
//   only such a device's sighting (app/discovery). A hello in the clear is a stranger's whatever id it
//   names. The window hears of strangers' changes, and of every hello's, at
//   most once per Timings::stranger_change_period (300 ms;
//   AppState::stranger_changes), and of none when a hello or an
//   announcement changed nothing it shows. An address a hello or an
//   announcement gives under a member's id is a candidate: it goes behind
//   the addresses listed for the member, never moving them. A member's
//   sealed messages go there only while the member has proved itself
//   nowhere (its first contact); once it has, they go where it did, then
//   through the relay (app/groups' SendTarget), save one kind: a member
//   not proved at an address since this device's addresses last changed
//   (app/discovery tells, between its runs) or since this device started
//   is to be found again, and when the addresses where it proved itself do
//   not answer, its presence greeting alone also goes to each candidate,
//   once per presence round (app/groups' presence_probe_task). Two devices
//   that both moved (another network, new leases, a new port after a
//   restart) hold only dead addresses of each other, and meet again so. A
//   stranger whose hello named such an address gets that greeting, which
//   it cannot open, and what it answers is read as a stranger's answer (no
//   payload) and counts for nothing: not as an answer, not as the member
//   online. It can pass the greeting on to another member, or to the
//   member itself (envelopes name no recipient): that is the copy the item
//   above bounds, which anyone on the local network can so get while a
//   member is to be found again and away. The member is found again when
//   a greeting of its own opens here (or it joins over the local network),
//   and from then on nothing sealed goes to a candidate until this
//   device's addresses change again. A candidate is never saved to the
//   member's record: only a greeting sealed with the group's key, and not a
//   copy of one taken before, puts its address there (app/groups), saved
//   with such changes a few times a minute at most (GuardedConfig's
//   save_soon);
// - an open invitation allows kMaxAttempts key exchanges, at most
//   kMaxExchangesInFlight at once, and at most kMaxPendingNearbyAsks (5)
//   nearby requests are kept, one per address, each with its device's name
//   and platform cut as the peer table cuts them, told to the window paced
//   as strangers' changes are (app/invitations/invitations.h);
// - through the relay, frames have the same limits and must keep moving
//   (no gap longer than the relay's allowed silence, no rate far below any
//   link: app/relay/frame_pace.h), and each delivered message is handled
//   in a task of its own (relay_deliver_task), at most
//   relay::kMaxDeliveriesInFlight (16) at once holding at most
//   relay::kDeliveryBytesInFlight (8 MiB) together; past them the
//   connection stops reading briefly, then drops unanswered what finds no
//   place, and what a connection leaves ends with it (app/relay/relay.h);
// - what the relay carries is checked as what comes directly: its
//   envelopes meet the same replay memory, and what it answers for a
//   member (its status that it keeps a request, taken only for a request
//   that asked for that; a plain ack) is an answer, never a sign that the
//   member is online or holds a chat item (relay_road.h, app/groups);
// - the control port on 127.0.0.1 (app/control/control.h) holds at most
//   kMaxControlConnections (64) connections; a line that starts like an
//   HTTP request is closed unanswered after at most kControlLineProbeBytes
//   of it. Until a connection has sent a request with the right token, it
//   has Timings::control_first_line_limit (30 s) from its acceptance for
//   all of its lines, their replies and the pauses between, or it is
//   closed; its lines are checked without their parameters being built (a
//   line costs about its own bytes), and a fault's reply quotes at most a
//   short excerpt of what it received; and beyond kControlLineFreeBytes
//   (64 KiB) each, all such lines together hold at most
//   kMaxStrangerLineBytes (256 MiB, four of the longest,
//   kMaxControlLineBytes: 64 MiB) until their replies are written, a
//   further long line waiting, unread, until one of those ends.
//
// Thread safety: free functions keep no state and may run concurrently.
// TransportHost's inbox may be filled and read from any thread.
// PeerListener's members may be called from any thread; stop_and_wait() must
// not be called from a runtime thread.
//
// Errors: expected failures are Result values whose error is the text a user
// or a peer sees (Russian where the user must act, English for protocol
// faults). Nothing throws across this face.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>

#include "app/state/app_state.h"
#include "app/state/peers.h"
#include "app/state/shell.h"
#include "app/transport/inbox.h"
#include "app/transport/relay_road.h"
#include "core/protocol/frame.h"
#include "core/protocol/frame_stream.h"
#include "core/result.h"

namespace qf::app::transport {

// The port every device tries to listen on.
inline constexpr std::uint16_t kPeerPort = 47845;
// At most this many inbound connections are served at once; more are closed
// at accept, or take the place of an unproved one of the address holding
// the most. Each one may hold a request's head, and the payload of an
// envelope of one of this device's groups below 4 MiB, before the peer has
// proved anything (see the top of this file), so the cap bounds what
// strangers can pin.
inline constexpr std::size_t kMaxInboundConnections = 64;
// At most this many connections of one address stand on a head at once (a
// large envelope under way whose inner head opened): a member sends a few
// large things at a time, and each is still unproved until its tag holds.
inline constexpr std::size_t kMaxHeadsPerAddress = 4;
// The addresses that lately sent a head whose tag failed are kept up to
// this many, the oldest forgotten first.
inline constexpr std::size_t kMaxSpoiledAddresses = 256;

// Texts peers and users see.
inline constexpr std::string_view kNoAddress = "нет адреса";
inline constexpr std::string_view kNoAnswer = "нет ответа";
inline constexpr std::string_view kCannotConnectBack = "cannot connect back: ";
inline constexpr std::string_view kOwnAddress = "это адрес этого же устройства";
inline constexpr std::string_view kUnexpectedReply = "unexpected reply";
inline constexpr std::string_view kBadAddress = "неверный адрес — пример: 192.168.1.20";
// What a probe gets while another probe from its address is being served.
inline constexpr std::string_view kProbeUnderWay = "a probe from this address is under way";

// The error of a request whose connection the listener closed to make room
// before it proved itself: for the listener's log, which leaves it out.
inline constexpr std::string_view kClosedForRoom = "closed to make room";

// Deadlines of every step, and where outgoing connections start from.
// Defaults are the product's; tests shorten them.
struct Timings {
  std::chrono::milliseconds connect{3'000};     // per address, TCP connect
  // Between the starts of the connects to one device's addresses: the next
  // address is tried this long after the previous one began, or at once when
  // the previous one failed, so a dead address costs at most this much.
  std::chrono::milliseconds stagger{250};
  std::chrono::milliseconds exchange{120'000};  // per address, request write + reply read together
  std::chrono::milliseconds inbound_read{120'000};   // listener: reading the request
  std::chrono::milliseconds inbound_write{120'000};  // listener: writing a single reply
  std::chrono::milliseconds accept_pause{200};       // after a failed accept
  // A probe's connect-back, connect and exchange together: a hello to a
  // device that is there takes milliseconds, and until it ends the probe
  // holds a place of a stranger that has proved nothing.
  std::chrono::milliseconds probe{5'000};
  // How long an address that sent a large envelope whose tag failed (a
  // forged head) stands on no head.
  std::chrono::milliseconds head_standing_lost{300'000};
  // The local address every outgoing connection is made from; none: the
  // system's choice, as the product leaves it. Devices of a test on one
  // machine each take a loopback address of their own (127.0.0.2, ...), so
  // that each is a sender of its own to the others, as on a network.
  std::optional<asio::ip::address> source;
};

// "1.2.3.4:80: what", "[::1]:80: what": how every per-address failure reads.
std::string address_error(const SocketAddr& addr, std::string_view what);

// The address with IPv6 scope and flow information cleared: the form kept for
// addresses learned from a connection.
SocketAddr plain_addr(const asio::ip::address& ip, std::uint16_t port);

// ---------------------------------------------------------------------------
// Outgoing requests

// Opens `socket` (closed on entry) to `addr` and answers the TCP connect's
// outcome; it must end promptly when its cancellation slot is emitted. The
// product's is tcp_dial; tests put a fake in its place.
using Dialer = std::function<asio::awaitable<std::error_code>(asio::ip::tcp::socket& socket, SocketAddr addr)>;
asio::awaitable<std::error_code> tcp_dial(asio::ip::tcp::socket& socket, SocketAddr addr);

// Sends `request` to the first of `addrs` that answers and returns its reply
// frame (of any kind: judging it is the caller's business). The connects
// start in the order of `addrs`, each `timings.stagger` after the previous
// one (at once when the previous one failed), each with its own connect
// deadline; the first connection made is used and the attempts still under
// way are abandoned. The request goes out on it under one exchange deadline
// over writing and reading (TCP_NODELAY set); when that exchange fails, the
// addresses not yet failed are raced again the same way. When every address
// failed, the error is the last address's, as if they had been tried one
// after the other: "{addr}: нет ответа" (connect deadline), "{addr}: <OS
// text>" (connect failed), "{addr}: timeout" (exchange deadline), "{addr}:
// <frame error>" (write or read failed); "нет адреса" when `addrs` is empty.
// Nothing started here outlives the call. Logs nothing. REQUIRES: `request`
// stays alive until the request completes.
asio::awaitable<TextResult<proto::Frame>> peer_request(std::vector<SocketAddr> addrs, const proto::Frame& request,
                                                      Timings timings = {}, Dialer dial = {});

// The reply options of a request whose answer never carries a payload.
inline constexpr proto::ReadFrameOptions kPayloadFreeReply{.refuse_payload = true};

// peer_request with the reply read with `reply`'s options: kPayloadFreeReply
// for an answer that never carries a payload (a hello or an ack from a
// device that has proved nothing), whose announced payload is then refused
// at its head ("{addr}: frame too large").
asio::awaitable<TextResult<proto::Frame>> peer_request(std::vector<SocketAddr> addrs, const proto::Frame& request,
                                                      Timings timings, proto::ReadFrameOptions reply);

// peer_request with the request written by `write` (RequestWriter: see
// relay_road.h), and `answered_at`, when given, set to the address whose
// exchange brought the reply.
asio::awaitable<TextResult<proto::Frame>> peer_request(std::vector<SocketAddr> addrs, RequestWriter write,
                                                      Timings timings = {}, Dialer dial = {},
                                                      proto::ReadFrameOptions reply = {},
                                                      std::optional<SocketAddr>* answered_at = nullptr);

// ---------------------------------------------------------------------------
// One inbound connection, as handlers see it

// Whether the peer of an accepted connection has proved itself, as the
// connection and the listener both see it: proved once what it sent was
// authenticated, or closed by the listener to make room before that. One
// atomic step settles it either way, so a connection is never both: a
// request the listener has chosen to cut is not taken as proved, and a
// proved one is never cut. Between the two, a connection may stand on a
// head: a large envelope whose inner head opened under a group's key is
// under way on it, which a stranger can forge from a member's envelope
// copied on the network (its tag, at the end, is what proves), so it is
// still a stranger's and may be cut, but after the plain ones. Thread-safe.
class ConnectionStanding {
 public:
  // Marks the peer proved. False when the listener closed the connection
  // for room first (its request is being cut).
  bool prove() {
    std::uint8_t seen = kUnproved;
    if (state_.compare_exchange_strong(seen, kProved)) return true;
    if (seen == kHeaded && state_.compare_exchange_strong(seen, kProved)) return true;
    return seen == kProved;
  }
  // For the listener: marks the connection closed for room. False when it
  // was proved first, or closed already.
  bool close_for_room() {
    std::uint8_t seen = kUnproved;
    if (state_.compare_exchange_strong(seen, kClosedForRoom)) return true;
    return seen == kHeaded && state_.compare_exchange_strong(seen, kClosedForRoom);
  }
  // For the listener: a head opened on an unproved connection (false once
  // it is proved or closed), and taken back.
  bool stand_on_head() {
    std::uint8_t seen = kUnproved;
    return state_.compare_exchange_strong(seen, kHeaded) || seen == kHeaded;
  }
  void step_off_head() {
    std::uint8_t seen = kHeaded;
    state_.compare_exchange_strong(seen, kUnproved);
  }
  // Neither proved nor closed: a stranger's, on a head or not.
  bool unproved() const {
    const std::uint8_t s = state_.load();
    return s == kUnproved || s == kHeaded;
  }
  bool on_head() const { return state_.load() == kHeaded; }
  bool proved() const { return state_.load() == kProved; }
  bool closed_for_room() const { return state_.load() == kClosedForRoom; }

 private:
  static constexpr std::uint8_t kUnproved = 0;
  static constexpr std::uint8_t kProved = 1;
  static constexpr std::uint8_t kClosedForRoom = 2;
  static constexpr std::uint8_t kHeaded = 3;
  std::atomic<std::uint8_t> state_{kUnproved};
};

// The listener's share of places for connections on a head, per address
// (PeerConnection::stand_on_head). Implemented by the listener.
class HeadShares {
 public:
  virtual ~HeadShares() = default;
  // Lets `standing`, of a connection from `ip`, stand on a head when `ip`
  // holds fewer than kMaxHeadsPerAddress such connections and has not
  // lately sent a head whose tag failed; false otherwise (it stays a plain
  // stranger's).
  virtual bool stand_on_head(ConnectionStanding& standing, const asio::ip::address& ip) = 0;
  // A head from `ip` turned out forged (its tag failed): every connection
  // of `ip` steps off its head, and `ip` stands on none for
  // Timings::head_standing_lost.
  virtual void spoil_heads(const asio::ip::address& ip) = 0;
};

// The accepted stream of one request and the peer's address. Handlers that
// run a longer exchange (the join by code) read and write through it.
class PeerConnection {
 public:
  // `standing`, when given, is the listener's view of the connection, which
  // prove() sets; `heads`, the listener's shares of places on a head.
  PeerConnection(proto::ByteStream& stream, SocketAddr remote, ConnectionStanding* standing = nullptr,
                 HeadShares* heads = nullptr)
      : stream_(stream), remote_(std::move(remote)), standing_(standing), heads_(heads) {}

  const SocketAddr& remote() const { return remote_; }

  // Called by the module that authenticated what the peer sent (a group's
  // envelope opened whole under its key, tag included): from then on the
  // listener never closes the connection to make room. False when it had
  // already chosen to (the connection is being cut): the caller then takes
  // nothing from it and ends with kClosedForRoom. True without a listener.
  bool prove() { return standing_ == nullptr || standing_->prove(); }

  // Called when a large envelope's inner head has opened on the connection
  // (its tag still to come): within its address's share, the listener cuts
  // it for room only once no plain stranger's connection is left to cut at
  // that address (HeadShares). False beyond the share, or without a
  // listener.
  bool stand_on_head() {
    return standing_ != nullptr && heads_ != nullptr && heads_->stand_on_head(*standing_, remote_.ip);
  }
  // Called when such an envelope's tag failed: a forged head.
  void spoil_heads() {
    if (heads_ != nullptr) heads_->spoil_heads(remote_.ip);
  }

  // One frame within `limit`; the error is the frame error's text or
  // "timeout". Payloads on kinds that never carry one are refused at the
  // header unless `options` say otherwise.
  asio::awaitable<TextResult<proto::Frame>> read(std::chrono::milliseconds limit,
                                                 proto::ReadFrameOptions options = {true});
  asio::awaitable<TextResult<void>> write(const proto::Frame& frame, std::chrono::milliseconds limit);
  // A frame made while it is written (a large answer sealed as it goes
  // out), within `limit`. After a failure the connection must be dropped.
  asio::awaitable<TextResult<void>> write_streamed(const RequestWriter& write, std::chrono::milliseconds limit);

  // How many frames were written on it so far (begun, whether or not they
  // ended well): a handler that answered on the connection itself is seen
  // by this count.
  std::size_t frames_written() const { return frames_written_; }

  // read in two steps (proto::read_frame_head, read_frame_payload), for the
  // listener, which lets a kind read a large payload itself.
  asio::awaitable<TextResult<proto::FrameHead>> read_head(std::chrono::steady_clock::duration limit,
                                                          proto::ReadFrameOptions options = {true});
  asio::awaitable<TextResult<proto::Frame>> read_payload(proto::FrameHead head,
                                                         std::chrono::steady_clock::duration limit);
  // The payload announced by a head read with read_head, left for the
  // handler to read before `deadline`.
  IncomingPayload incoming(std::uint64_t size, std::chrono::steady_clock::time_point deadline) {
    return IncomingPayload(stream_, size, deadline);
  }

 private:
  proto::ByteStream& stream_;
  SocketAddr remote_;
  ConnectionStanding* standing_ = nullptr;
  HeadShares* heads_ = nullptr;
  std::size_t frames_written_ = 0;
};

class RelayRoad;

// One device as the transport serves it. Must outlive the listener and every
// task that uses it.
struct TransportHost {
  // Registers the transport's own kinds in `inbox` (direct way): hello
  // (records the sender unless it is this device, answers our hello), probe
  // (connects back to the remote IP at the probe's port with a hello, within
  // timings.probe for the whole exchange, and answers ack ok once any
  // answer without a payload came back, or ack "cannot connect back:
  // {error}", a payload announced there refused at its head as "{addr}:
  // frame too large"; ack "a probe from this address is under way" while
  // another probe from the same IP is served) and ack (no answer).
  TransportHost(AppState& state, Shell& shell, Timings timings = {}, RelayRoad* relay = nullptr);
  TransportHost(const TransportHost&) = delete;
  TransportHost& operator=(const TransportHost&) = delete;

  AppState& state;
  Shell& shell;
  Timings timings{};
  Inbox inbox;                 // every module's inbound kinds
  RelayRoad* relay = nullptr;  // the relay client; null: the program has none

  // The IPs whose probe is being served (listener_kinds.cpp).
  struct Probing {
    std::mutex mu;
    std::set<asio::ip::address> from;
  } probing;
};

// Serves one request on an accepted connection: reads one frame (payloads
// on payload-free kinds refused at the header; a request the inbox refuses
// by its head answered with that refusal, its payload left unread, and
// nothing more done), hands it to the host's inbox
// by the direct way (with the remote address and the connection) and writes
// the answer, if any. A kind the inbox streams at the payload's size gets
// the request before its payload is read and reads it itself, within the
// same read deadline. The error (read, write, timeout, or the failure of an
// exchange a handler ran on the connection) is for the caller's log.
asio::awaitable<TextResult<void>> serve_peer_connection(PeerConnection& conn, TransportHost& host);

// ---------------------------------------------------------------------------
// The listener

struct ListenerOptions {
  asio::ip::address bind_address = asio::ip::address_v4::any();
  std::uint16_t port = kPeerPort;  // on failure an OS-chosen port is used
  std::size_t max_connections = kMaxInboundConnections;
};

class PeerListener {
 public:
  ~PeerListener();
  PeerListener(const PeerListener&) = delete;
  PeerListener& operator=(const PeerListener&) = delete;

  std::uint16_t port() const;
  std::size_t active_connections() const;
  // How many of them have proved their peer (PeerConnection::prove).
  std::size_t proved_connections() const;
  // How many of them stand on a head (PeerConnection::stand_on_head).
  std::size_t connections_on_a_head() const;

  // Stops accepting, cancels every connection and waits up to `limit` until
  // all of them have ended. True when everything ended in time. Called by the
  // destructor with 5 s.
  bool stop_and_wait(std::chrono::milliseconds limit);

  struct Core;

 private:
  friend TextResult<std::unique_ptr<PeerListener>> start_peer_listener(asio::any_io_executor, TransportHost&,
                                                                       ListenerOptions);
  explicit PeerListener(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// Binds the listener (the preferred port, else an OS-chosen one with the
// warn record "port {} busy ({}), using a random one"), stores the port in
// `listen_port` of the state (once: a later listener of the same state does
// not change it), logs "listening on port {}" and starts accepting on `ex`.
// Each connection is served by serve_peer_connection on its own strand; a
// failing one is logged as "connection from {}: {}".
TextResult<std::unique_ptr<PeerListener>> start_peer_listener(asio::any_io_executor ex, TransportHost& host,
                                                              ListenerOptions options = {});

// ---------------------------------------------------------------------------
// Manual peers

// Says hello to `addr` and returns the device that answers there (source
// "manual", the probed IP with the port its hello announced, last_ok true,
// added_by_user).
// Errors: peer_request's text, "это адрес этого же устройства", "unexpected
// reply". Does not touch the peer table.
asio::awaitable<TextResult<Peer>> probe_peer_address(AppState& state, SocketAddr addr, Timings timings = {});

// The address a user typed, trimmed of white space (Unicode) at both ends:
// a socket address (dotted IPv4, or IPv6 in brackets, then ":" and the
// port), or a bare IP (dotted IPv4, or IPv6 without brackets and without a
// scope) with port 47845. Names are never resolved; anything else is none.
std::optional<SocketAddr> parse_user_address(std::string_view text);

// The add_peer command body: reads the text (else "неверный адрес — пример:
// 192.168.1.20"), probes it, records the peer, remembers the address in
// manual_peers (saving the configuration only when it is new) and emits
// "state-changed". Answers the recorded probe result.
asio::awaitable<TextResult<Peer>> add_peer(TransportHost& host, std::string text);

// Forgets a device: its entry leaves the peer table and, when there was
// one, every entry of manual_peers whose IP is one of the entry's addresses'
// IPs goes too (whatever its port), and "config.json" is saved. Emits
// "state-changed" in every case. An unknown id is no error.
void remove_peer(TransportHost& host, std::string_view id);

// What stays of the manual entries once the addresses `gone` are forgotten,
// in their order. An entry's address part is the text between "[" and "]"
// when it starts with "[" (without an IPv6 scope "%..."), else the text
// before its first ":"; it goes when it equals the text form of one of the
// IPs (dotted IPv4, compressed IPv6 without scope), compared as text.
std::vector<std::string> prune_manual_peers(const std::vector<std::string>& entries,
                                            const std::vector<SocketAddr>& gone);

// Says hello to one address and answers the device that replied.
using AddressProbe = std::function<asio::awaitable<TextResult<Peer>>(SocketAddr)>;

// The start-up task of one saved manual address: ends silently when the text
// is not a socket address or the probe fails; otherwise records the peer and
// emits "state-changed". `probe` replaces probe_peer_address (tests).
asio::awaitable<void> probe_saved_peer(TransportHost& host, std::string text, AddressProbe probe = {});

// ---------------------------------------------------------------------------
// Reachability check

struct NetProbeResult {
  std::vector<std::string> reachable_from;
  std::vector<std::string> blocked_from;
  friend bool operator==(const NetProbeResult&, const NetProbeResult&) = default;
};

// At most this many known devices are asked to connect back.
inline constexpr std::size_t kMaxProbedPeers = 6;

// Asks up to six devices of the peer table (those with addresses) to connect
// back to our listener port, all at once, and sorts their answers.
asio::awaitable<NetProbeResult> net_probe(TransportHost& host);

// {"reachable_from": [...], "blocked_from": [...]}
std::string serialize_net_probe(const NetProbeResult& result);

// ---------------------------------------------------------------------------
// Local addresses

// One unicast address of one network interface.
struct AdapterAddress {
  std::string name;  // the interface name, e.g. "eth0"
  asio::ip::address addr;
  unsigned index = 0;  // the interface index (0 when unknown)
};

// Where primary_local_ip pretends to send: any public address works, only
// the route choice matters. Connecting a UDP socket sends nothing.
inline const asio::ip::address_v4 kRouteProbeTarget = asio::ip::make_address_v4("8.8.8.8");

// The IPv4 address the system would use towards `target` (port 80): none when
// there is no route, on any failure, for 0.0.0.0 and for 127.x.
std::optional<asio::ip::address_v4> primary_local_ip(asio::ip::address_v4 target = kRouteProbeTarget);

// True when the lower-cased name contains a fragment of a virtual adapter's
// name (hypervisors, containers, VPNs, loopback).
bool is_virtual_adapter(std::string_view name);

// 192.168.56.0/24 and 192.168.99.0/24 (host-only networks of hypervisors),
// unless the address is the primary one.
bool is_skipped_subnet_ip(asio::ip::address_v4 addr, std::optional<asio::ip::address_v4> primary);

// The filter of local_ips: the IPv4 address when it is worth listing.
std::optional<asio::ip::address_v4> keep_local_ip(const AdapterAddress& record,
                                                  std::optional<asio::ip::address_v4> primary);

// Best first: the primary address, then 192.168/16, 10/8, 172.16/12, other
// IPv4, IPv6; then by the address itself.
bool compare_local_ips(const asio::ip::address& x, const asio::ip::address& y,
                       std::optional<asio::ip::address_v4> primary);

// Filter, rank and de-duplicate enumerated addresses into dotted texts.
std::vector<std::string> rank_local_ips(const std::vector<AdapterAddress>& records,
                                        std::optional<asio::ip::address_v4> primary);

// Every address of every interface that is up (empty on failure).
std::vector<AdapterAddress> adapter_addresses();

// rank_local_ips over this machine's interfaces and primary address.
std::vector<std::string> local_ips();

}  // namespace qf::app::transport
