// A copy of a member's envelope, sent again from anywhere on the network,
// opens under the group's key as the original did: it must prove nothing,
// neither while the original is under way nor after it ended, and a copied
// greeting must not make its address the member's.
#include <gtest/gtest.h>

#include <atomic>

#include "app/groups/envelope.h"
#include "app/groups/groups.h"
#include "core/crypto/sha256.h"
#include "support/eventually.h"
#include "support/test_device.h"

namespace qf::test {
namespace {

using app::transport::Answer;
using app::transport::Delivery;
using app::transport::Way;

// The message of a frame B wrote, or a note on what came instead.
std::string answer_text(const std::string& bytes) {
  auto frame = proto::decode_frame(crypto::as_bytes(bytes));
  if (!frame) return "no frame (" + std::to_string(bytes.size()) + " bytes)";
  const auto* ack = std::get_if<msg::Ack>(&frame->message);
  if (ack == nullptr) return "not an ack";
  return ack->ok ? "ok" : ack->error.value_or("refused");
}

// Sends `bytes` from `from` and reads B's answer to the end.
std::string send_from(TestRuntime& rt, std::uint16_t port, const char* from, const std::string& bytes) {
  LoopbackClient client(rt, port, from);
  client.send_and_end(bytes);
  return answer_text(client.read_to_end());
}

class Replays : public ::testing::Test {
 protected:
  Replays() {
    b.install_groups();
    b.host.inbox.add<msg::Clip>(Way::kEnvelope, [this](Delivery) -> asio::awaitable<Answer> {
      ++clips;
      co_return std::nullopt;
    });
    b.listen();
    home = make_shared_group("g", "Home", {&a, &b});
    key = *app::groups::decode_group_key(home.key);
  }

  std::string sealed_clip(const std::string& id, std::size_t bytes) {
    const std::string text(bytes, 'x');
    msg::Clip clip{a.state->me, {}};
    clip.meta.id = id;
    clip.meta.sha256 = crypto::sha256_hex(std::string_view(text));
    return frame_bytes(*app::groups::seal_group_message(
        "g", key, a.state->me.id, proto::Frame{clip, crypto::Bytes(text.begin(), text.end())}));
  }

