// The one door of inbound messages: a table per device that names, for each
// message kind and each way a message can come in, the handler of the module
// that takes it. The peer listener, the relay's delivery task and the group
// layer (for the message inside an opened envelope) all hand what they
// received to Inbox::receive and send back what it answers; nothing else
// decides where a kind goes.
//
// The ways in, and what a handler can trust on each (a delivery's Origin,
// made by from_connection, from_relay and from_envelope):
// - kDirect: a bare message on a connection the peer listener accepted. Its
//   sender is unproven. The origin carries the connection's remote address
//   and the connection itself, for the join by code, which runs more frames
//   on it.
// - kRelay: a bare message the relay handed over. The relay names the
//   sender: the device logged in under that id, which is the id to trust.
//   The origin carries the way back through the relay, on which a handler
//   may send its answer itself.
//   A kind registered with its inside sender field (add's `named`) is taken
//   only when that field equals the relay's sender byte for byte; otherwise
//   it is refused as a kind nobody takes.
// - kEnvelope: the message inside a group envelope that opened under the
//   group's key, whichever road the envelope came by. The sender is the one
//   the envelope names, which the inner message names too: the group layer
//   checks that in groups::hand_on, whose comment says what the check proves
//   (that the sealer holds the group's key, which every member does). The
//   origin carries the group and, when the envelope came directly, the
//   remote address and the connection (a large answer is written on it
//   while it is sealed), or, when it came through the relay, the way back
//   there.
//
// A kind nobody registered is answered as a device without that feature
// answers, by the way it came (an ack with ok false; the texts are the
// constants below):
// - direct: clip and agent kNotInSharedGroup (content in the clear is never
//   taken); sealed kNotGroupMember; pair_start kNoOpenInvite; nearby_answer
//   kNoNearbyRequest; any other kind kUnexpectedMessage;
// - relay: kRelayOnlySealed;
// - envelope: kUnexpectedMessage.
//
// Large payloads: a kind may take its large messages on the direct way
// before their payload is read (add_streamed): its handler reads the
// payload from the connection itself (IncomingPayload), for an envelope
// opened while it arrives. A kind taken by the envelope way may name where
// its payload goes while such an envelope is opened (add_placing): the
// files of a file clip go to temporary files instead of memory, and reach
// the handler, once every check passed, as its Delivery's `placed`.
//
// Refused at the head: the peer listener asks refusal_at_head as soon as a
// direct request's head (its message, the size its payload announces) is
// read, and a request refused there is answered and its connection closed
// with no byte of the payload read. That is the case for every kind the
// direct way does not take (the refusal above), and for a kind whose module
// judges the head with add_head_check (the group layer: a sealed envelope
// of a group this device is not in), so a stranger cannot make the device
// hold a payload it would refuse anyway.
//
// Registration: each module registers its kinds at install, before any
// service delivers; registering a kind again for the same way replaces the
// earlier handler. The transport's own kinds (hello, probe, ack on the direct
// way) are registered by TransportHost itself.
//
// Thread safety: add, takes, refusal_at_head and receive may run on any
// thread at once. The table is locked only to look a handler (or a head
// check) up, never while one runs. Handlers run on the caller's executor
// (the connection's strand, a relay delivery task), several at once; none
// may hold a state lock across an await.
//
// Errors: a refusal is an answer (an ack with ok false), never an error; the
// error of an Answer is the failure of an exchange a handler ran on the
// connection itself, for the listener's log.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <asio/awaitable.hpp>

#include "app/state/peers.h"
#include "app/storage/records.h"
#include "core/crypto/bytes.h"
#include "core/protocol/byte_stream.h"
#include "core/protocol/frame.h"
#include "core/protocol/message.h"
#include "core/result.h"

