// Requests through the relay against the test relay: what each caller makes
// of the relay's answers, answers that must be dropped, the outbound queue
// when it is full, pairing-room questions and the hand-over of delivered
// messages.
#include <future>
#include <mutex>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "app/relay/queue.h"
#include "core/async/deadline.h"
#include "relay_fixture.h"
#include "support/eventually.h"
#include "support/test_relay/virtual_device.h"

namespace qf::test {
namespace {

using app::transport::RelayOutcome;
using app::transport::RelayQueued;

// What the test device's inbox saw by the relay way; it answers a hello
// with an ack and an ack with nothing.
struct Inbox {
  std::mutex mu;
  std::vector<std::pair<std::string, proto::Frame>> got;  // from, inner frame
  std::size_t size() {
    std::lock_guard lock(mu);
    return got.size();
  }
  std::vector<std::pair<std::string, proto::Frame>> all() {
    std::lock_guard lock(mu);
    return got;
  }
};

void record_deliveries(TestDevice& d, std::shared_ptr<Inbox> inbox) {
  using app::transport::Answer;
  using app::transport::Delivery;
  auto record = [inbox](Delivery d) -> asio::awaitable<Answer> {
    const bool answer = std::holds_alternative<msg::Hello>(d.message);
    {
      std::lock_guard lock(inbox->mu);
      inbox->got.emplace_back(d.origin.sender.value_or("?"), proto::Frame{std::move(d.message), std::move(d.payload)});
    }
    if (!answer) co_return std::nullopt;
    co_return proto::Frame{msg::Ack{true, std::string("hello seen")}, {}};
  };
  d.host.inbox.add<msg::Hello>(app::transport::Way::kRelay, record);
  d.host.inbox.add<msg::Ack>(app::transport::Way::kRelay, record);
}

proto::Frame hello_frame() { return proto::Frame{msg::Hello{msg::DeviceInfo{kIdB, "B", "linux", ""}, 1}, {}}; }
proto::Frame ack_frame(std::string text) { return proto::Frame{msg::Ack{true, std::move(text)}, {}}; }

class RelayRequests : public RelayClientTest {
 protected:
  void connect(app::Timings timings = relay_test_timings()) {
    a = device(kIdA, timings);
    record_deliveries(*a, inbox);
    supervise(*a);
    ASSERT_TRUE(eventually([&] { return app::relay::relay_connected(*a->state); }));
    auto vb = VirtualDevice::connect_as(*relay, kIdB, secret_of(kIdB));
    ASSERT_TRUE(vb) << vb.error().detail();
    b = std::move(*vb);
  }

  std::future<RelayOutcome> request(std::string to, proto::Frame inner, bool queue,
                                    std::chrono::milliseconds limit = 10s) {
    return asio::co_spawn(runtime.io(),
                          app::relay::relay_request(*a->state, std::move(to), std::move(inner), queue, limit),
                          asio::use_future);
  }

  // Results have no empty state, which a future needs.
  template <class T>
  static asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> op) {
    co_return co_await std::move(op);
  }

  std::future<std::optional<Result<proto::Frame, std::string>>> ask(app::relay::RequestBuilder build,
                                                                    std::chrono::milliseconds limit = 10s) {
    return asio::co_spawn(runtime.io(), boxed(app::relay::ask_relay(*a->state, std::move(build), limit)),
                          asio::use_future);
  }

  std::future<std::optional<Result<std::string, std::string>>> join(std::string room,
                                                                    std::chrono::milliseconds limit = 10s) {
    return asio::co_spawn(runtime.io(), boxed(app::relay::relay_pair_join(*a->state, std::move(room), limit)),
                          asio::use_future);
  }

  // B takes the next delivery (waiting at most `limit`) and answers it with
  // `answer`.
  msg::RelayDeliver answer_next(const proto::Frame& answer, std::chrono::milliseconds limit = 10s) {
    auto delivered = b->next("relay_deliver", limit);
    EXPECT_TRUE(delivered);
    if (!delivered) return {};
    auto m = std::get<msg::RelayDeliver>(delivered->message);
    EXPECT_TRUE(b->relay_send(kIdA, answer, false, m.id));
    return m;
  }

