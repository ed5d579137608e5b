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
//   A kind registered with its inside sender field (add's `named`) is taken
//   only when that field equals the relay's sender byte for byte; otherwise
//   it is refused as a kind nobody takes.
// - kEnvelope: the message inside a group envelope that opened under the
//   group's key, whichever road the envelope came by. The envelope's sender
//   is proven (the group layer checks the inner sender field before it hands
//   the message on), and the origin carries the group and, when the
//   envelope came directly, the remote address and the connection (a large
//   answer is written on it while it is sealed).
//
// A kind nobody registered is answered as a device without that feature
// answers, by the way it came (ack {ok: false}):
// - direct: clip and agent "устройства не в общей группе — объедините их в
//   группу по коду" (content in the clear is never taken); sealed "это
//   устройство не состоит в этой группе"; pair_start "на этом устройстве нет
//   открытого приглашения"; nearby_answer "запроса не было"; any other kind
//   "unexpected message";
// - relay: "only encrypted group messages via relay";
// - envelope: "unexpected message".
//
// Registration: each module registers its kinds at install, before any
// service delivers; registering a kind again for the same way replaces the
// earlier handler. The transport's own kinds (hello, probe, ack on the direct
// way) are registered by TransportHost itself.
//
// Thread safety: add, takes and receive may run on any thread at once. The
// table is locked only to look a handler up, never while one runs. Handlers
// run on the caller's executor (the connection's strand, a relay delivery
// task), several at once; none may hold a state lock across an await.
//
// Errors: a refusal is an answer (an ack with ok false), never an error; the
// error of an Answer is the failure of an exchange a handler ran on the
// connection itself, for the listener's log.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <asio/awaitable.hpp>

#include "app/state/peers.h"
#include "app/storage/records.h"
#include "core/crypto/bytes.h"
#include "core/protocol/frame.h"
#include "core/protocol/message.h"
#include "core/result.h"

namespace qf::app::transport {

template <class T>
using TextResult = Result<T, std::string>;

class PeerConnection;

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

enum class Way : std::uint8_t { kDirect, kRelay, kEnvelope };
inline constexpr std::size_t kWayCount = 3;

// How a message came in: by which way, from whom (when proven), from where.
struct Origin {
  Way way = Way::kDirect;
  // The proven sender: the relay's sender (relay), the envelope's sender
  // (envelope); none for a bare direct message.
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
};

// A bare message read on an accepted connection: nothing proven.
Origin from_connection(PeerConnection& conn);
// A bare message the relay handed over from `sender`.
Origin from_relay(std::string sender);
// The message inside an envelope that opened under `group`'s key: sent by
// `sender`, on the direct connection `connection` from `remote` (none and
// null: through the relay).
Origin from_envelope(std::string sender, std::optional<SocketAddr> remote, storage::Group group,
                     PeerConnection* connection = nullptr);

// One message as it reaches a handler.
struct Delivery {
  msg::Message message;
  proto::Payload payload;
  Origin origin;
};

// What goes back: a frame, nothing (no answer is written), or, as the
// error, how an exchange the handler ran on the connection itself failed.
using Answer = TextResult<std::optional<proto::Frame>>;

// Called with the delivery by value; the returned task is awaited at once.
using InboundHandler = std::function<asio::awaitable<Answer>(Delivery)>;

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
  // `named`, a delivery with a proven sender is taken only when the sender
  // the message names equals it.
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

  // True when a handler takes `kind` by `way`.
  bool takes(Way way, std::size_t kind) const;

  // The answer of the handler of the frame's kind by the origin's way, or
  // the way's refusal (see the top of this file).
  asio::awaitable<Answer> receive(proto::Frame frame, Origin origin) const;

 private:
  struct Entry {
    InboundHandler handler;
    NamedSender named;
  };

  std::shared_ptr<const Entry> find(Way way, std::size_t kind) const;

  mutable std::mutex mu_;
  std::array<std::array<std::shared_ptr<const Entry>, msg::kMessageVariantCount>, kWayCount> table_{};
};

// What `way` answers a kind nobody takes there.
std::string_view unregistered_refusal(Way way, std::size_t kind);

}  // namespace qf::app::transport