namespace qf::app::transport {

class PeerConnection;

// The way back of a message the relay delivered, as its handler may use it
// to send the answer itself: with a hold that bounds how many such answers
// exist, and to learn whether the relay link wrote it (the items an answer
// carries count as delivered only then). Implemented by the relay client;
// lives as long as the handler runs. Used from one coroutine at a time.
class RelayAnswer {
 public:
  virtual ~RelayAnswer() = default;
  // Sends `answer` to the delivered message's sender as its reply; a payload
  // made with room in front for the frame's own head and JSON section is
  // encoded where it lies. `hold` goes with the frame and is let go once the
  // link has written it, or when it is dropped. True once the link has
  // written the whole frame, false when it never will (the connection ended
  // first). Once only: a second call sends nothing and is false.
  virtual asio::awaitable<bool> send(proto::Frame answer, std::shared_ptr<void> hold) = 0;
  // True once send() was called: the delivery then answers nothing more.
  virtual bool answered() const = 0;
};

// Texts of the table's refusals.
inline constexpr std::string_view kNotInSharedGroup = "устройства не в общей группе — объедините их в группу по коду";
inline constexpr std::string_view kUnexpectedMessage = "unexpected message";
inline constexpr std::string_view kRelayOnlySealed = "only encrypted group messages via relay";
// What the sealed, pairing and nearby kinds get while no module has
// registered a handler: a device without groups is in no group, has no open
// invitation and sent no nearby request.
inline constexpr std::string_view kNotGroupMember = "это устройство не состоит в этой группе";
inline constexpr std::string_view kNoOpenInvite = "на этом устройстве нет открытого приглашения";
inline constexpr std::string_view kNoNearbyRequest = "запроса не было";
// A sender past what the device holds of its requests of one kind at once
// (nearby asks, pictures waiting to be decoded): it may try again later.
inline constexpr std::string_view kTooManyRequests = "на устройстве уже много запросов — попробуйте позже";

enum class Way : std::uint8_t { kDirect, kRelay, kEnvelope };
inline constexpr std::size_t kWayCount = 3;

// How a message came in: by which way, from whom (when the way names a
// sender), from where.
struct Origin {
  Way way = Way::kDirect;
  // The sender the way names: the relay's sender (relay), the envelope's
  // sender (envelope: what that is worth, see groups::hand_on); none for a
  // bare direct message.
  std::optional<std::string> sender;
  // The remote address of the direct connection it came on; none when it
  // came through the relay.
  std::optional<SocketAddr> remote;
  // The group whose envelope carried it (envelope only): the record as this
  // device keeps it, key included.
  std::optional<storage::Group> group;
  // The accepted connection the message came on: a bare direct message, or
  // the message inside an envelope that came directly (a handler may then
  // write its answer on it itself); null through the relay. It lives as
  // long as the handler runs.
  PeerConnection* connection = nullptr;
  // The way back of a message the relay delivered: a bare one, or the
  // message inside an envelope that came through the relay; null
  // otherwise. It lives as long as the handler runs.
  RelayAnswer* relay = nullptr;
};

// A bare message read on an accepted connection: nothing proven.
Origin from_connection(PeerConnection& conn);
// A bare message the relay handed over from `sender`, with its way back.
Origin from_relay(std::string sender, RelayAnswer* relay = nullptr);
// The message inside an envelope that opened under `group`'s key: sent by
// `sender`, on the direct connection `connection` from `remote` (none and
// null: through the relay, whose way back is `relay`).
Origin from_envelope(std::string sender, std::optional<SocketAddr> remote, storage::Group group,
                     PeerConnection* connection = nullptr, RelayAnswer* relay = nullptr);

// Where the payload of a message goes while the envelope that carries it is
// opened, chosen by the module that takes the kind (add_placing), before
// anything is checked. The bytes it takes are UNCHECKED until the envelope's
// tag and the payload's checksum hold: it must keep them where nobody takes
// them for received content (no file under a name a user or the history
// would use) and leave nothing of them behind when it is destroyed, unless
// the handler, which gets it only after every check passed, has made them
// its content. Used from one coroutine at a time.
class PlacedPayload {
 public:
  virtual ~PlacedPayload() = default;
  // Takes the next bytes of the payload; they stay valid until the step
  // ends. A failure to keep them (a full disk) is kept for the handler to
  // answer, after the checks, as it would answer a failed write; later
  // bytes are then dropped.
  virtual asio::awaitable<void> take(crypto::ByteView bytes) = 0;
};

// The placement for a message of `size` payload bytes; null keeps the
// payload in memory, as for any other kind.
using PayloadPlacer = std::function<std::unique_ptr<PlacedPayload>(const msg::Message&, std::uint64_t size)>;

// One message as it reaches a handler.
struct Delivery {
  msg::Message message;
  proto::Payload payload;
  Origin origin;
  // The payload as its module placed it while it arrived (payload then
  // empty); null when it came in memory.
  std::unique_ptr<PlacedPayload> placed;
};

// The payload of a request still on its way, read by the handler of a kind
// registered with add_streamed from the accepted connection, within the
// deadline the listener gives for reading a whole request. Not thread-safe;
// lives as long as the handler runs.
class IncomingPayload {
 public:
  IncomingPayload(proto::ByteStream& stream, std::uint64_t size, std::chrono::steady_clock::time_point deadline)
      : stream_(stream), size_(size), left_(size), deadline_(deadline) {}

  std::uint64_t size() const { return size_; }
  std::uint64_t left() const { return left_; }

  // Fills `out` with the next bytes. REQUIRES: out.size() <= left(). The
  // error reads as the listener's read error: "timeout", "io: early eof".
  asio::awaitable<TextResult<void>> read(std::span<std::uint8_t> out);
  // Reads and drops what is left, so that the sender, which writes its whole
  // request before it reads the answer, gets the answer.
  asio::awaitable<TextResult<void>> skip_rest();