  std::size_t pending() { return app::relay::relay_state(*a->state).relay_pending.lock()->size(); }

  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  std::unique_ptr<TestDevice> a;
  std::unique_ptr<VirtualDevice> b;
};

// Each waits at most `bound` for the request to end: a failure's bound only,
// longer than the limit the request was given.
template <class T>
T get(std::future<std::optional<T>>& f, std::chrono::seconds bound = 20s) {
  if (f.wait_for(bound) != std::future_status::ready) throw std::runtime_error("request did not end");
  return std::move(*f.get());
}
template <class T>
T get(std::future<std::optional<T>>&& f, std::chrono::seconds bound = 20s) {
  return get(f, bound);
}
template <class T>
T get(std::future<T>& f, std::chrono::seconds bound = 20s) {
  if (f.wait_for(bound) != std::future_status::ready) throw std::runtime_error("request did not end");
  return f.get();
}
template <class T>
T get(std::future<T>&& f, std::chrono::seconds bound = 20s) {
  return get(f, bound);
}

std::string text_of(const RelayOutcome& outcome) {
  if (const auto* text = std::get_if<std::string>(&outcome)) return *text;
  if (std::holds_alternative<RelayQueued>(outcome)) return "<queued>";
  return "<frame>";
}

TEST_F(RelayRequests, EachCallerMapsTheRelaysAnswersItsOwnWay) {
  connect();
  // relay_request: B answers; the relay keeps it; the relay refuses.
  {
    auto answered = request(kIdB, hello_frame(), false);
    const auto delivered = answer_next(ack_frame("from B"));
    EXPECT_EQ(delivered.from, kIdA);
    EXPECT_EQ(delivered.reply_to, std::nullopt);
    auto outcome = get(answered);
    ASSERT_TRUE(std::holds_alternative<proto::Frame>(outcome)) << text_of(outcome);
    EXPECT_EQ(std::get<proto::Frame>(outcome), ack_frame("from B"));
    const auto sent = relay->frames(kIdA, "relay_send");
    ASSERT_EQ(sent.size(), 1u);
    const auto& send = std::get<msg::RelaySend>(sent[0].frame.message);
    EXPECT_EQ(send.to, kIdB);
    EXPECT_EQ(send.id.size(), 36u) << "a UUID";
    EXPECT_EQ(send.reply_to, std::nullopt);
    EXPECT_FALSE(send.queue);
    EXPECT_EQ(sent[0].frame.payload, *proto::encode_frame(hello_frame())) << "the whole inner frame";
  }
  struct Case {
    std::function<void()> arrange;
    std::string to;
    bool queue;
    std::string request_outcome;
    std::string ask_outcome;  // the same relay_send, asked through ask_relay
    const char* why;
  };
  const Case cases[] = {
      {[&] { relay->add_send_fault({SendFault::Kind::kQueuedAnswer}); }, kIdB, false, "<queued>",
       "сервер не ответил", "queued: the request succeeds without a reply, a question gets no answer"},
      {[&] { relay->set_offline_error(std::nullopt); }, kIdC, false, "не доставлено", "не доставлено",
       "not delivered without a text"},
      {[&] { relay->set_offline_error("device not connected"); }, kIdC, false, "device not connected",
       "device not connected", "the relay's own text"},
      {[&] {}, kIdC, true, "<queued>", "сервер не ответил", "held for an offline device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    c.arrange();
    auto requested = request(c.to, hello_frame(), c.queue);
    EXPECT_EQ(text_of(get(requested)), c.request_outcome);
    c.arrange();
    auto asked = ask([&](const std::string& id) { return msg::RelaySend{c.to, id, std::nullopt, c.queue}; });
    auto answer = get(asked);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.ask_outcome);
    relay->clear_send_faults();
    EXPECT_EQ(pending(), 0u) << "no slot stays behind";
  }
  // A corrupted answer gives the decoding error's text.
  {
    relay->add_send_fault({SendFault::Kind::kCorrupt, kIdB, kIdA});
    auto corrupted = request(kIdB, hello_frame(), false);
    answer_next(ack_frame("from B"));
    EXPECT_EQ(text_of(get(corrupted)), proto::FrameError::bad_magic().display());
  }
  // The relay's own answer to a question is the whole frame.
  {
    auto turn = ask([](const std::string& id) { return msg::RelayTurn{id}; });
    auto answer = get(turn);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(std::holds_alternative<msg::RelayTurnCreds>(answer->message));
  }
}

TEST_F(RelayRequests, TimeOutsAndAnEndedConnection) {
  connect();
  struct Case {
    bool end_connection;
    std::string outcome;
    const char* why;
  };
  const Case cases[] = {
      {false, "сервер не ответил", "no answer in time"},
      {true, "связь с сервером прервалась", "the connection ended while waiting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(eventually([&] { return app::relay::relay_connected(*a->state); }));
    relay->add_send_fault({SendFault::Kind::kDrop});
    const auto mark = relay->mark();
    auto requested = request(kIdB, hello_frame(), false, c.end_connection ? 20s : 1500ms);
    ASSERT_TRUE(relay->wait_frame(kIdA, "relay_send", 10s, mark));
    if (c.end_connection) {
      ASSERT_TRUE(relay->close_session(kIdA));
    }
    EXPECT_EQ(text_of(get(requested)), c.outcome);
    relay->clear_send_faults();
    EXPECT_EQ(pending(), 0u);
  }
  // A request whose task is cancelled while it waits leaves no slot.
  {
    ASSERT_TRUE(eventually([&] { return app::relay::relay_connected(*a->state); }));
    relay->add_send_fault({SendFault::Kind::kDrop});
    const auto mark = relay->mark();
    // The request and its cancellation on one strand: a signal is not to be
    // emitted from another thread while its operation runs.
    auto strand = asio::make_strand(runtime.io());
    asio::cancellation_signal cancel;
    auto requested = asio::co_spawn(
        strand, app::relay::relay_request(*a->state, kIdB, hello_frame(), false, 20s),
        asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    ASSERT_TRUE(relay->wait_frame(kIdA, "relay_send", 10s, mark));
    EXPECT_EQ(pending(), 1u);
    asio::post(strand, [&] { cancel.emit(asio::cancellation_type::all); });
    ASSERT_EQ(requested.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(pending(), 0u);
    relay->clear_send_faults();
  }

  // Not connected: at once, and nothing is left behind.
  ASSERT_TRUE(eventually([&] { return app::relay::relay_connected(*a->state); }));
  a->state->config.lock()->relay_enabled = false;
  app::relay::relay_state(*a->state).relay_notify.wake_one();
  ASSERT_TRUE(eventually([&] { return !app::relay::relay_connected(*a->state); }));
  auto offline = request(kIdB, hello_frame(), false);
  EXPECT_EQ(text_of(get(offline)), "нет связи с сервером");
  auto asked = ask([](const std::string& id) { return msg::RelayTurn{id}; });
  EXPECT_EQ(get(asked).error(), "нет связи с сервером");
  EXPECT_EQ(get(join("room")).error(), "нет связи с сервером") << "join";
  EXPECT_EQ(pending(), 0u);
}

TEST_F(RelayRequests, AnswersNobodyWaitsForAreDroppedNeverDispatched) {
  connect();
  auto vc = VirtualDevice::connect_as(*relay, kIdC, secret_of(kIdC));
  ASSERT_TRUE(vc) << vc.error().detail();
  auto c = std::move(*vc);

  // An answer after the time-out.
  auto late = request(kIdB, hello_frame(), false, 300ms);
  auto delivered = b->next("relay_deliver");
  ASSERT_TRUE(delivered);
  const auto first = std::get<msg::RelayDeliver>(delivered->message);
  EXPECT_EQ(text_of(get(late)), "сервер не ответил");
  ASSERT_TRUE(b->relay_send(kIdA, ack_frame("too late"), false, first.id));

  // An answer to an id nobody used.
  ASSERT_TRUE(b->relay_send(kIdA, ack_frame("unknown"), false, std::string("no-such-request")));

  // An answer from a device the request did not go to: the real answer
  // still reaches the request afterwards.
  auto waiting = request(kIdB, hello_frame(), false);
  delivered = b->next("relay_deliver");
  ASSERT_TRUE(delivered);
  const auto second = std::get<msg::RelayDeliver>(delivered->message);
  ASSERT_TRUE(c->relay_send(kIdA, ack_frame("from C"), false, second.id));
  // The relay passes frames of one sender in order; C's went before this
  // message from C, which the hook does see.
  ASSERT_TRUE(c->relay_send(kIdA, hello_frame()));
  ASSERT_TRUE(eventually([&] { return inbox->size() == 1; }));
  ASSERT_TRUE(b->relay_send(kIdA, ack_frame("from B"), false, second.id));
  auto outcome = get(waiting);
  ASSERT_TRUE(std::holds_alternative<proto::Frame>(outcome)) << text_of(outcome);
  EXPECT_EQ(std::get<proto::Frame>(outcome), ack_frame("from B"));

  // B's late and unknown answers went before its message below; only that
  // message is handed over.
  ASSERT_TRUE(b->relay_send(kIdA, hello_frame()));
  ASSERT_TRUE(eventually([&] { return inbox->size() == 2; }));
  const auto got = inbox->all();
  EXPECT_EQ(got[0].first, kIdC);
  EXPECT_EQ(got[1].first, kIdB);
  for (const auto& [from, frame] : got) EXPECT_EQ(frame, hello_frame());
}

TEST_F(RelayRequests, DeliveredMessagesAreAnsweredUnderANewIdAndNeverQueued) {
  connect();
  const auto mark = relay->mark();
  auto sent = b->relay_send(kIdA, hello_frame());
  ASSERT_TRUE(sent);
  auto answer = b->next("relay_deliver");
  ASSERT_TRUE(answer);
  const auto& back = std::get<msg::RelayDeliver>(answer->message);
  EXPECT_EQ(back.from, kIdA);
  EXPECT_EQ(back.reply_to, *sent);
  EXPECT_EQ(*proto::decode_frame(answer->payload), ack_frame("hello seen"));
  auto recorded = relay->wait_frame(kIdA, "relay_send", 10s, mark);
  ASSERT_TRUE(recorded);
  const auto& send = std::get<msg::RelaySend>(recorded->frame.message);
  EXPECT_EQ(send.to, kIdB);
  EXPECT_NE(send.id, *sent) << "a new id";
  EXPECT_EQ(send.id.size(), 36u);
  EXPECT_EQ(send.reply_to, *sent);
  EXPECT_FALSE(send.queue);

  // A message the hook does not answer produces no frame at all: the hello
  // after it is answered, and it is the only second answer.
  ASSERT_TRUE(b->relay_send(kIdA, ack_frame("no answer for this")));
  auto after = b->relay_send(kIdA, hello_frame());
  ASSERT_TRUE(after);
  auto second = b->next("relay_deliver");
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<msg::RelayDeliver>(second->message).reply_to, *after);
  ASSERT_TRUE(eventually([&] { return inbox->size() == 3; }));
  EXPECT_EQ(relay->count(kIdA, "relay_send"), 2u);
}

TEST_F(RelayRequests, AFullQueueDropsPostsButRequestsAndRoomMessagesWait) {
  connect();
  // The queue drains slowly on a loaded machine (the large frame and every
  // filler go first): the limits here bound only a request or a frame that
  // never comes.
  constexpr auto kDrained = 120s;
  // The relay stops reading A at most one frame later, and a frame larger
  // than the socket buffers keeps the writer busy.
  relay->set_reading(kIdA, false);
  app::relay::RelaySender sender;
  {
    auto tx = app::relay::relay_state(*a->state).relay_tx.lock();
    sender = **tx;
  }
  const auto mark = relay->mark();
  ASSERT_TRUE(sender->try_send(proto::Frame{msg::RelayPairOpen{"last read"}, {}}));
  ASSERT_TRUE(relay->wait_stopped_reading(kIdA, kDrained));
  ASSERT_TRUE(sender->try_send(proto::Frame{msg::RelayPairOpen{"big"}, crypto::Bytes(32u << 20, 7)}));
  // Fill the queue to the brim.
  ASSERT_TRUE(eventually([&] { return sender->try_send(proto::Frame{msg::RelayPairOpen{"filler"}, {}}) == false; }));
  while (sender->try_send(proto::Frame{msg::RelayPairOpen{"filler"}, {}})) {
  }
  sender.reset();

  app::relay::relay_post(*a->state, msg::RelayPairOpen{"posted"});
  auto requested = request(kIdB, hello_frame(), false, kDrained);
  app::relay::post_room_message(*a->state, msg::RelayPairOpen{"room"});
  app::relay::post_room_message(*a->state, msg::RelayPairClose{"room"});
  EXPECT_EQ(requested.wait_for(0s), std::future_status::timeout) << "the request waits for room";

  relay->set_reading(kIdA, true);
  answer_next(ack_frame("from B"), kDrained);
  EXPECT_TRUE(std::holds_alternative<proto::Frame>(get(requested, 2 * kDrained)));
  auto close = relay->wait_frame(kIdA, "relay_pair_close", kDrained, mark);
  ASSERT_TRUE(close) << "the room message waited for room";
  // Everything queued before the close has been read by now.
  std::vector<std::string> opened;
  for (const auto& f : relay->frames(kIdA, "relay_pair_open")) {
    if (f.seq < mark) continue;
    const auto& room = std::get<msg::RelayPairOpen>(f.frame.message).room;
    if (room != "filler") opened.push_back(room);
    if (room == "room") {
      EXPECT_LT(f.seq, close->seq) << "open and close keep their order";
    }
  }
  EXPECT_EQ(opened, (std::vector<std::string>{"last read", "big", "room"})) << "the post was dropped";
}

// A handler that sends its answer to a delivered message itself hears
// whether the link wrote it: yes once the frame has gone to the relay, no
// when the link gave up on it first (here the relay stopped reading and the
// write ran out of time). Either way the hold it gave goes with the frame:
// it lives until the link is done with the frame (the stuck write's
// deadline has run out by the time it goes), and by the time the handler
// hears, it has been let go.
TEST_F(RelayRequests, AnAnswerItsHandlerSendsTellsWhetherTheLinkWroteIt) {
  app::Timings timings = relay_test_timings();
  timings.relay_write_limit = 2s;
  timings.relay_backoff_first = 100ms;
  connect(timings);
  struct Heard {
    std::mutex mu;
    std::vector<std::pair<bool, bool>> got;  // written, the hold let go by then
    std::uint64_t run_out_at_let_go = 0;     // A's deadlines run out when the last hold went
    std::size_t size() {
      std::lock_guard lock(mu);
      return got.size();
    }
  };
  auto heard = std::make_shared<Heard>();
  asio::io_context& a_io = a->app_runtime->io();
  a->host.inbox.add<msg::Leave>(app::transport::Way::kRelay,
                                [heard, &a_io](app::transport::Delivery d) -> asio::awaitable<app::transport::Answer> {
                                  const std::string what = std::get<msg::Leave>(d.message).device_id;
                                  // Larger than the connection's buffers can take, when it is to wait.
                                  crypto::Bytes payload(what == "large" ? (32u << 20) : 3, 7);
                                  auto hold = std::shared_ptr<int>(new int(1), [heard, &a_io](int* p) {
                                    {
                                      std::lock_guard lock(heard->mu);
                                      heard->run_out_at_let_go = async::deadlines_run_out(a_io);
                                    }
                                    delete p;
                                  });
                                  const std::weak_ptr<int> watch = hold;
                                  // Named first: g++ 12 destroys a braced temporary
                                  // inside a co_await expression twice.
                                  proto::Frame reply{msg::Ack{true, what}, std::move(payload)};
                                  const bool written = co_await d.origin.relay->send(std::move(reply), std::move(hold));
                                  EXPECT_TRUE(d.origin.relay->answered());
                                  std::lock_guard lock(heard->mu);
                                  heard->got.emplace_back(written, watch.expired());
                                  co_return std::nullopt;
                                });

  auto sent = b->relay_send(kIdA, proto::Frame{msg::Leave{"small"}, {}});
  ASSERT_TRUE(sent);
  auto answer = b->next("relay_deliver");
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<msg::RelayDeliver>(answer->message).reply_to, *sent);
  EXPECT_EQ(*proto::decode_frame(answer->payload), (proto::Frame{msg::Ack{true, std::string("small")}, crypto::Bytes(3, 7)}));
  ASSERT_TRUE(eventually([&] { return heard->size() == 1; }));

  // The relay stops reading A at most one frame later.
  relay->set_reading(kIdA, false);
  app::relay::relay_post(*a->state, msg::RelayPairOpen{"last read"});
  ASSERT_TRUE(relay->wait_stopped_reading(kIdA));
  const std::uint64_t run_out_before = async::deadlines_run_out(a_io);
  ASSERT_TRUE(b->relay_send(kIdA, proto::Frame{msg::Leave{"large"}, {}}));
  ASSERT_TRUE(eventually([&] { return heard->size() == 2; })) << "the link gave up on the frame";
  {
    std::lock_guard lock(heard->mu);
    EXPECT_EQ(heard->got, (std::vector<std::pair<bool, bool>>{{true, true}, {false, true}}));
    EXPECT_GT(heard->run_out_at_let_go, run_out_before) << "the hold went before the link gave up on the frame";
  }
  relay->set_reading(kIdA, true);
  EXPECT_FALSE(b->next("relay_deliver", 0ms)) << "B never got the dropped answer";
}

TEST_F(RelayRequests, PairJoinAnswers) {
  connect();
  struct Case {
    PairAnswer answer;
    std::optional<std::string> device;
    std::string error;
    const char* why;
  };
  using K = PairAnswer::Kind;
  const Case cases[] = {
      {{K::kFixed, std::string(kIdB), "ignored"}, kIdB, "", "a device beside an error: the device"},
      {{K::kFixed, std::nullopt, std::nullopt}, std::nullopt, "приглашение не найдено", "neither"},
      {{K::kFixed, std::nullopt, "too many attempts"}, std::nullopt, "too many attempts", "the relay's text"},
      {{K::kStatus, std::nullopt, std::nullopt}, std::nullopt, "сервер не ответил", "a status under the join's id"},
      {{K::kStatus, std::nullopt, "gone"}, std::nullopt, "сервер не ответил", "a status with a text"},
      {{K::kNoAnswer}, std::nullopt, "сервер не ответил", "no answer in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    relay->set_pair_answer(c.answer);
    auto joined = join("room-1", 1s);
    auto result = get(joined);
    if (c.device) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, *c.device);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(pending(), 0u);
  }

  // A room B opened, through the relay's own rooms.
  relay->set_pair_answer({});
  ASSERT_TRUE(b->send(proto::Frame{msg::RelayPairOpen{"room-2"}, {}}));
  ASSERT_TRUE(eventually([&] { return relay->room_owner("room-2") == std::string(kIdB); }));
  auto found = join("room-2");
  auto owner = get(found);
  ASSERT_TRUE(owner) << owner.error();
  EXPECT_EQ(*owner, kIdB);

  // The connection ends during the wait: still "сервер не ответил".
  relay->set_pair_answer({K::kNoAnswer});
  const auto mark = relay->mark();
  auto cut = join("room-3", 20s);
  ASSERT_TRUE(relay->wait_frame(kIdA, "relay_pair_join", 10s, mark));
  ASSERT_TRUE(relay->close_session(kIdA));
  auto result = get(cut);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "сервер не ответил");
}

}  // namespace
}  // namespace qf::test
