// A copy of a member's envelope, sent again from anywhere on the network,
// opens under the group's key as the original did: it must prove nothing,
// neither while the original is under way nor after it ended, and a copied
// greeting must not make its address the member's.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/groups/envelope.h"
#include "app/groups/groups.h"
#include "core/crypto/sha256.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/scripted_stream.h"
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
  ASSERT_TRUE(eventually([&] { return b.listener->connections_on_a_head() == 1u; }));

  EXPECT_EQ(send_from(rt, b.port(), "127.0.0.2", envelope.substr(0, first_mib)), "replayed envelope")
      << "a copy of the envelope under way";
  EXPECT_EQ(b.listener->connections_on_a_head(), 1u);
  EXPECT_EQ(b.listener->proved_connections(), 0u) << "its tag is still to come";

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

// A member's envelope that B closed for room once it had opened, before it
// was handed on: nothing of it was taken, so the sender's retry of the same
// bytes is no copy of anything B took, and is delivered.
TEST_F(Replays, AClaimIsForgottenWhenItsEnvelopeIsClosedForRoom) {
  const std::string envelope = sealed_clip("cut", 1000);
  auto frame = proto::decode_frame(crypto::as_bytes(envelope));
  ASSERT_TRUE(frame);
  ScriptedStream stream;
  app::transport::ConnectionStanding standing;
  ASSERT_TRUE(standing.close_for_room());
  app::transport::PeerConnection conn(stream, loopback(1), &standing);
  Answer cut = rt.run(b.host.inbox.receive(std::move(*frame), app::transport::from_connection(conn)));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), "closed to make room");
  EXPECT_EQ(clips.load(), 0);

  EXPECT_EQ(send_from(rt, b.port(), "127.0.0.1", envelope), "ok") << "the sender's retry";
  EXPECT_EQ(clips.load(), 1);
}

// The relay's operator sees every envelope it carries and may send one
// again, through the relay or directly: whichever road a copy takes, the
// envelope is handed on once.
TEST_F(Replays, AnEnvelopeThatCameThroughTheRelayIsHandedOnOnce) {
  const std::string envelope = sealed_clip("relayed", 1000);
  auto through_the_relay = [&] {
    auto frame = proto::decode_frame(crypto::as_bytes(envelope));
    Answer answer = rt.run(b.host.inbox.receive(std::move(*frame), app::transport::from_relay(kIdA)));
    if (!answer || !*answer) return std::string("no answer");
    return answer_text(frame_bytes(**answer));
  };
  EXPECT_EQ(through_the_relay(), "ok");
  EXPECT_EQ(through_the_relay(), "replayed envelope") << "a copy through the relay";
  EXPECT_EQ(send_from(rt, b.port(), "127.0.0.2", envelope), "replayed envelope") << "a copy sent directly";
  EXPECT_EQ(clips.load(), 1);
}

// Envelopes name no recipient: A's greeting to a third member, copied on
// the network and sent to B from the copier's address, opens at B, which
// never saw it. Its address is then A's too, but it goes behind the one
// where B's sends reach A, and moves ahead only once that one fails.
TEST_F(Replays, ACopiedGreetingFromANewAddressStaysBehindOneThatWorks) {
  a.install_groups();
  a.listen();
  auto greeting = [&] {
    return frame_bytes(*app::groups::seal_group_message("g", key, a.state->me.id,
                                                        proto::Frame{msg::Hello{a.state->me, a.port()}, {}}));
  };
  auto saved = [&] { return app::storage::find_group(*b.state->config.lock(), "g")->members.at(0).addrs; };
  const std::string own = app::format_socket_addr(a.addr());
  const std::string copier = "127.0.0.2:" + std::to_string(a.port());
  auto b_greets_a = [&] {
    auto target = app::groups::group_send_targets(*b.state, "g").at(0);
    auto greeting_of_b =
        std::make_shared<const proto::Frame>(proto::Frame{msg::Hello{b.state->me, b.port()}, {}});
    return rt.run(app::groups::sealed_send(b.handle(), std::move(target), std::move(greeting_of_b)));
  };

  ASSERT_EQ(send_from(rt, b.port(), "127.0.0.1", greeting()), "ok") << "A greets B";
  ASSERT_EQ(saved(), std::vector<std::string>{own});
  ASSERT_TRUE(b_greets_a()) << "B's sends reach A there";

  EXPECT_EQ(send_from(rt, b.port(), "127.0.0.2", greeting()), "ok") << "A's greeting to C, copied";
  EXPECT_EQ(saved(), (std::vector<std::string>{own, copier}));
  EXPECT_EQ(app::groups::group_send_targets(*b.state, "g").at(0).addrs.front(), a.addr());

  // A is gone from there: B's next send fails, and the next greeting from
  // the other address puts it first.
  a.stop();
  ASSERT_FALSE(b_greets_a());
  EXPECT_EQ(send_from(rt, b.port(), "127.0.0.2", greeting()), "ok");
  EXPECT_EQ(saved(), (std::vector<std::string>{copier, own}));
}

