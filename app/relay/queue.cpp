#include "app/relay/queue.h"

#include <mutex>
#include <system_error>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/post.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qf::app::relay {

using asio::experimental::as_tuple;

OutboundQueue::OutboundQueue(asio::any_io_executor executor, std::size_t capacity) : channel_(executor, capacity) {}

bool OutboundQueue::try_send(proto::Frame frame) {
  std::lock_guard lock(closing_);
  if (closed_.load()) return false;
  return channel_.try_send(std::error_code{}, std::move(frame), nullptr, WrittenHook{});
}

asio::awaitable<bool> OutboundQueue::send(proto::Frame frame, std::shared_ptr<void> hold, WrittenHook written) {
  // The look at closed_ and the start of the send are one step under the
  // lock that close() takes to set it: a frame is either in the channel
  // (queued, or waiting for room) before close() drops what it holds, or
  // never enters it. A frame that slipped in after that drop would keep its
  // hold in the closed channel for as long as the queue lives.
  auto initiate = [this](auto handler, proto::Frame f, std::shared_ptr<void> h, WrittenHook w) {
    std::lock_guard lock(closing_);
    const bool closed = closed_.load();
    if (seams_.sending) seams_.sending();
    if (!closed) {
      channel_.async_send(std::error_code{}, std::move(f), std::move(h), std::move(w), std::move(handler));
      return;
    }
    // Closed: the frame and its hold go as this returns; the sender hears so
    // through its executor, as from the channel.
    auto executor = asio::get_associated_executor(handler, channel_.get_executor());
    asio::post(executor, [handler = std::move(handler)]() mutable {
      std::move(handler)(asio::experimental::error::make_error_code(asio::experimental::error::channel_closed));
    });
  };
  auto token = as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(std::error_code)>(
      initiate, token, std::move(frame), std::move(hold), std::move(written));
  co_return !ec;
}

asio::awaitable<OutboundQueue::Next> OutboundQueue::next(std::chrono::milliseconds idle) {
  using namespace asio::experimental::awaitable_operators;
  Next out;
  bool got = false;
  channel_.try_receive([&](std::error_code ec, proto::Frame frame, std::shared_ptr<void> hold, WrittenHook written) {
    if (ec) return;
    got = true;
    out.frame = std::move(frame);
    out.hold = std::move(hold);
    out.written = std::move(written);
  });
  if (got) {
    out.kind = Next::Kind::kFrame;
    co_return out;
  }
  // Read after the queue was found empty: a last sender that went before
  // this point either closed the channel or left frames that the next call
  // takes first.
  if (senders_gone_.load() || closed_.load()) co_return out;
  asio::steady_timer timer(co_await asio::this_coro::executor, idle);
  auto outcome = co_await (channel_.async_receive(as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    auto [ec] = std::get<1>(outcome);
    out.kind = ec ? Next::Kind::kEnded : Next::Kind::kIdle;
    co_return out;
  }
  auto [ec, frame, hold, written] = std::move(std::get<0>(outcome));
  if (ec) co_return out;
  out.kind = Next::Kind::kFrame;
  out.frame = std::move(frame);
  out.hold = std::move(hold);
  out.written = std::move(written);
  co_return out;
}

void OutboundQueue::close() {
  {
    // Once set under the lock, no send starts: what is in the channel now is
    // all it will ever hold.
    std::unique_lock lock(closing_, std::try_to_lock);
    if (!lock.owns_lock()) {
      if (seams_.close_waits) seams_.close_waits();
      lock.lock();
    }
    closed_.store(true);
  }
  // Cancelling first releases senders that wait for room; closing alone
  // would leave them waiting.
  channel_.cancel();
  // The frames still queued go now, not with the queue's last handle: each
  // may hold a large turn, and whoever waits to hear how its frame went
  // hears it now.
  while (channel_.try_receive([](std::error_code, proto::Frame, std::shared_ptr<void>, WrittenHook) {})) {
  }
  if (seams_.closing) seams_.closing();
  channel_.close();
}

void OutboundQueue::senders_gone() {
  senders_gone_.store(true);
  // Frames still queued are written first; the writer ends when it finds
  // the queue empty. An empty queue is closed now so that a waiting writer
  // wakes.
  if (!channel_.ready()) channel_.close();
}

OutboundChannel make_outbound_queue(asio::any_io_executor executor, std::size_t capacity) {
  auto queue = std::make_shared<OutboundQueue>(std::move(executor), capacity);
  return OutboundChannel{std::make_shared<OutboundSender>(queue), queue};
}

// ---------------------------------------------------------------------------
// Reply slots

struct ReplyState {
  explicit ReplyState(asio::any_io_executor executor) : channel(std::move(executor), 1) {}
  asio::experimental::concurrent_channel<void(std::error_code, RelayReply)> channel;
  std::atomic<bool> completed{false};
};

ReplySender::~ReplySender() {
  if (!state_->completed.exchange(true)) state_->channel.close();
}

void ReplySender::complete(RelayReply reply) {
  if (state_->completed.exchange(true)) return;
  state_->channel.try_send(std::error_code{}, std::move(reply));
}

asio::awaitable<std::optional<RelayReply>> ReplyReceiver::wait() {
  auto [ec, reply] = co_await state_->channel.async_receive(as_tuple(asio::use_awaitable));
  // A cancelled wait (a deadline, or the task ending) is no closed slot:
  // the cancellation goes on to the caller instead of passing for silence.
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
  if (ec) co_return std::nullopt;
  co_return std::optional<RelayReply>(std::move(reply));
}

ReplySlot make_reply_slot(asio::any_io_executor executor, std::optional<std::string> target) {
  auto state = std::make_shared<ReplyState>(std::move(executor));
  return ReplySlot{std::make_shared<ReplySender>(state, std::move(target)), ReplyReceiver(state)};
}

}  // namespace qf::app::relay
