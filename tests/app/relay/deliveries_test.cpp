// What a relay can make the device hold with the messages it delivers: a
// fixed number handled at once within a byte budget, the rest waited for
// briefly and then dropped unanswered, and whatever a session leaves ends
// with it.
#include <algorithm>
#include <atomic>
#include <memory>

#include "core/crypto/encoding.h"
#include "relay_fixture.h"
#include "support/eventually.h"

namespace qf::test {
namespace {

using app::relay::kDeliveryBytesInFlight;
using app::relay::kMaxDeliveriesInFlight;

// A message another device sent through the relay, as the relay hands it
// over: from a made-up sender, under a fresh id, carrying `inner`.
proto::Frame delivery_of(const proto::Frame& inner) {
  proto::Frame copy = inner;
  auto bytes = proto::encode_frame(std::move(copy));
  EXPECT_TRUE(bytes);
  return proto::Frame{msg::RelayDeliver{crypto::new_uuid_v4(), crypto::new_uuid_v4(), std::nullopt},
                      bytes ? std::move(*bytes) : crypto::Bytes{}};
}

proto::Frame relay_ack() { return proto::Frame{msg::Ack{true, std::nullopt}, {}}; }

class RelayDeliveries : public RelayClientTest {
 protected:
  // A device connected to the relay; `idle_tasks` is what its runtime runs
  // then (the supervisor, the room task).
  void connect(app::Timings timings) {
    d = device(kIdA, timings);
    supervise(*d);
    ASSERT_TRUE(relay->wait_online(kIdA, true));
    ASSERT_TRUE(eventually([&] { return app::relay::relay_connected(*d->state); }));
    ASSERT_TRUE(eventually([&] { return d->app_runtime->task_count() >= 2; })) << "the supervisor and the room task";
    idle_tasks = d->app_runtime->task_count();
  }

  app::relay::RelayState& data() { return app::relay::relay_state(*d->state); }

  // Sends the deliveries, then an ack; waits until the device has read the
  // ack, so every delivery before it has been started or dropped. Meanwhile
  // it notes the most deliveries and tasks the device held at once.
  void flood(const std::vector<proto::Frame>& deliveries) {
    data().ack_seen.store(false);
    for (const auto& f : deliveries) ASSERT_TRUE(relay->send_to(kIdA, f));
    ASSERT_TRUE(relay->send_to(kIdA, relay_ack()));
    ASSERT_TRUE(eventually(
        [&] {
          most_deliveries = std::max(most_deliveries, data().deliveries.load());
          most_tasks = std::max(most_tasks, d->app_runtime->task_count());
          return data().ack_seen.load();
        },
        120s))
        << "the device read through the flood";
  }

  // The session ends: nothing it left is still held once the device is
  // back where it was before the flood.
  void expect_freed_when_the_session_ends() {
    ASSERT_TRUE(relay->close_session(kIdA));
    EXPECT_TRUE(eventually([&] { return data().deliveries.load() == 0; }))
        << data().deliveries.load() << " deliveries still held after the session ended";
    EXPECT_TRUE(eventually([&] { return d->app_runtime->task_count() <= idle_tasks; }))
        << d->app_runtime->task_count() << " tasks, " << idle_tasks << " before the flood";
  }

