// The outbound queue's ends: order, the close when the last sender goes,
// the close by an ended writer; and the one-shot reply slots.
#include "app/relay/queue.h"

#include <future>
#include <memory>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/test_device.h"

namespace qf::test {
namespace {

using app::relay::OutboundQueue;

proto::Frame room_frame(std::string room) { return proto::Frame{msg::RelayPairOpen{std::move(room)}, {}}; }

TEST(OutboundQueue, TheWriterDrainsInOrderThenEndsWhenTheLastSenderIsGone) {
  TestRuntime runtime;
  auto [sender, queue] = app::relay::make_outbound_queue(runtime.io().get_executor(), 4);
  app::relay::RelaySender copy = sender;
  ASSERT_TRUE(sender->try_send(room_frame("a")));
  ASSERT_TRUE(copy->try_send(room_frame("b")));
  sender.reset();
  copy.reset();  // the last handle: frames already queued are still written
  for (const char* room : {"a", "b"}) {
    auto next = runtime.run(queue->next(std::chrono::hours(1)));
    ASSERT_EQ(next.kind, OutboundQueue::Next::Kind::kFrame);
    EXPECT_EQ(next.frame, room_frame(room));
  }
  EXPECT_EQ(runtime.run(queue->next(std::chrono::hours(1))).kind, OutboundQueue::Next::Kind::kEnded);
}

// A large frame's turn goes with it through the queue: held while it waits
// and while the writer writes it, let go once the writer is done with it.
TEST(OutboundQueue, AHoldGoesWithItsFrameUntilTheWriterIsDoneWithIt) {
  TestRuntime runtime;
  auto [sender, queue] = app::relay::make_outbound_queue(runtime.io().get_executor(), 4);
  auto hold = std::make_shared<int>(1);
  const std::weak_ptr<int> watch = hold;
  ASSERT_TRUE(runtime.run(sender->send(room_frame("large"), std::move(hold))));
  EXPECT_FALSE(watch.expired()) << "held while it waits in the queue";
  {
    auto next = runtime.run(queue->next(std::chrono::hours(1)));
    ASSERT_EQ(next.kind, OutboundQueue::Next::Kind::kFrame);
    EXPECT_EQ(next.frame, room_frame("large"));
    EXPECT_FALSE(watch.expired()) << "held while the writer has it";
  }
  EXPECT_TRUE(watch.expired()) << "let go with the written frame";
}

TEST(OutboundQueue, AnEndedWriterMakesSendsFailAtOnce) {
  TestRuntime runtime;
  auto [sender, queue] = app::relay::make_outbound_queue(runtime.io().get_executor(), 1);
  ASSERT_TRUE(sender->try_send(room_frame("a")));
  EXPECT_FALSE(sender->try_send(room_frame("full"))) << "no room";
  queue->close();
  EXPECT_FALSE(sender->try_send(room_frame("late")));
  EXPECT_FALSE(runtime.run(sender->send(room_frame("late"))));
  EXPECT_EQ(runtime.run(queue->next(std::chrono::hours(1))).kind, OutboundQueue::Next::Kind::kEnded);
}

// A send under way as the queue closes: close() drops what the channel
// holds, and a frame that reaches the channel after that must not be
// accepted, or its hold (a large turn, the relay-copy gate) stays in the
// closed channel for as long as the queue lives. The sender stops after it
// found the queue open and before its frame enters the channel, and goes on
// when close() either waits for it (the look and the entry are one step) or
// has dropped what the channel held (they are not: the frame then comes in
// after the drop).
TEST(OutboundQueue, ASendThatMeetsACloseUnderWayLetsGoOfItsHold) {
  TestRuntime runtime;
  auto [sender, queue] = app::relay::make_outbound_queue(runtime.io().get_executor(), 4);
  std::promise<void> at_send;
  std::promise<void> go;
  std::once_flag going;
  const auto let_go_on = [&] { std::call_once(going, [&] { go.set_value(); }); };
  std::future<bool> sent;
  app::relay::OutboundQueue::Seams seams;
  seams.sending = [&] {
    at_send.set_value();
    go.get_future().wait();
  };
  seams.close_waits = let_go_on;
  seams.closing = [&] {
    let_go_on();
    // The send has ended (either way) before the channel closes; the limit
    // bounds only a send that hangs.
    EXPECT_EQ(sent.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the send hangs";
  };
  queue->set_seams(seams);
  auto hold = std::make_shared<int>(1);
  const std::weak_ptr<int> watch = hold;
  sent = asio::co_spawn(runtime.io(), sender->send(room_frame("late"), std::move(hold)), asio::use_future);
  ASSERT_EQ(at_send.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  queue->close();
  // Accepted before the close took the queue (then dropped by it), or never:
  // either way the hold is let go by the time close() returns.
  sent.get();
  EXPECT_TRUE(watch.expired()) << "the hold of a frame that entered a closed queue stays there";
  EXPECT_EQ(runtime.run(queue->next(std::chrono::hours(1))).kind, OutboundQueue::Next::Kind::kEnded);
}

TEST(OutboundQueue, IdleAfterTheKeepAliveTime) {
  TestRuntime runtime;
  auto [sender, queue] = app::relay::make_outbound_queue(runtime.io().get_executor(), 4);
  EXPECT_EQ(runtime.run(queue->next(std::chrono::milliseconds(20))).kind, OutboundQueue::Next::Kind::kIdle);
}

TEST(ReplySlot, FirstCompletionWinsAndADroppedSlotReadsAsClosed) {
  TestRuntime runtime;
  auto slot = app::relay::make_reply_slot(runtime.io().get_executor());
  slot.sender->complete(std::string("first"));
  slot.sender->complete(std::string("second"));
  auto got = runtime.run(slot.receiver.wait());
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<std::string>(*got), "first");

  auto dropped = app::relay::make_reply_slot(runtime.io().get_executor());
  dropped.sender.reset();
  EXPECT_FALSE(runtime.run(dropped.receiver.wait()));

  // Completing a slot whose receiver is gone does nothing.
  auto orphan = app::relay::make_reply_slot(runtime.io().get_executor());
  { auto gone = std::move(orphan.receiver); }
  orphan.sender->complete(std::string("nobody"));
}

}  // namespace
}  // namespace qf::test
