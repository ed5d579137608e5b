// The two small channels of the relay connection: the outbound queue that
// every sender of the program fills and the connection's writer drains, and
// the one-shot slots through which a request receives its reply.
//
// Asio's channels know nothing of how many senders a queue has, so the
// queue counts them itself: an OutboundSender is one handle, shared by
// copying the RelaySender pointer; when the last copy goes the queue closes
// once the frames already in it are taken. The writer closes it outright
// when it ends, so that a send after that fails at once instead of filling
// a queue nobody reads.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "app/transport/relay_road.h"
#include "core/protocol/frame.h"

namespace qf::app::relay {

// Frames that may wait in the outbound queue.
inline constexpr std::size_t kOutboundCapacity = 64;

// Called by the writer once it has written a queued frame whole, never when
// the frame is dropped; on the connection's strand, so it must not wait.
using WrittenHook = std::function<void()>;

class OutboundQueue {
 public:
  OutboundQueue(asio::any_io_executor executor, std::size_t capacity);

  // Queues the frame when there is room. False when full or closed.
  bool try_send(proto::Frame frame);
  // Waits for room. False when the queue is (or gets) closed. `hold` goes
  // with the frame and is let go once the writer has written it, or when
  // the frame is dropped (a turn that bounds how many large frames exist);
  // `written` is called before that when it was written.
  asio::awaitable<bool> send(proto::Frame frame, std::shared_ptr<void> hold = nullptr, WrittenHook written = {});

  // What the writer's wait for the next frame found.
  struct Next {
    enum class Kind { kFrame, kIdle, kEnded };
    Kind kind = Kind::kEnded;
    proto::Frame frame;
    std::shared_ptr<void> hold;  // to let go once the frame is written
    WrittenHook written;         // to call once it is written whole
  };
  // The next frame in queue order; kIdle after `idle` without one; kEnded
  // once every sender is gone and the queue is empty, or it was closed.
  asio::awaitable<Next> next(std::chrono::milliseconds idle);

  // Ends the queue now: waiting and later sends fail, queued frames are
  // dropped (and their holds let go) at once.
  void close();
  // Called by the last sender handle as it goes.
  void senders_gone();
  bool closed() const { return closed_.load(); }

  // Test seams, set before the queue is used: `sending` runs inside a
  // send(), between its look at whether the queue is closed and its frame's
  // entry into the channel; `close_waits` inside close() when a send holds
  // that look and entry together, before close() waits for it; `closing`
  // inside close() after the queued frames were dropped and before the
  // channel is closed.
  struct Seams {
    std::function<void()> sending;
    std::function<void()> close_waits;
    std::function<void()> closing;
  };
  void set_seams(Seams seams) { seams_ = std::move(seams); }

 private:
  using Channel = asio::experimental::concurrent_channel<void(std::error_code, proto::Frame, std::shared_ptr<void>,
                                                             WrittenHook)>;
  Channel channel_;
  std::atomic<bool> senders_gone_{false};
  // Set under closing_, which a send holds from its look at it until its
  // frame is in the channel.
  std::mutex closing_;
  std::atomic<bool> closed_{false};
  Seams seams_;
};

// One sending handle of the outbound queue (held as a RelaySender).
class OutboundSender {
 public:
  explicit OutboundSender(std::shared_ptr<OutboundQueue> queue) : queue_(std::move(queue)) {}
  ~OutboundSender() { queue_->senders_gone(); }
  OutboundSender(const OutboundSender&) = delete;
  OutboundSender& operator=(const OutboundSender&) = delete;

  bool try_send(proto::Frame frame) { return queue_->try_send(std::move(frame)); }
  asio::awaitable<bool> send(proto::Frame frame, std::shared_ptr<void> hold = nullptr, WrittenHook written = {}) {
    return queue_->send(std::move(frame), std::move(hold), std::move(written));
  }

 private:
  std::shared_ptr<OutboundQueue> queue_;
};

// A sending handle of the live connection's outbound queue. Copies share
// the handle; the queue counts as released when the last copy goes.
using RelaySender = std::shared_ptr<OutboundSender>;

// A new queue: the first sender handle and the writer's end.
struct OutboundChannel {
  RelaySender sender;
  std::shared_ptr<OutboundQueue> queue;
};
OutboundChannel make_outbound_queue(asio::any_io_executor executor, std::size_t capacity = kOutboundCapacity);

// What a reply slot delivers: the reply frame, "queued by the relay", or
// a failure text.
using RelayReply = transport::RelayOutcome;

struct ReplyState;

// The completing end of a reply slot (what relay_pending holds). The first
// complete() counts; later ones and one whose receiver is gone do nothing.
// Dropped without a value, it closes the slot.
//
// `target` is the device the request went to; a relayed answer from any
// other device does not belong here. None for questions to the relay
// itself, which no device may answer.
class ReplySender {
 public:
  ReplySender(std::shared_ptr<ReplyState> state, std::optional<std::string> target)
      : state_(std::move(state)), target_(std::move(target)) {}
  ~ReplySender();
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  void complete(RelayReply reply);
  // True when a relayed answer from `from` may fill this slot.
  bool answered_by(std::string_view from) const { return target_ && *target_ == from; }

 private:
  std::shared_ptr<ReplyState> state_;
  const std::optional<std::string> target_;
};

// The completing end of a one-shot slot that receives a relay request's
// reply; dropping it without completing closes the slot.
using RelayReplySlot = std::shared_ptr<ReplySender>;

// The waiting end of a reply slot.
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<ReplyState> state) : state_(std::move(state)) {}
  // The reply, or none when the slot was closed without one.
  asio::awaitable<std::optional<RelayReply>> wait();

 private:
  std::shared_ptr<ReplyState> state_;
};

struct ReplySlot {
  RelayReplySlot sender;
  ReplyReceiver receiver;
};
ReplySlot make_reply_slot(asio::any_io_executor executor, std::optional<std::string> target = std::nullopt);

}  // namespace qf::app::relay
