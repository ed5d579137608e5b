// The table of inbound kinds and its refusals.
#include "app/transport/inbox.h"

#include <algorithm>
#include <vector>

#include "app/transport/transport.h"
#include "core/async/deadline.h"

namespace qf::app::transport {

// Routes each inbound message to the handler registered for its way and kind, and turns every miss
// into a refusal text. Registrations are immutable shared entries in tables guarded by one mutex;
// lookups copy the pointer under the lock and run the callback after releasing it. A direct
// request can first be judged by refusal_at_head, then either read piecewise by a streamed handler
// through IncomingPayload or passed whole to receive. The from_ functions build the Origin that
// receive uses to choose the table row and to check the sender.
proto::Frame ack_accepted() { return proto::Frame{msg::Ack{true, std::nullopt}, {}}; }

proto::Frame ack_refusal(std::string_view text) { return proto::Frame{msg::Ack{false, std::string(text)}, {}}; }

proto::Frame ack_of(const TextResult<void>& result) {
  return result ? ack_accepted() : ack_refusal(result.error());
}

// Depends only on its arguments, so receive can also use it for a sender mismatch and the two
// cases look alike to the other side. Only the direct way distinguishes kinds.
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

namespace {

std::chrono::steady_clock::duration time_left(std::chrono::steady_clock::time_point deadline) {
  // A deadline already passed gives zero, never a negative duration.
  return std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
}

}  // namespace

asio::awaitable<TextResult<void>> IncomingPayload::read(std::span<std::uint8_t> out) {
  // The deadline is a fixed point in time, so the time left is worked out afresh for each read and
  // many small reads cannot stretch the total.
  auto r = co_await async::with_deadline(proto::read_exact(stream_, out), time_left(deadline_));
  // The outer result tells whether the deadline was met, the inner one whether the stream
  // delivered the bytes.
  if (!r) co_return std::string("timeout");
  if (!*r) co_return proto::FrameError::io(r->error()).display();
  // Counted only after a full read. left_ is unsigned, so a span larger than what is left would
  // wrap it to a huge value.
  left_ -= out.size();
  co_return TextResult<void>();
}

asio::awaitable<TextResult<void>> IncomingPayload::skip_rest() {
  constexpr std::size_t kPiece = 256u << 10;
  // The buffer is never larger than one piece: with 600 KiB left the reads are 256, 256 and 88
  // KiB. With nothing left it is empty and the loop does not run.
  std::vector<std::uint8_t> sink(static_cast<std::size_t>(std::min<std::uint64_t>(left_, kPiece)));
  while (left_ > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, sink.size()));
    auto r = co_await read(std::span<std::uint8_t>(sink.data(), n));
    if (!r) co_return r;
  }
  co_return TextResult<void>();
}

// Leaves the sender unset, which makes receive skip its sender comparison for bare direct
// messages.
Origin from_connection(PeerConnection& conn) {
  Origin origin;
  origin.way = Way::kDirect;
  origin.remote = conn.remote();
  origin.connection = &conn;
  return origin;
}

Origin from_relay(std::string sender, RelayAnswer* relay) {
  Origin origin;
  origin.way = Way::kRelay;
  origin.sender = std::move(sender);
  origin.relay = relay;
  return origin;
}

Origin from_envelope(std::string sender, std::optional<SocketAddr> remote, storage::Group group,
                     PeerConnection* connection, RelayAnswer* relay) {
  Origin origin;
  origin.connection = connection;
  origin.relay = relay;
  origin.way = Way::kEnvelope;
  origin.sender = std::move(sender);
  origin.remote = std::move(remote);
  origin.group = std::move(group);
  return origin;
}

void Inbox::add(Way way, std::size_t kind, InboundHandler handler, NamedSender named) {
  add(way, kind, std::move(handler), std::move(named), {});
}