  std::unique_ptr<TestDevice> d;
  std::size_t idle_tasks = 0;
  std::size_t most_deliveries = 0;
  std::size_t most_tasks = 0;
};

// The relay stops reading the device and delivers thousands of messages
// that the device refuses: each refusal is an answer that has to wait for
// the writer, which is busy with a frame larger than the link's buffers.
TEST_F(RelayDeliveries, AFloodWhileTheRelayReadsNothingStaysBounded) {
  auto timings = relay_test_timings();
  timings.relay_delivery_wait = 200ms;
  connect(timings);

  relay->set_reading(kIdA, false);
  app::relay::relay_post(*d->state, msg::RelayPairOpen{"last read"});
  ASSERT_TRUE(relay->wait_stopped_reading(kIdA));
  {
    auto sender = **data().relay_tx.lock();
    ASSERT_TRUE(sender->try_send(proto::Frame{msg::RelayPairOpen{"big"}, crypto::Bytes(32u << 20, 7)}));
  }

  // A hello in the clear from a made-up sender: through the relay the
  // device takes only sealed envelopes, and answers each with a refusal.
  const proto::Frame hello{msg::Hello{msg::DeviceInfo{kIdB, "B", "linux", ""}, 1}, {}};
  std::vector<proto::Frame> deliveries;
  for (int i = 0; i < 3000; ++i) deliveries.push_back(delivery_of(hello));
  flood(deliveries);
  EXPECT_LE(most_deliveries, kMaxDeliveriesInFlight);
  EXPECT_LE(most_tasks, idle_tasks + kMaxDeliveriesInFlight);

  expect_freed_when_the_session_ends();
}

// Handlers that take their time (here until the test lets them go): the
// places are taken by count and by bytes, a delivery waits for a place
// while one frees in time, and the rest are dropped unanswered.
TEST_F(RelayDeliveries, PlacesGoByCountAndBytesAndAreWaitedForBriefly) {
  struct Held {
    std::atomic<std::size_t> started{0};
    std::atomic<std::size_t> ended{0};
    app::WakeSignal release;  // lets one handler go
  };
  auto held = std::make_shared<Held>();

  struct Case {
    std::size_t payload;
    std::size_t count;
    std::chrono::milliseconds wait;
    std::size_t released;  // handlers let go once the first ones started
    std::size_t started;   // handlers started in all
    const char* why;
  };
  // What one delivery of `payload` bytes holds of the budget.
  auto bytes_of = [](std::size_t payload) {
    const auto f = delivery_of(proto::Frame{msg::Leave{"hold"}, crypto::Bytes(payload, 1)});
    const auto& deliver = std::get<msg::RelayDeliver>(f.message);
    return f.payload.size() + deliver.from.size() + deliver.id.size();
  };
  const std::size_t quarter = kDeliveryBytesInFlight / 4 - 1024;
  ASSERT_EQ(kDeliveryBytesInFlight / bytes_of(quarter), 4u);
  const Case cases[] = {
      {0, 200, 200ms, 0, kMaxDeliveriesInFlight, "small: as many as there are places, the rest dropped"},
      {quarter, 12, 200ms, 0, 4, "a quarter of the budget each: four"},
      {kDeliveryBytesInFlight + 1, 3, 200ms, 0, 1, "above the budget: one, alone"},
      {0, kMaxDeliveriesInFlight + 2, 60s, 2, kMaxDeliveriesInFlight + 2,
       "one more than the places: it waits while places free up, none dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto timings = relay_test_timings();
    timings.relay_delivery_wait = c.wait;
    connect(timings);
    held->started = 0;
    held->ended = 0;
    d->host.inbox.add<msg::Leave>(app::transport::Way::kRelay,
                                  [held](app::transport::Delivery) -> asio::awaitable<app::transport::Answer> {
                                    ++held->started;
                                    // Let go by the test, or cancelled with the session.
                                    (void)co_await held->release.async_wait(120s);
                                    ++held->ended;
                                    co_return proto::Frame{msg::Ack{true, std::nullopt}, {}};
                                  });
    std::vector<proto::Frame> deliveries;
    for (std::size_t i = 0; i < c.count; ++i) {
      deliveries.push_back(delivery_of(proto::Frame{msg::Leave{"hold"}, crypto::Bytes(c.payload, 1)}));
    }
    data().ack_seen.store(false);
    for (const auto& f : deliveries) ASSERT_TRUE(relay->send_to(kIdA, f));
    ASSERT_TRUE(relay->send_to(kIdA, relay_ack()));
    const std::size_t first = std::min(c.started, kMaxDeliveriesInFlight);
    ASSERT_TRUE(eventually([&] { return held->started.load() >= first; }));
    for (std::size_t i = 0; i < c.released; ++i) {
      ASSERT_TRUE(eventually([&] { return held->release.waiting() > 0; }));
      held->release.wake_one();
      ASSERT_TRUE(eventually([&] { return held->ended.load() == i + 1; }));
    }
    ASSERT_TRUE(eventually([&] { return data().ack_seen.load(); })) << "the device read through the deliveries";
    EXPECT_EQ(held->started.load(), c.started);
    EXPECT_EQ(data().deliveries.load(), c.started - c.released);

    // The handlers still held are cancelled with the session.
    expect_freed_when_the_session_ends();
    EXPECT_EQ(held->started.load(), c.started) << "no delivery was held back and started later";
    d.reset();
  }
}

}  // namespace
}  // namespace qf::test
