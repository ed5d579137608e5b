// Requests through the relay and their answers: to another device, to the
// relay itself, pairing-room questions, posts without an answer, and the
// answer to a message another device sent.
#include <memory>
#include <utility>
#include <variant>

#include <asio/this_coro.hpp>

#include "app/relay/queue.h"
#include "app/relay/relay.h"
#include "app/transport/inbox.h"
#include "core/async/deadline.h"
#include "core/crypto/encoding.h"

namespace qf::app::relay {
namespace {

RelaySender current_sender(AppState& state) {
  auto tx = relay_state(state).relay_tx.lock();
  return tx->has_value() ? **tx : nullptr;
}

// One request's entry in relay_pending, removed however the request ends:
// answered, timed out, refused by a closed queue, or its task cancelled. An
// entry that another request took over under the same id is left alone.
class PendingEntry {
 public:
  PendingEntry(AppState& state, std::string id, RelayReplySlot slot) : state_(state), id_(std::move(id)) {
    mine_ = slot.get();
    RelayReplySlot replaced;
    {
      auto pending = relay_state(state_).relay_pending.lock();
      RelayReplySlot& entry = (*pending)[id_];
      replaced = std::move(entry);
      entry = std::move(slot);
    }
    // `replaced` closes its slot here, outside the lock.
  }
  ~PendingEntry() {
    RelayReplySlot taken;
    auto pending = relay_state(state_).relay_pending.lock();
    auto it = pending->find(id_);
    if (it != pending->end() && it->second.get() == mine_) {
      taken = std::move(it->second);
      pending->erase(it);
    }
  }
  PendingEntry(const PendingEntry&) = delete;
  PendingEntry& operator=(const PendingEntry&) = delete;

