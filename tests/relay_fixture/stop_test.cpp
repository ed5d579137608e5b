// stop() ends everything: sessions in the middle of a frame, sessions the
// relay does not read, pending handshakes, delayed deliveries; and leaves no
// thread behind.
#include <future>

#include "fixture.h"
#include "support/thread_count.h"

namespace qf::test {
namespace {

using namespace std::chrono_literals;

TEST(TestRelayStop, EndsSessionsInTheMiddleOfAFrame) {
  const int threads_before = process_thread_count();
  {
    TestRelayOptions options;
    options.ack_interval = 10ms;
    auto started = TestRelay::start(options);
    ASSERT_TRUE(started) << started.error().detail();
    TestRelay& relay = **started;

    auto head_only = VirtualDevice::connect_as(relay, "dev-head");
    auto mid_payload = VirtualDevice::connect_as(relay, "dev-payload");
    auto unread = VirtualDevice::connect_as(relay, "dev-unread");
    auto waiting = VirtualDevice::connect_as(relay, "dev-waiting");
    ASSERT_TRUE(head_only && mid_payload && unread && waiting);

    // The first bytes of a head, then nothing.
    ASSERT_TRUE((*head_only)->send_raw(crypto::Bytes{'M', 'R', 'L', 'C', 2, 0, 0}));
    // A relayed send announcing 100 MB of payload, then a part of it.
    const std::string json = R"({"type":"relay_send","to":"dev-waiting","id":"big","reply_to":null,"queue":false})";
    auto head = proto::make_frame_head(static_cast<std::uint32_t>(json.size()), 100'000'000);
    crypto::Bytes partial(head.begin(), head.end());
    partial.insert(partial.end(), json.begin(), json.end());
    partial.resize(partial.size() + (1u << 20), 0x33);
    ASSERT_TRUE((*mid_payload)->send_raw(partial));
    // A session the relay stopped reading, with a frame waiting in it.
    relay.set_reading("dev-unread", false);
    ASSERT_TRUE((*unread)->ask(msg::RelayTurn{"last-read"}));
    ASSERT_TRUE((*unread)->send(proto::Frame{msg::RelayTurn{"never-read"}, {}}));
    // A delivery the relay holds back for a minute.
    SendFault delay;
    delay.kind = SendFault::Kind::kDelay;
    delay.delay = 60s;
    relay.add_send_fault(delay);
    ASSERT_TRUE((*waiting)->relay_send("dev-unread", inner_sealed("dev-waiting")));
    ASSERT_TRUE(relay.wait_frame("dev-waiting", "relay_send"));

    // The bound of a hung stop, not a speed requirement: stop() itself
    // waits well under a second.
    auto stopped = std::async(std::launch::async, [&] { relay.stop(); });
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "stop() hangs";

    for (auto* d : {&head_only, &mid_payload, &unread, &waiting}) EXPECT_TRUE((**d)->wait_closed());
  }
  // Relay and devices gone: their threads are joined.
  EXPECT_EQ(threads_left_running(threads_before), "");
}

}  // namespace
}  // namespace qf::test
