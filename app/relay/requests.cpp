// Requests through the relay and their answers: to another device, to the
// relay itself, pairing-room questions, posts without an answer, and the
// answer to a message another device sent.
#include <atomic>
#include <memory>
#include <utility>
#include <variant>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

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

namespace {

// How one queued frame went, told once: written whole, or dropped.
struct WriteOutcome {
  explicit WriteOutcome(asio::any_io_executor executor) : told(std::move(executor), 1) {}
  std::atomic<bool> written{false};  // set by the writer before it lets go
  asio::experimental::concurrent_channel<void(std::error_code, bool)> told;
};

// Goes with the frame as its hold: let go once the writer is done with the
// frame (after its written hook, when it was written), it lets go of the
// caller's own hold and then tells the waiter.
class TellWhenLetGo {
 public:
  TellWhenLetGo(std::shared_ptr<void> hold, std::shared_ptr<WriteOutcome> outcome)
      : hold_(std::move(hold)), outcome_(std::move(outcome)) {}
  TellWhenLetGo(const TellWhenLetGo&) = delete;
  TellWhenLetGo& operator=(const TellWhenLetGo&) = delete;
  ~TellWhenLetGo() {
    hold_.reset();
    outcome_->told.try_send(std::error_code{}, outcome_->written.load());
  }

 private:
  std::shared_ptr<void> hold_;
  std::shared_ptr<WriteOutcome> outcome_;
};

// The way back of one delivered message: its answer goes to the device that
// sent it, as the reply to it, on the connection it came on (a closed queue
// means that connection has ended, and the answer must not leave on
// another one).
class DeliveryAnswer final : public transport::RelayAnswer {
 public:
  DeliveryAnswer(RelaySender sender, std::string to, std::string reply_to)
      : sender_(std::move(sender)), to_(std::move(to)), reply_to_(std::move(reply_to)) {}

  asio::awaitable<bool> send(proto::Frame answer, std::shared_ptr<void> hold) override {
    auto outcome = std::make_shared<WriteOutcome>(co_await asio::this_coro::executor);
    auto tell = std::make_shared<TellWhenLetGo>(std::move(hold), outcome);
    WrittenHook written = [outcome] { outcome->written.store(true); };
    const bool queued = co_await queue(std::move(answer), std::move(tell), std::move(written));
    if (!queued) co_return false;
    // The writer lets go of the frame once it is written, or the queue drops
    // it when its connection ends; a cancellation of this wait (a shutdown)
    // goes on to the caller.
    co_return co_await outcome->told.async_receive(asio::use_awaitable);
  }

  bool answered() const override { return answered_; }

  // Queues the answer (waiting for room) with what goes with it. False when
  // it was answered before, cannot be encoded, or the queue is closed.
  asio::awaitable<bool> queue(proto::Frame answer, std::shared_ptr<void> hold, WrittenHook written) {
    answered_ = true;
    // Taken out: whoever waits to hear how the frame went must not keep
    // the queue alive, or a queue whose connection ended would keep it.
    RelaySender sender = std::move(sender_);
    if (!sender) co_return false;
    // A large sealed answer becomes the relay's payload where it lies.
    auto encoded = proto::encode_frame(std::move(answer));
    answer = proto::Frame{};
    if (!encoded) co_return false;
    proto::Frame frame{msg::RelaySend{to_, crypto::new_uuid_v4(), reply_to_, false}, std::move(*encoded)};
    co_return co_await sender->send(std::move(frame), std::move(hold), std::move(written));
  }

 private:
  RelaySender sender_;
  const std::string to_;
  const std::string reply_to_;
  bool answered_ = false;
};

}  // namespace

asio::awaitable<void> relay_deliver_task(AppHandle app, RelaySender sender, std::string from, std::string id,
                                         proto::Payload payload) {
  auto inner = proto::decode_frame_in_place(payload);
  if (!inner) co_return;
  const transport::Inbox& inbox = app.net.inbox;
  DeliveryAnswer way_back(std::move(sender), from, std::move(id));
  // Named, not a temporary inside co_await: g++ 12 may destroy such a
  // temporary twice.
  transport::Origin origin = transport::from_relay(std::move(from), &way_back);
  auto answer = co_await inbox.receive(std::move(*inner), std::move(origin));
  // Nothing more when the handler sent its answer itself.
  if (!answer || !*answer || way_back.answered()) co_return;
  WrittenHook no_hook;
  co_await way_back.queue(std::move(**answer), nullptr, std::move(no_hook));
}

}  // namespace qf::app::relay