// The bytes of a copy of `envelope` (a member's, `inner` sealed with the
// group's key) whose inner frame's head announces `payload` bytes instead:
// the cipher is a stream cipher and a frame head's plain bytes are known,
// so flipping the ciphertext's bits flips the plaintext's; the outer head's
// size, in the clear, is rewritten to match. Up to the end of the inner
// frame's JSON section when `whole` is false; else with the rest made of
// the original payload, then 'x' bytes, then the old tag, which no longer
// holds.
std::string forged_copy(const std::string& envelope, const proto::Frame& inner, std::uint64_t payload, bool whole) {
  const crypto::Bytes plain = *proto::encode_frame(inner);
  std::uint32_t json = 0;
  for (std::size_t i = 5; i < 9; ++i) json = (json << 8) | plain[i];
  const auto old_head = proto::make_frame_head(json, inner.payload.size());
  const auto new_head = proto::make_frame_head(json, payload);
  std::uint32_t outer_json = 0;
  for (std::size_t i = 5; i < 9; ++i) outer_json = (outer_json << 8) | static_cast<std::uint8_t>(envelope[i]);
  const std::size_t inner_at = proto::kFrameHeadBytes + outer_json + crypto::kSealNonceBytes;
  std::string out = envelope;
  for (std::size_t i = 0; i < proto::kFrameHeadBytes; ++i) out[inner_at + i] ^= static_cast<char>(old_head[i] ^ new_head[i]);
  const std::uint64_t sealed = crypto::kSealOverhead + proto::kFrameHeadBytes + json + payload;
  for (std::size_t i = 0; i < 8; ++i) out[9 + i] = static_cast<char>(sealed >> (8 * (7 - i)));
  const std::size_t json_end = inner_at + proto::kFrameHeadBytes + json;
  if (!whole) return out.substr(0, json_end);
  const std::string tag = envelope.substr(envelope.size() - crypto::kSealTagBytes);
  return out.substr(0, json_end + inner.payload.size()) + std::string(payload - inner.payload.size(), 'x') + tag;
}

