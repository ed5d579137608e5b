// What a connection proves by its envelope: at the listener's cap, one whose
// envelope has not opened whole under a group's key gives way to another
// address (a large one whose inner head opened, which a copy can forge,
// after the plain strangers), and a member's envelope keeps its place once
// it opened whole, while it is answered.
#include <gtest/gtest.h>

#include "app/groups/groups.h"
#include "core/crypto/derived_ids.h"
#include "core/crypto/sha256.h"
#include "support/eventually.h"
#include "support/test_device.h"

namespace qf::test {
namespace {

using app::transport::Answer;
using app::transport::Delivery;
using app::transport::Way;

// B, whose reads wait long, and A, a member of B's group.
class ConnectionProof : public ::testing::Test {
 protected:
  static app::transport::Timings patient() {
    auto timings = short_timings();
    timings.inbound_read = 10min;  // no deadline frees a place meanwhile
    return timings;
  }
  // A member's clip of 5 MiB, sealed for the group: opened while it arrives.
  std::string member_large() {
    const std::string text(5u << 20, 'x');
    msg::Clip clip{a.state->me, {}};
    clip.meta.id = "c1";
    clip.meta.sha256 = crypto::sha256_hex(std::string_view(text));
    return frame_bytes(*app::groups::seal_group_message("g", key, "dev-a",
                                                        proto::Frame{clip, crypto::Bytes(text.begin(), text.end())}));
  }

  TestRuntime rt;
  TestDevice a{rt, "dev-a", "Ay"};
  TestDevice b{rt, "dev-b", "Bee", patient()};
  app::storage::Group home;
  crypto::Key32 key{};

  void SetUp() override {
    b.install_groups();
    home = make_shared_group("g", "Home", {&a, &b});
    key = *app::groups::decode_group_key(home.key);
  }
};

TEST_F(ConnectionProof, AtTheCapOnlyAnOpenedEnvelopeKeepsItsPlace) {
  b.listen(0, 1);

  // Both ids are public, so the pair's direct group passes the check at the
  // head; the bytes after it are no seal.
  const std::string direct_group = crypto::dm_id("dev-b", "dev-a");
  const std::string unsealed_direct =
      frame_bytes(proto::Frame{msg::Sealed{direct_group, "dev-a"}, crypto::Bytes((4u << 20) - 1, 7)});
  const std::string unsealed_large =
      frame_bytes(proto::Frame{msg::Sealed{"g", "dev-a"}, crypto::Bytes(app::groups::kLargeSealBytes + 100, 7)});
  const std::string large = member_large();
  // A member's small envelope whose answer, large, is written on the
  // connection to a reader that does not read yet (a catch-up's answer to a
  // slow member).
  const std::string member_small =
      frame_bytes(*app::groups::seal_group_message("g", key, "dev-a", proto::Frame{msg::Leave{"dev-a"}, {}}));
  b.host.inbox.add<msg::Leave>(Way::kEnvelope, [](Delivery d) -> asio::awaitable<Answer> {
    const proto::Frame answer{msg::Sealed{"g", "dev-b"}, crypto::Bytes(16u << 20, 1)};
    auto written = co_await d.origin.connection->write(answer, 10min);
    if (!written) co_return Answer(written.error());
    co_return std::nullopt;
  });

  struct Case {
    const char* why;
    const std::string& envelope;
    std::size_t sent;  // then it stalls
    bool keeps_place;
  };
  const Case cases[] = {
      {"a direct-group envelope of 4 MiB - 1 bytes stalled after 1 KiB, read whole", unsealed_direct, 1024, false},
      {"a large envelope that does not open, stalled after 512 KiB", unsealed_large, 512u << 10, false},
      {"a member's large envelope, stalled after 512 KiB: its tag is still to come", large, 512u << 10, false},
      {"a member's envelope whose answer is still being written", member_small, member_small.size(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The place is free: the last row's connection has ended.
    ASSERT_TRUE(eventually([&] { return b.listener->active_connections() == 0; }));
    LogCapture log;
    LoopbackClient holder(rt, b.port());
    holder.send(c.envelope.substr(0, c.sent));
    // B has taken every byte sent (the envelope's head, and as much of the
    // rest as it will open before the stall ends), and a member's has proved
    // itself.
    ASSERT_TRUE(eventually([&] {
      return unread_bytes_at_port(b.port()) == std::size_t{0} &&
             (!c.keeps_place || b.listener->proved_connections() == 1u);
    }));

    LoopbackClient other(rt, b.port(), "127.0.0.2");
    other.send_and_end(frame_bytes(proto::Frame{msg::Hello{msg::DeviceInfo{"dev-s", "S", "linux", ""}, 1}, {}}));
    const std::string answered = other.read_to_end();
    if (c.keeps_place) {
      EXPECT_EQ(answered, "") << "the member's request gave its place away";
      EXPECT_TRUE(log.contains("warning", "refusing 127.0.0.2:"));
      if (!answered.empty()) continue;  // the request was cut
      holder.send(c.envelope.substr(c.sent));
      EXPECT_EQ(holder.read_to_end().substr(0, 4), "MRLC") << "the member's envelope was answered";
    } else {
      EXPECT_EQ(answered.substr(0, 4), "MRLC") << "127.0.0.1 held the door";
      if (answered.empty()) continue;  // the holder would wait out its long deadline
      EXPECT_EQ(holder.read_to_end(), "") << "closed without an answer";
    }
  }
}

// At the cap, a newcomer takes the place of a plain stranger's connection
// before one whose large envelope's head opened, even an older one; the
// envelope then arrives whole.
TEST_F(ConnectionProof, APlainStrangerGivesWayBeforeAHead) {
  b.host.inbox.add<msg::Clip>(Way::kEnvelope, [](Delivery) -> asio::awaitable<Answer> { co_return std::nullopt; });
  b.listen(0, 2);
  const std::string member_large = this->member_large();

  LoopbackClient silent(rt, b.port(), "127.0.0.2");
  ASSERT_TRUE(eventually([&] { return b.listener->active_connections() == 1u; }));
  LoopbackClient large(rt, b.port(), "127.0.0.2");
  large.send(member_large.substr(0, 512u << 10));
  ASSERT_TRUE(eventually([&] { return b.listener->connections_on_a_head() == 1u; }));

  LoopbackClient other(rt, b.port());
  other.send_and_end(frame_bytes(proto::Frame{msg::Hello{msg::DeviceInfo{"dev-s", "S", "linux", ""}, 1}, {}}));
  EXPECT_EQ(other.read_to_end().substr(0, 4), "MRLC") << "the newcomer got a place";
  large.send_and_end(member_large.substr(512u << 10));
  const std::string answered = large.read_to_end();
  // Cut, the envelope on a head leaves the silent one waiting out its long
  // deadline: nothing more to read then.
  ASSERT_FALSE(answered.empty()) << "the envelope on a head was cut";
  auto answer = proto::decode_frame(crypto::as_bytes(answered));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->message, msg::Message(msg::Ack{true, std::nullopt}));
  EXPECT_EQ(silent.read_to_end(), "") << "the plain stranger gave way";
}

}  // namespace
}  // namespace qf::test