void Inbox::add(Way way, std::size_t kind, InboundHandler handler, NamedSender named, PayloadPlacer placer) {
  auto entry = std::make_shared<const Entry>(Entry{std::move(handler), std::move(named), std::move(placer)});
  std::lock_guard lock(mu_);
  // The index checks of at() make a way or kind outside the table throw instead of writing past
  // it.
  table_.at(static_cast<std::size_t>(way)).at(kind) = std::move(entry);
}

void Inbox::add_streamed(std::size_t kind, std::uint64_t from_bytes, StreamedHandler handler) {
  auto entry = std::make_shared<const Streamed>(Streamed{from_bytes, std::move(handler)});
  std::lock_guard lock(mu_);
  streamed_.at(kind) = std::move(entry);
}

StreamedHandler Inbox::streamed(std::size_t kind, std::uint64_t size) const {
  std::shared_ptr<const Streamed> entry;
  {
    std::lock_guard lock(mu_);
    entry = streamed_.at(kind);
  }
  // The threshold is inclusive: with from_bytes 1000, a payload of 1000 is streamed and one of 999
  // yields an empty handler.
  if (!entry || size < entry->from_bytes) return {};
  return entry->handler;
}

void Inbox::add_head_check(std::size_t kind, HeadCheck check) {
  auto entry = std::make_shared<const HeadCheck>(std::move(check));
  std::lock_guard lock(mu_);
  head_checks_.at(kind) = std::move(entry);
}

std::optional<std::string> Inbox::refusal_at_head(const msg::Message& message, std::uint64_t payload_bytes) const {
  const std::size_t kind = message.index();
  // Size matters here: a kind with only a streamed handler is refused when its payload is below
  // that handler's threshold.
  if (!streamed(kind, payload_bytes) && !takes(Way::kDirect, kind)) {
    return std::string(unregistered_refusal(Way::kDirect, kind));
  }
  std::shared_ptr<const HeadCheck> check;
  {
    std::lock_guard lock(mu_);
    check = head_checks_.at(kind);
  }
  // Tests both the slot and the function in it, because calling an empty std::function throws.
  if (!check || !*check) return std::nullopt;
  return (*check)(message, payload_bytes);
}

std::unique_ptr<PlacedPayload> Inbox::place(Way way, const msg::Message& message, std::uint64_t size) const {
  std::shared_ptr<const Entry> entry = find(way, message.index());
  if (!entry || !entry->placer) return nullptr;
  // The local entry keeps the placer alive while it runs, even if the kind is registered again
  // meanwhile.
  return entry->placer(message, size);
}

std::shared_ptr<const Inbox::Entry> Inbox::find(Way way, std::size_t kind) const {
  std::lock_guard lock(mu_);
  return table_.at(static_cast<std::size_t>(way)).at(kind);
}

bool Inbox::takes(Way way, std::size_t kind) const { return find(way, kind) != nullptr; }

asio::awaitable<Answer> Inbox::receive(proto::Frame frame, Origin origin, std::unique_ptr<PlacedPayload> placed) const {
  // Way and kind are taken out first because origin and the message are moved into the delivery
  // below.
  const Way way = origin.way;
  const std::size_t kind = frame.message.index();
  // Held for the whole call: the handler's closure lives in the entry, even
  // when a later registration replaces it in the table meanwhile.
  std::shared_ptr<const Entry> entry = find(way, kind);
  if (!entry || !entry->handler) co_return ack_refusal(unregistered_refusal(way, kind));
  // A message that names another sender than its origin's is refused as if
  // nobody took its kind, and is never handed on.
  if (entry->named && origin.sender && entry->named(frame.message) != *origin.sender) {
    co_return ack_refusal(unregistered_refusal(way, kind));
  }
  // Named, not a temporary inside co_await: g++ 12 may destroy such a
  // temporary twice.
  Delivery delivery{std::move(frame.message), std::move(frame.payload), std::move(origin), std::move(placed)};
  co_return co_await entry->handler(std::move(delivery));
}

}  // namespace qf::app::transport