// Copies of a member's envelopes that B never opened (what a stranger
// captures of A's traffic to a third member), each with its inner head's
// payload size rewritten to 64 MiB, sent up to the end of the inner JSON
// and left there, on as many connections as B serves at once: none proves
// its connection, and together they hold no more than a share of their
// address's places, so a member's envelope from elsewhere still gets in. A
// copy whose tag fails leaves its nonce spent (the true envelope proves
// nothing after it), and its address stands on no head for a while.
TEST(ForgedHeads, ProveNothingHoldAShareAndStaySpent) {
  TestRuntime rt;
  auto timings = short_timings();
  timings.inbound_read = 10min;  // no deadline frees a place meanwhile
  TestDevice a(rt, kIdA, "Alpha");
  TestDevice b(rt, kIdB, "Beta", timings);
  b.install_groups();
  std::atomic<int> clips{0};
  b.host.inbox.add<msg::Clip>(Way::kEnvelope, [&clips](Delivery) -> asio::awaitable<Answer> {
    ++clips;
    co_return std::nullopt;
  });
  constexpr std::size_t kCap = 8;
  b.listen(0, kCap);
  const app::storage::Group home = make_shared_group("g", "Home", {&a, &b});
  const crypto::Key32 key = *app::groups::decode_group_key(home.key);
  auto clip = [&](const std::string& id) {
    const std::string text = "a member's text " + id;
    msg::Clip c{a.state->me, {}};
    c.meta.id = id;
    c.meta.sha256 = crypto::sha256_hex(std::string_view(text));
    return proto::Frame{c, crypto::Bytes(text.begin(), text.end())};
  };
  auto sealed = [&](const proto::Frame& inner) {
    return frame_bytes(*app::groups::seal_group_message("g", key, kIdA, inner));
  };

  std::vector<std::unique_ptr<LoopbackClient>> heads;
  for (std::size_t i = 0; i < kCap; ++i) {
    const proto::Frame inner = clip("captured-" + std::to_string(i));
    heads.push_back(std::make_unique<LoopbackClient>(rt, b.port(), "127.0.0.2"));
    heads.back()->send(forged_copy(sealed(inner), inner, 64u << 20, false));
  }
  ASSERT_TRUE(eventually([&] {
    return b.listener->active_connections() == kCap && unread_bytes_at_port(b.port()) == std::size_t{0};
  }));
  EXPECT_EQ(b.listener->proved_connections(), 0u) << "a head opened, its tag still to come";
  EXPECT_EQ(b.listener->connections_on_a_head(), app::transport::kMaxHeadsPerAddress) << "the address's share";
  EXPECT_EQ(send_from(rt, b.port(), "127.0.0.1", sealed(clip("member"))), "ok") << "a member's text at the cap";
  EXPECT_EQ(clips.load(), 1);

  heads.clear();
  ASSERT_TRUE(eventually([&] { return b.listener->active_connections() == 0; }));
  const proto::Frame inner = clip("spent");
  const std::string envelope = sealed(inner);
  EXPECT_EQ(send_from(rt, b.port(), "127.0.0.2", forged_copy(envelope, inner, app::groups::kLargeSealBytes, true)),
            "не удалось расшифровать");
  EXPECT_EQ(send_from(rt, b.port(), "127.0.0.1", envelope), "replayed envelope") << "the true envelope after it";
  EXPECT_EQ(clips.load(), 1);

  // The address that sent it stands on no head for a while; another does.
  const proto::Frame later = clip("later");
  LoopbackClient from_there(rt, b.port(), "127.0.0.2");
  from_there.send(forged_copy(sealed(later), later, 64u << 20, false));
  const proto::Frame elsewhere = clip("elsewhere");
  LoopbackClient from_elsewhere(rt, b.port(), "127.0.0.3");
  from_elsewhere.send(forged_copy(sealed(elsewhere), elsewhere, 64u << 20, false));
  ASSERT_TRUE(eventually([&] {
    return b.listener->active_connections() == 2 && unread_bytes_at_port(b.port()) == std::size_t{0} &&
           b.listener->connections_on_a_head() >= 1;
  }));
  EXPECT_EQ(b.listener->connections_on_a_head(), 1u) << "127.0.0.3's only";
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
  auto under_way = app::groups::claim_envelope(b.handle(), nonce_of(0));
  ASSERT_TRUE(under_way);
  for (std::size_t i = 1; i <= app::groups::kMaxEnvelopeNonces + 1; ++i) {
    ASSERT_TRUE(app::groups::claim_envelope(b.handle(), nonce_of(i))) << i;
  }
  EXPECT_TRUE(app::groups::envelope_seen(*b.state, nonce_of(0))) << "under way: kept though the oldest";
  EXPECT_FALSE(app::groups::envelope_seen(*b.state, nonce_of(1))) << "the oldest ended one is forgotten";
  EXPECT_FALSE(app::groups::envelope_seen(*b.state, nonce_of(2)));
  EXPECT_TRUE(app::groups::envelope_seen(*b.state, nonce_of(3)));
  EXPECT_FALSE(app::groups::claim_envelope(b.handle(), nonce_of(0))) << "a copy of the one under way";

  const auto altered = nonce_of(1'000'000);
  auto claim = app::groups::claim_envelope(b.handle(), altered);
  ASSERT_TRUE(claim);
  claim->forget();
  EXPECT_FALSE(app::groups::envelope_seen(*b.state, altered));
  EXPECT_TRUE(app::groups::claim_envelope(b.handle(), altered)) << "its true bytes open once";
}