 private:
  AppState& state_;
  std::string id_;
  const ReplySender* mine_ = nullptr;
};

// What waiting on a slot found.
struct Waited {
  bool timed_out = false;
  std::optional<RelayReply> reply;  // none: the slot was closed without one
};

// Queues `frame` (waiting for room), then waits up to `limit` on the slot.
// False in `queued` when the queue was closed.
struct Exchange {
  bool queued = false;
  Waited waited;
};

asio::awaitable<Exchange> send_and_wait(RelaySender sender, proto::Frame frame, ReplyReceiver receiver,
                                        milliseconds limit, std::shared_ptr<void> hold = nullptr) {
  Exchange out;
  out.queued = co_await sender->send(std::move(frame), std::move(hold));
  // The request holds no handle of the queue while it waits: the queue ends
  // with its connection, not with the slowest request.
  sender.reset();
  if (!out.queued) co_return out;
  auto got = co_await async::with_deadline(receiver.wait(), limit);
  if (!got) {
    out.waited.timed_out = true;
  } else {
    out.waited.reply = std::move(*got);
  }
  co_return out;
}

}  // namespace

asio::awaitable<transport::RelayOutcome> relay_request(AppState& state, std::string device_id, proto::Frame inner,
                                                       bool queue, milliseconds limit, std::shared_ptr<void> hold) {
  RelaySender sender = current_sender(state);
  if (!sender) co_return std::string(transport::kRelayOffline);
  const std::string id = crypto::new_uuid_v4();
  // Encoded where it lies when it was sealed with room for it, and in any
  // case not kept beside its encoding while the reply is awaited: a large
  // sealed frame is held once, and only until the writer has sent it.
  auto encoded = proto::encode_frame(std::move(inner));
  inner = proto::Frame{};
  if (!encoded) co_return encoded.error().display();
  ReplySlot slot = make_reply_slot(co_await asio::this_coro::executor, device_id);
  PendingEntry entry(state, id, std::move(slot.sender));
  proto::Frame frame{msg::RelaySend{std::move(device_id), id, std::nullopt, queue}, std::move(*encoded)};
  Exchange exchange =
      co_await send_and_wait(std::move(sender), std::move(frame), slot.receiver, limit, std::move(hold));
  if (!exchange.queued) co_return std::string(transport::kRelayOffline);
  if (exchange.waited.timed_out) co_return std::string(transport::kRelaySilent);
  if (!exchange.waited.reply) co_return std::string(transport::kRelayDropped);
  co_return std::move(*exchange.waited.reply);
}

asio::awaitable<Result<proto::Frame, std::string>> ask_relay(AppState& state, RequestBuilder build,
                                                             milliseconds limit) {
  RelaySender sender = current_sender(state);
  if (!sender) co_return Unexpected{std::string(transport::kRelayOffline)};
  const std::string id = crypto::new_uuid_v4();
  proto::Frame frame{build(id), {}};
  ReplySlot slot = make_reply_slot(co_await asio::this_coro::executor);
  PendingEntry entry(state, id, std::move(slot.sender));
  Exchange exchange = co_await send_and_wait(std::move(sender), std::move(frame), slot.receiver, limit);
  if (!exchange.queued) co_return Unexpected{std::string(transport::kRelayOffline)};
  if (exchange.waited.reply) {
    if (auto* reply = std::get_if<proto::Frame>(&*exchange.waited.reply)) co_return std::move(*reply);
    if (auto* text = std::get_if<std::string>(&*exchange.waited.reply)) co_return Unexpected{std::move(*text)};
  }
  // The relay keeping a question to itself for later is no answer either.
  co_return Unexpected{std::string(transport::kRelaySilent)};
}

asio::awaitable<Result<std::string, std::string>> relay_pair_join(AppState& state, std::string room,
                                                                  milliseconds limit) {
  RelaySender sender = current_sender(state);
  if (!sender) co_return Unexpected{std::string(transport::kRelayOffline)};
  const std::string id = crypto::new_uuid_v4();
  proto::Frame frame{msg::RelayPairJoin{id, std::move(room)}, {}};
  ReplySlot slot = make_reply_slot(co_await asio::this_coro::executor);
  PendingEntry entry(state, id, std::move(slot.sender));
  Exchange exchange = co_await send_and_wait(std::move(sender), std::move(frame), slot.receiver, limit);
  if (!exchange.queued) co_return Unexpected{std::string(transport::kRelayOffline)};
  const auto* reply = exchange.waited.reply ? std::get_if<proto::Frame>(&*exchange.waited.reply) : nullptr;
  const auto* peer = reply ? std::get_if<msg::RelayPairPeer>(&reply->message) : nullptr;
  // Whatever else happened (time, a status answer, even the connection's
  // end), the joiner only learns that the relay gave no usable answer.
  if (peer == nullptr) co_return Unexpected{std::string(transport::kRelaySilent)};
  if (peer->device_id) co_return *peer->device_id;
  if (peer->error) co_return Unexpected{*peer->error};
  co_return Unexpected{std::string(transport::kRelayRoomNotFound)};
}

void relay_post(AppState& state, msg::Message message) {
  // relay_tx stays locked during the try, so the frame cannot reach a queue
  // that was already replaced.
  auto tx = relay_state(state).relay_tx.lock();
  if (!tx->has_value()) return;
  (**tx)->try_send(proto::Frame{std::move(message), {}});
}

void post_room_message(AppState& state, msg::Message message) {
  RelaySender sender = current_sender(state);
  if (!sender) return;
  auto& data = relay_state(state);
  {
    auto backlog = data.room_backlog.lock();
    // Behind frames already waiting, so that an open and its close keep
    // their order.
    if (backlog->empty() && sender->try_send(proto::Frame{message, {}})) return;
    if (backlog->size() >= kRoomBacklogLimit) return;
    backlog->push_back(proto::Frame{std::move(message), {}});
  }
  data.room_wake.wake_one();
}

asio::awaitable<void> relay_deliver_task(AppHandle app, RelaySender sender, std::string from, std::string id,
                                         proto::Payload payload) {
  auto inner = proto::decode_frame_in_place(payload);
  if (!inner) co_return;
  const transport::Inbox& inbox = app.net.inbox;
  // Named, not a temporary inside co_await: g++ 12 may destroy such a
  // temporary twice.
  transport::Origin origin = transport::from_relay(from);
  auto answer = co_await inbox.receive(std::move(*inner), std::move(origin));
  if (!answer || !*answer) co_return;
  // A large sealed answer becomes the relay's payload where it lies.
  auto encoded = proto::encode_frame(std::move(**answer));
  answer->reset();
  if (!encoded) co_return;
  proto::Frame frame{msg::RelaySend{std::move(from), crypto::new_uuid_v4(), std::move(id), false},
                     std::move(*encoded)};
  // A closed queue: the connection it came on has ended, and the answer
  // must not leave on another one.
  co_await sender->send(std::move(frame));
}

}  // namespace qf::app::relay
