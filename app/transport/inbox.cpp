// The table of inbound kinds and its refusals.
#include "app/transport/inbox.h"

#include "app/transport/transport.h"

namespace qf::app::transport {

proto::Frame ack_accepted() { return proto::Frame{msg::Ack{true, std::nullopt}, {}}; }

proto::Frame ack_refusal(std::string_view text) { return proto::Frame{msg::Ack{false, std::string(text)}, {}}; }

proto::Frame ack_of(const TextResult<void>& result) {
  return result ? ack_accepted() : ack_refusal(result.error());
}

std::string_view unregistered_refusal(Way way, std::size_t kind) {
  switch (way) {
    case Way::kDirect:
      if (kind == kind_of<msg::Clip>() || kind == kind_of<msg::Agent>()) return kNotInSharedGroup;
      if (kind == kind_of<msg::Sealed>()) return kNotGroupMember;
      if (kind == kind_of<msg::PairStart>()) return kNoOpenInvite;
      if (kind == kind_of<msg::NearbyAnswer>()) return kNoNearbyRequest;
      return kUnexpectedMessage;
    case Way::kRelay:
      return kRelayOnlySealed;
    case Way::kEnvelope:
      break;
  }
  return kUnexpectedMessage;
}

Origin from_connection(PeerConnection& conn) {
  Origin origin;
  origin.way = Way::kDirect;
  origin.remote = conn.remote();
  origin.connection = &conn;
  return origin;
}

Origin from_relay(std::string sender) {
  Origin origin;
  origin.way = Way::kRelay;
  origin.sender = std::move(sender);
  return origin;
}

Origin from_envelope(std::string sender, std::optional<SocketAddr> remote, storage::Group group,
                     PeerConnection* connection) {
  Origin origin;
  origin.connection = connection;
  origin.way = Way::kEnvelope;
  origin.sender = std::move(sender);
  origin.remote = std::move(remote);
  origin.group = std::move(group);
  return origin;
}

void Inbox::add(Way way, std::size_t kind, InboundHandler handler, NamedSender named) {
  auto entry = std::make_shared<const Entry>(Entry{std::move(handler), std::move(named)});
  std::lock_guard lock(mu_);
  table_.at(static_cast<std::size_t>(way)).at(kind) = std::move(entry);
}

std::shared_ptr<const Inbox::Entry> Inbox::find(Way way, std::size_t kind) const {
  std::lock_guard lock(mu_);
  return table_.at(static_cast<std::size_t>(way)).at(kind);
}

bool Inbox::takes(Way way, std::size_t kind) const { return find(way, kind) != nullptr; }

asio::awaitable<Answer> Inbox::receive(proto::Frame frame, Origin origin) const {
  const Way way = origin.way;
  const std::size_t kind = frame.message.index();
  // Held for the whole call: the handler's closure lives in the entry, even
  // when a later registration replaces it in the table meanwhile.
  std::shared_ptr<const Entry> entry = find(way, kind);
  if (!entry || !entry->handler) co_return ack_refusal(unregistered_refusal(way, kind));
  // A message that names another sender than the proven one is refused as
  // if nobody took its kind, and is never handed on.
  if (entry->named && origin.sender && entry->named(frame.message) != *origin.sender) {
    co_return ack_refusal(unregistered_refusal(way, kind));
  }
  // Named, not a temporary inside co_await: g++ 12 may destroy such a
  // temporary twice.
  Delivery delivery{std::move(frame.message), std::move(frame.payload), std::move(origin)};
  co_return co_await entry->handler(std::move(delivery));
}

}  // namespace qf::app::transport