// The memory in the data folder: read back at install, keeping the newest
// nonces up to the bound and dropping a record a crash cut short (a file
// that is not one of the memory's is left for an empty memory); written
// anew then, and again once it holds twice the bound.
TEST(ReplayMemory, KeptInTheDataFolderBoundedAndWholeAfterACrash) {
  const std::size_t bound = app::groups::kMaxEnvelopeNonces;
  auto nonce_of = [](std::size_t i) {
    app::groups::EnvelopeNonce n{};
    for (std::size_t k = 0; k < sizeof(i); ++k) n[k] = static_cast<std::uint8_t>(i >> (8 * k));
    n[23] = 1;
    return n;
  };
  auto records = [&](std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
      const auto n = nonce_of(i);
      out.append(reinterpret_cast<const char*>(n.data()), n.size());
    }
    return out;
  };
  const std::string magic = "QFSEEN01";
  struct Case {
    const char* why;
    std::string file;
    std::vector<std::size_t> seen;
    std::vector<std::size_t> not_seen;
    std::size_t kept;  // records in the file written anew
  };
  const Case cases[] = {
      {"past the bound, with a record cut short", magic + records(0, bound + 10) + std::string(5, '\x7f'),
       {10, bound + 9}, {0, 9}, bound},
      {"not a file of the memory's", "something else" + records(0, 3), {}, {0, 1, 2}, 0},
  };
  TestRuntime rt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TestDevice b(rt, kIdB, "Beta");
    const auto path = b.state->data_dir / "seen_envelopes.bin";
    write_file(path, c.file);
    b.install_groups();
    for (std::size_t i : c.seen) EXPECT_TRUE(app::groups::envelope_seen(*b.state, nonce_of(i))) << i;
    for (std::size_t i : c.not_seen) EXPECT_FALSE(app::groups::envelope_seen(*b.state, nonce_of(i))) << i;
    const std::size_t first = c.seen.empty() ? 0 : c.seen.front();
    const std::string file = read_file(path);
    EXPECT_TRUE(file == magic + records(first, first + c.kept)) << "written anew, whole: " << file.size() << " bytes";
  }

  TestDevice b(rt, kIdB, "Beta");
  b.install_groups();
  const auto path = b.state->data_dir / "seen_envelopes.bin";
  for (std::size_t i = 0; i <= 2 * bound; ++i) ASSERT_TRUE(app::groups::claim_envelope(b.handle(), nonce_of(i)));
  ASSERT_TRUE(eventually([&] { return std::filesystem::file_size(path) < magic.size() + 2 * bound * 24; }))
      << "written anew once it held twice the bound";
  EXPECT_EQ(read_file(path).substr(0, magic.size()), magic);
  EXPECT_TRUE(app::groups::envelope_seen(*b.state, nonce_of(2 * bound)));
}

// A `leave` B acted on, copied and sent again after B started anew (the
// member has joined again meanwhile): it removes nobody.
TEST(ReplaysAcrossARestart, ACopiedLeaveActsOnNothing) {
  TestRuntime rt;
  TestDevice a(rt, kIdA, "Alpha");
  TestDevice b(rt, kIdB, "Beta");
  TestDevice c(rt, kIdC, "Gamma");
  b.install_groups();
  b.listen();
  const app::storage::Group home = make_shared_group("g", "Home", {&a, &b, &c});
  const crypto::Key32 key = *app::groups::decode_group_key(home.key);
  const std::string leave =
      frame_bytes(*app::groups::seal_group_message("g", key, kIdC, proto::Frame{msg::Leave{kIdC}, {}}));
  auto members_of = [](TestDevice& d) {
    std::vector<std::string> ids;
    for (const auto& m : app::storage::find_group(*d.state->config.lock(), "g")->members) ids.push_back(m.id);
    return ids;
  };
  ASSERT_EQ(send_from(rt, b.port(), "127.0.0.1", leave), "ok");
  ASSERT_EQ(members_of(b), (std::vector<std::string>{kIdA, kIdB}));

  b.stop();
  TestDevice again(rt, b);
  again.state->config.lock()->groups = {home};  // C has joined again
  again.install_groups();
  again.listen();
  EXPECT_EQ(send_from(rt, again.port(), "127.0.0.2", leave), "replayed envelope");
  EXPECT_EQ(members_of(again), (std::vector<std::string>{kIdA, kIdB, kIdC}));
}

}  // namespace
}  // namespace qf::test