 private:
  proto::ByteStream& stream_;
  const std::uint64_t size_;
  std::uint64_t left_;
  const std::chrono::steady_clock::time_point deadline_;
};

// A direct request whose payload is still on its way (add_streamed).
struct StreamedDelivery {
  msg::Message message;
  IncomingPayload& payload;
  Origin origin;
};

// What goes back: a frame, nothing (no answer is written), or, as the
// error, how an exchange the handler ran on the connection itself failed.
using Answer = TextResult<std::optional<proto::Frame>>;

// Called with the delivery by value; the returned task is awaited at once.
using InboundHandler = std::function<asio::awaitable<Answer>(Delivery)>;
using StreamedHandler = std::function<asio::awaitable<Answer>(StreamedDelivery)>;

// Judges a direct request by its head alone: the message and the size its
// payload announces (none of the payload read yet). The refusal's text, or
// none when the payload is to be read.
using HeadCheck = std::function<std::optional<std::string>(const msg::Message&, std::uint64_t payload_bytes)>;

// The sender id a message names inside it.
using NamedSender = std::function<std::string_view(const msg::Message&)>;

// The variant index of message type M: the key of its kind in the table.
template <class M, std::size_t I = 0>
constexpr std::size_t kind_of() {
  static_assert(I < std::variant_size_v<msg::Message>, "not a message type");
  if constexpr (std::is_same_v<std::variant_alternative_t<I, msg::Message>, M>) {
    return I;
  } else {
    return kind_of<M, I + 1>();
  }
}

// Ack frames as handlers answer them.
proto::Frame ack_accepted();
proto::Frame ack_refusal(std::string_view text);
// Ok true when `result` succeeded, else ok false with its error text.
proto::Frame ack_of(const TextResult<void>& result);

class Inbox {
 public:
  Inbox() = default;
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Puts `handler` in charge of kind `kind` arriving by `way`. With
  // `named`, a delivery whose origin has a sender is taken only when the
  // sender the message names equals it.
  void add(Way way, std::size_t kind, InboundHandler handler, NamedSender named = {});

  template <class M>
  void add(Way way, InboundHandler handler) {
    add(way, kind_of<M>(), std::move(handler));
  }

  // `named` reads the sender field of an M (e.g. its "from").
  template <class M, class Named>
  void add(Way way, InboundHandler handler, Named named) {
    add(way, kind_of<M>(), std::move(handler),
        [named = std::move(named)](const msg::Message& m) -> std::string_view { return named(std::get<M>(m)); });
  }

  // add, with `placer` choosing where a large payload goes while the
  // envelope that carries it is opened (PlacedPayload).
  template <class M>
  void add_placing(Way way, InboundHandler handler, PayloadPlacer placer) {
    add(way, kind_of<M>(), std::move(handler), {}, std::move(placer));
  }

  // Hands kind M's direct requests whose payload has at least `from_bytes`
  // bytes to `handler` before the payload is read; smaller ones go to the
  // kind's handler for the direct way, read whole.
  template <class M>
  void add_streamed(std::uint64_t from_bytes, StreamedHandler handler) {
    add_streamed(kind_of<M>(), from_bytes, std::move(handler));
  }

  // Runs `check` on the head of every direct request of kind M, whatever
  // its size, before its payload is read (refusal_at_head).
  template <class M>
  void add_head_check(HeadCheck check) {
    add_head_check(kind_of<M>(), std::move(check));
  }

  // True when a handler takes `kind` by `way`.
  bool takes(Way way, std::size_t kind) const;

  // What the direct way answers a request by its head, before any byte of
  // its payload is read: the way's refusal when no handler takes its kind at
  // that size (neither add's for the direct way nor add_streamed's), else
  // the refusal of the kind's head check; none when the payload is to be
  // read.
  std::optional<std::string> refusal_at_head(const msg::Message& message, std::uint64_t payload_bytes) const;

  // The streamed handler of a direct request of `kind` with `size` payload
  // bytes; empty when it is to be read whole.
  StreamedHandler streamed(std::size_t kind, std::uint64_t size) const;

  // Where the payload of `message` (of `size` bytes) arriving by `way` goes
  // while it arrives; null: into memory.
  std::unique_ptr<PlacedPayload> place(Way way, const msg::Message& message, std::uint64_t size) const;

  // The answer of the handler of the frame's kind by the origin's way, or
  // the way's refusal (see the top of this file). `placed` is the payload
  // as place() placed it, when it did (the frame's payload then empty).
  asio::awaitable<Answer> receive(proto::Frame frame, Origin origin,
                                  std::unique_ptr<PlacedPayload> placed = nullptr) const;

 private:
  struct Entry {
    InboundHandler handler;
    NamedSender named;
    PayloadPlacer placer;
  };
  struct Streamed {
    std::uint64_t from_bytes = 0;
    StreamedHandler handler;
  };

  void add(Way way, std::size_t kind, InboundHandler handler, NamedSender named, PayloadPlacer placer);
  void add_streamed(std::size_t kind, std::uint64_t from_bytes, StreamedHandler handler);
  void add_head_check(std::size_t kind, HeadCheck check);
  std::shared_ptr<const Entry> find(Way way, std::size_t kind) const;

  mutable std::mutex mu_;
  std::array<std::array<std::shared_ptr<const Entry>, msg::kMessageVariantCount>, kWayCount> table_{};
  std::array<std::shared_ptr<const Streamed>, msg::kMessageVariantCount> streamed_{};
  std::array<std::shared_ptr<const HeadCheck>, msg::kMessageVariantCount> head_checks_{};
};

// What `way` answers a kind nobody takes there.
std::string_view unregistered_refusal(Way way, std::size_t kind);

}  // namespace qf::app::transport