  TestRuntime rt;
  TestDevice a{rt, kIdA, "Alpha"};
  // A copy that is taken for the original waits for the rest of it: the
  // read deadline ends that wait, so a fault shows within seconds.
  TestDevice b{rt, kIdB, "Beta", [] {
                 auto t = short_timings();
                 t.inbound_read = 5s;
                 return t;
               }()};
  app::storage::Group home;
  crypto::Key32 key{};
  std::atomic<int> clips{0};
};

// A member's large envelope, opened while it arrives, copied: the copy of
// its first MiB from another address while the original stalls, then the
// whole envelope again once the original was answered. Neither proves
// anything; the original is taken once.
TEST_F(Replays, ACopiedLargeEnvelopeProvesNothing) {
  const std::string envelope = sealed_clip("large", 5u << 20);
  const std::size_t first_mib = 1u << 20;
  LoopbackClient original(rt, b.port());
  original.send(envelope.substr(0, first_mib));
  ASSERT_TRUE(eventually([&] { return b.listener->proved_connections() == 1u; }));

  EXPECT_EQ(send_from(rt, b.port(), "127.0.0.2", envelope.substr(0, first_mib)), "replayed envelope")
      << "a copy of the envelope under way";
  EXPECT_EQ(b.listener->proved_connections(), 1u);

  original.send_and_end(envelope.substr(first_mib));
  EXPECT_EQ(answer_text(original.read_to_end()), "ok");
  EXPECT_EQ(clips.load(), 1);

  EXPECT_EQ(send_from(rt, b.port(), "127.0.0.2", envelope), "replayed envelope") << "a copy of the one that ended";
  EXPECT_EQ(send_from(rt, b.port(), "127.0.0.1", envelope), "replayed envelope") << "from the original's address";
  EXPECT_EQ(clips.load(), 1);
}

// The same for an envelope read whole (below 4 MiB), and one that is not a
// member's at all stays refused as before: the memory holds only envelopes
// that opened.
TEST_F(Replays, ACopiedWholeEnvelopeIsRefused) {
  const std::string envelope = sealed_clip("small", 1000);
  EXPECT_EQ(send_from(rt, b.port(), "127.0.0.1", envelope), "ok");
  EXPECT_EQ(send_from(rt, b.port(), "127.0.0.2", envelope), "replayed envelope");
  EXPECT_EQ(clips.load(), 1);

  std::string altered = sealed_clip("other", 1000);
  altered[altered.size() - 1] ^= 0x01;  // the tag no longer holds
  EXPECT_EQ(send_from(rt, b.port(), "127.0.0.2", altered), "не удалось расшифровать");
  EXPECT_EQ(send_from(rt, b.port(), "127.0.0.2", altered), "не удалось расшифровать") << "not remembered";
  EXPECT_EQ(clips.load(), 1);
}

// A member's greeting, copied and sent from another address: refused, and
// the member's saved address and B's peer entry stay where the member
// greeted from.
TEST_F(Replays, ACopiedGreetingSavesNoAddress) {
  const std::string greeting = frame_bytes(
      *app::groups::seal_group_message("g", key, a.state->me.id, proto::Frame{msg::Hello{a.state->me, 4444}, {}}));
  EXPECT_EQ(send_from(rt, b.port(), "127.0.0.1", greeting), "ok");
  const std::vector<std::string> greeted_from = {"127.0.0.1:4444"};
  auto saved = [&] { return app::storage::find_group(*b.state->config.lock(), "g")->members.at(0); };
  ASSERT_EQ(saved().id, kIdA);
  ASSERT_EQ(saved().addrs, greeted_from);

  EXPECT_EQ(send_from(rt, b.port(), "127.0.0.2", greeting), "replayed envelope");
  EXPECT_EQ(saved().addrs, greeted_from);
  const std::vector<app::SocketAddr> known = {loopback(4444)};
  EXPECT_EQ(b.state->peers.snapshot().at(kIdA).addrs, known);
}

// The memory of opened envelopes holds a fixed number of nonces, the oldest
// forgotten first, but never one under way; a claim whose envelope then
// did not open whole is forgotten at once.
TEST(ReplayMemory, BoundedOldestFirstButNeverOneUnderWay) {
  TestRuntime rt;
  TestDevice b(rt, kIdB, "Beta");
  auto nonce_of = [](std::size_t i) {
    app::groups::EnvelopeNonce n{};
    for (std::size_t k = 0; k < sizeof(i); ++k) n[k] = static_cast<std::uint8_t>(i >> (8 * k));
    return n;
  };
  auto under_way = app::groups::claim_envelope(*b.state, nonce_of(0));
  ASSERT_TRUE(under_way);
  for (std::size_t i = 1; i <= app::groups::kMaxEnvelopeNonces + 1; ++i) {
    ASSERT_TRUE(app::groups::claim_envelope(*b.state, nonce_of(i))) << i;
  }
  EXPECT_TRUE(app::groups::envelope_seen(*b.state, nonce_of(0))) << "under way: kept though the oldest";
  EXPECT_FALSE(app::groups::envelope_seen(*b.state, nonce_of(1))) << "the oldest ended one is forgotten";
  EXPECT_FALSE(app::groups::envelope_seen(*b.state, nonce_of(2)));
  EXPECT_TRUE(app::groups::envelope_seen(*b.state, nonce_of(3)));
  EXPECT_FALSE(app::groups::claim_envelope(*b.state, nonce_of(0))) << "a copy of the one under way";

  const auto altered = nonce_of(1'000'000);
  auto claim = app::groups::claim_envelope(*b.state, altered);
  ASSERT_TRUE(claim);
  claim->forget();
  EXPECT_FALSE(app::groups::envelope_seen(*b.state, altered));
  EXPECT_TRUE(app::groups::claim_envelope(*b.state, altered)) << "its true bytes open once";
}

}  // namespace
}  // namespace qf::test
