// Envelopes arriving at a device: opened, checked against their sender, and
// handed to the handler of their kind.
#include <atomic>

#include <gtest/gtest.h>

#include "app/clipsync/clipsync.h"
#include "app/groups/groups.h"
#include "core/crypto/aead.h"
#include "core/crypto/derived_ids.h"
#include "core/crypto/encoding.h"
#include "core/crypto/sha256.h"
#include "support/eventually.h"
#include "support/relay_router.h"
#include "support/scripted_stream.h"
#include "support/test_device.h"

namespace qf::test {
namespace {

using app::groups::InnerFrame;

// A clip whose (empty) payload passes the checksum check.
msg::Clip clip_from(const msg::DeviceInfo& from) {
  msg::Clip clip{from, {}};
  clip.meta.id = "clip-1";
  // The hash of zero bytes matches the empty payload that seal() uses by default; a clip sent with
  // a payload needs its own hash.
  clip.meta.sha256 = crypto::sha256_hex(crypto::ByteView{});
  return clip;
}

// Tests compare whole frames with these two, so an answer must match in its text and also carry no
// payload.
proto::Frame ack_ok() { return proto::Frame{msg::Ack{true, std::nullopt}, {}}; }
proto::Frame refusal(std::string text) { return proto::Frame{msg::Ack{false, std::move(text)}, {}}; }

// B is the receiver in these tests and A the usual sender. C starts outside "g", so it can serve
// as a stranger or as a forged sender.
class Dispatch : public ::testing::Test {
 protected:
  TestRuntime rt;
  TestDevice a{rt, "dev-a", "Ay"};
  TestDevice b{rt, "dev-b", "Bee"};
  TestDevice c{rt, "dev-c", "Cee"};
  app::storage::Group home;
  crypto::Key32 key{};

  void SetUp() override {
    b.install_groups();
    b.listen();
    home = make_shared_group("g", "Home", {&a, &b});
    key = *app::groups::decode_group_key(home.key);
  }

  // An envelope sealed on A's side (or by whoever `from` says) for B.
  proto::Frame seal(const msg::Message& inner, std::string from = "dev-a", std::string group = "g",
                    crypto::Bytes payload = {}) {
    // Sealing uses `key` whatever group is named, so a test whose envelope must open in another
    // group has to change `key` first.
    return *app::groups::seal_group_message(group, key, from, proto::Frame{inner, std::move(payload)});
  }

  // The envelope goes straight to the group code, past the sockets, with the group and sender its
  // head claims. Without `from_addr` it counts as not having come over a direct connection. The
  // call returns once the answer is ready, so the handler's effects can be checked right after it.
  proto::Frame deliver(const proto::Frame& envelope, std::optional<app::SocketAddr> from_addr = std::nullopt) {
    const auto& s = std::get<msg::Sealed>(envelope.message);
    return rt.run(app::groups::handle_sealed(b.handle(), s.group, s.from, envelope.payload, from_addr));
  }

  // A copy taken under the lock. Index 0 is "g", the group SetUp makes first.
  std::vector<app::storage::Member> b_members() { return b.state->config.lock()->groups.at(0).members; }
};

TEST_F(Dispatch, RefusedBeforeOrWhileOpening) {
  proto::Frame tampered = seal(msg::Hello{a.state->me, 1});
  // One flipped bit is enough: an authenticated seal fails as a whole and yields no damaged
  // plaintext.
  tampered.payload.writable()[30] ^= 1;
  proto::Frame short_payload = seal(msg::Hello{a.state->me, 1});
  // Cuts the payload to its first 39 bytes, less than the nonce and tag need even for an empty
  // message.
  short_payload.payload.drop_back(short_payload.payload.size() - 39);
  // Sealed by hand with the right key and associated data, so the seal opens and it is the frame
  // decoder that refuses.
  proto::Frame not_a_frame{msg::Sealed{"g", "dev-a"},
                           crypto::aead_seal(key, crypto::sealed_aad("g", "dev-a"), crypto::as_bytes("these bytes are not a frame at all"))};
  proto::Frame wrong_key = seal(msg::Hello{a.state->me, 1});
  {
    crypto::Key32 other;
    other.fill(5);
    wrong_key = *app::groups::seal_group_message("g", other, "dev-a", proto::Frame{msg::Hello{a.state->me, 1}, {}});
  }
  struct Case {
    const char* why;
    proto::Frame envelope;
    std::string error;
  };
  // The texts show the order of the checks. The unknown group's payload of 10 bytes could not be a
  // seal at all, yet the answer speaks of membership, so the group is looked up before opening.
  // The three envelopes that fail to open share one text.
  const Case cases[] = {
      {"unknown group", proto::Frame{msg::Sealed{"nope", "dev-a"}, crypto::Bytes(10, 0)},
       "это устройство не состоит в этой группе"},
      {"our own message", seal(msg::Hello{b.state->me, 1}, "dev-b"), "own message"},
      {"altered byte", tampered, "не удалось расшифровать"},
      {"shorter than nonce and tag", short_payload, "не удалось расшифровать"},
      {"sealed under another key", wrong_key, "не удалось расшифровать"},
      {"opens but holds no frame", not_a_frame, "bad inner frame: not a Marlicot frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(deliver(c.envelope), refusal(c.error));
  }
  // None of the refusals may have touched the member list, not even for the envelope that opened
  // but held no frame.
  EXPECT_EQ(b_members(), home.members);
}

// On a direct connection, a request the device would refuse anyway is
// refused as soon as its head is read: the answer is the one the whole
// request gets, and not one byte of the payload it announced is read. A
// stranger announcing 256 MiB makes the device hold nothing of it.
TEST_F(Dispatch, RequestsRefusedAtTheHeadLeaveTheirPayloadUnread) {
  constexpr std::uint64_t kAnnounced = std::uint64_t{256} << 20;
  // The wire of `f` announcing `payload_bytes` of payload, up to its head.
  auto head_of = [](const proto::Frame& f, std::uint64_t payload_bytes) {
    // The frame is encoded with no payload and its length field, eight big-endian bytes from
    // offset 9, is then overwritten. For 1000 (0x3E8) the last two steps write 0x03 and 0xE8; for
    // 256 MiB (2^28) the byte at offset 13 becomes 0x10 and the other seven are zero.
    std::string bytes = frame_bytes(proto::Frame{f.message, {}});
    for (int i = 0; i < 8; ++i) bytes[9 + i] = static_cast<char>((payload_bytes >> (8 * (7 - i))) & 0xff);
    return bytes;
  };
  const proto::Frame known = seal(msg::Hello{a.state->me, 1});
  const proto::Frame clip{clip_from(a.state->me), {}};
  const proto::Frame unknown{msg::Sealed{"nope", "dev-a"}, {}};
  struct Case {
    const char* why;
    std::string head;          // what the stream gives before the payload
    std::string payload;       // what it gives after, before it stalls
    // Compared for equality below: a refused request must take exactly its head, and the accepted
    // one its head and payload.
    std::size_t read_at_most;  // bytes the device may take from the stream
    proto::Frame answer;
  };
  // Offered after the head so that a device which read on would find bytes to take, and `consumed`
  // would show it.
  const std::string piece(64u << 10, '\0');
  // The unknown group is tried with a small and a huge announced payload because the early refusal
  // must not depend on size. The last row is the counterpart: the same path has to read an
  // envelope of a known group to its end.
  const Case cases[] = {
      {"clip in the clear announcing 256 MiB", head_of(clip, kAnnounced), piece, head_of(clip, kAnnounced).size(),
       refusal("устройства не в общей группе — объедините их в группу по коду")},
      {"envelope of an unknown group below the large-seal size", head_of(unknown, 1000), std::string(1000, '\0'),
       head_of(unknown, 1000).size(), refusal("это устройство не состоит в этой группе")},
      {"envelope of an unknown group announcing 256 MiB", head_of(unknown, kAnnounced), piece,
       head_of(unknown, kAnnounced).size(), refusal("это устройство не состоит в этой группе")},
      {"envelope of one of its groups: read whole and opened", head_of(known, known.payload.size()),
       std::string(known.payload.begin(), known.payload.end()), frame_bytes(known).size(), ack_ok()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedStream stream;
    stream.add_data(c.head);
    stream.add_data(c.payload);
    // The stream stalls here and does not end, so a device waiting for the rest of an announced
    // payload would get no end of stream to release it.
    stream.add_pending_read();
    app::transport::PeerConnection conn(stream, app::SocketAddr{kLoopback, 40000, 0});
    auto served = rt.run(app::transport::serve_peer_connection(conn, b.host));
    // A refusal still counts as a connection served; it shows only in the answer written.
    EXPECT_TRUE(served.has_value()) << served.error();
    EXPECT_EQ(stream.consumed, c.read_at_most);
    auto answer = proto::decode_frame(crypto::as_bytes(stream.written));
    EXPECT_TRUE(answer.has_value() && *answer == c.answer) << "written: " << stream.written;
  }
}

// A large envelope is sealed in two pieces (the inner frame's head, then
// its payload where it lies); one byte altered anywhere, at either end or on
// either side of where the pieces join, is refused before any handler sees
// it, and the intact envelope goes through.
TEST_F(Dispatch, ALargeEnvelopeAlteredAtAnyByteIsRefused) {
  using app::transport::Answer;
  using app::transport::Delivery;
  std::atomic<int> handled{0};
  crypto::Bytes got;
  // The handler holds references to locals of this test while b.host outlives them, so no
  // AccountShare may be delivered to B once the test body has ended. The payload is copied out
  // because the delivery ends with the call.
  b.host.inbox.add<msg::AccountShare>(app::transport::Way::kEnvelope, [&](Delivery d) -> asio::awaitable<Answer> {
    got = d.payload.to_bytes();
    ++handled;
    co_return ack_ok();
  });
  // Five bytes past the limit, so the payload alone makes the envelope a large one.
  crypto::Bytes payload(app::groups::kLargeSealBytes + 5);
  // The pattern starts 3, 20, 37 and, 17 being odd, repeats only after 256 bytes. Pieces joined in
  // the wrong place or order would therefore compare unequal, unless displaced by a multiple of
  // 256.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 17 + 3);
  const msg::AccountShare share{a.state->me};
  const proto::Frame intact = seal(share, "dev-a", "g", payload);
  // The length field has a fixed width, so the frame encoded without its payload is exactly as
  // long as the head of the full one.
  const std::size_t head = proto::encode_frame(proto::Frame{share, {}})->size();
  const std::size_t size = intact.payload.size();
  // The offsets below rest on this layout: nonce, sealed head, sealed payload, tag, with sealed
  // bytes as many as plain ones.
  ASSERT_EQ(size, crypto::kSealOverhead + head + payload.size());

  struct Case {
    const char* why;
    std::size_t at;
  };
  // The tag fills the last kSealTagBytes, so the last sealed byte lies one before it, at size -
  // kSealTagBytes - 1. The two offsets around kSealNonceBytes + head fall on either side of the
  // join.
  const Case cases[] = {
      {"first byte of the nonce", 0},
      {"first sealed byte", crypto::kSealNonceBytes},
      {"last byte of the sealed head", crypto::kSealNonceBytes + head - 1},
      {"first byte of the sealed payload, where the pieces join", crypto::kSealNonceBytes + head},
      {"last sealed byte", size - crypto::kSealTagBytes - 1},
      {"last byte of the tag", size - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    proto::Frame altered = intact;
    // `altered` is a copy and the write must not reach `intact`, which is delivered unharmed after
    // the loop.
    altered.payload.writable()[c.at] ^= 0x01;
    EXPECT_EQ(deliver(altered), refusal("не удалось расшифровать"));
  }
  EXPECT_EQ(handled.load(), 0);
  EXPECT_EQ(deliver(intact), ack_ok());
  EXPECT_EQ(handled.load(), 1);
  EXPECT_TRUE(got == payload);
}

TEST_F(Dispatch, GroupWithAnUnusableKeyIsNotOurs) {
  // 31 bytes are one short of a key. The envelope is still sealed with the good key decoded in
  // SetUp, so it is B's own record that fails, and the answer is the one for an unknown group.
  b.state->config.lock()->groups.at(0).key = crypto::base64_encode(crypto::Bytes(31, 1));
  EXPECT_EQ(deliver(seal(msg::Hello{a.state->me, 1})), refusal("это устройство не состоит в этой группе"));
}

TEST_F(Dispatch, SenderMustBeTheEnvelopesSender) {
  const msg::DeviceInfo other = c.state->me;
  struct Case {
    const char* why;
    msg::Message inner;
  };
  // The envelopes are sealed with the right key as dev-a, so all of them open; holding the group
  // key does not let a member speak for another. The rows name dev-c as sender or have a kind that
  // names none, and both get the same refusal. The nested envelope does name dev-a, but that does
  // not count as a sender.
  const Case cases[] = {
      {"clip from another device", clip_from(other)},
      {"hello of another device", msg::Hello{other, 1}},
      {"leave of another device", msg::Leave{"dev-c"}},
      {"prefs from another device", msg::Prefs{other, 1, "{}"}},
      {"chat catch-up for another device", msg::ChatSync{other, 0, {}}},
      {"ack has no sender", msg::Ack{true, std::nullopt}},
      {"probe has no sender", msg::Probe{1}},
      {"envelope inside an envelope", msg::Sealed{"g", "dev-a"}},
      {"pairing confirmation has no sender", msg::PairDone{"00"}},
      {"relay kinds have no sender", msg::RelayPairOpen{"room"}},
      {"nearby code has no sender", msg::NearbyCode{"g"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(deliver(seal(c.inner)), refusal("sender mismatch"));
  }
  // Nothing was recorded for any of them.
  EXPECT_EQ(b_members(), home.members);
  // A refused hello must not make its claimed sender look present either.
  EXPECT_FALSE(b.state->peers.lock()->contains("dev-c"));
}

TEST_F(Dispatch, KindsThatNeverComeSealedAreUnexpected) {
  struct Case {
    const char* why;
    msg::Message inner;
  };
  // These messages name dev-a, so they pass the sender check and are refused for their kind. A
  // chat batch does travel sealed, but as the answer to a ChatSync, not as a request.
  const Case cases[] = {
      {"unasked chat batch", msg::ChatBatch{a.state->me, {}}},
      {"contact", msg::Contact{"dev-a", "x", "y", ""}},
      {"link start", msg::LinkStart{a.state->me, "00"}},
      {"nearby ask", msg::NearbyAsk{a.state->me, 1, ""}},
      {"nearby answer", msg::NearbyAnswer{a.state->me, "", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(deliver(seal(c.inner)), refusal("unexpected message"));
  }
}

// An inner kind goes to the handler registered for it by the envelope way,
// with the proven sender, the group and the road's address; its sender is
// recorded as a member first, even when the handler refuses. A kind nobody
// takes is unexpected and records nobody.
TEST_F(Dispatch, InnerKindsReachTheHandlerRegisteredForThem) {
  using app::transport::Answer;
  using app::transport::Delivery;
  const std::string body = R"({"nick":"marta","seed":"00"})";
  // The new name makes the recording visible: B's member "Ay" turns into "Ay 2" only when the
  // sender is recorded.
  msg::DeviceInfo renamed = a.state->me;
  renamed.name = "Ay 2";
  auto offer = [&](std::optional<app::SocketAddr> from_addr) {
    return deliver(seal(msg::AccountShare{renamed}, "dev-a", "g", crypto::Bytes(body.begin(), body.end())),
                   from_addr);
  };
  // Offered before any handler is registered: the kind has to be found acceptable before the
  // sender is recorded, or the name would already have changed.
  EXPECT_EQ(offer(std::nullopt), refusal("unexpected message"));
  EXPECT_EQ(b_members(), home.members) << "nobody takes it: nobody is recorded";

  struct Seen {
    std::mutex mu;
    std::vector<std::string> calls;
  };
  // The handler stays in b.host after the test body has ended, so it shares ownership of the
  // record and does not refer to a local.
  auto seen = std::make_shared<Seen>();
  b.host.inbox.add<msg::AccountShare>(app::transport::Way::kEnvelope,
                                      [seen](Delivery d) -> asio::awaitable<Answer> {
                                        // Nothing is awaited while the lock is held, so the
                                        // coroutine cannot be suspended with it.
                                        std::lock_guard lock(seen->mu);
                                        seen->calls.push_back(
                                            d.origin.sender.value_or("?") + " " + d.origin.group->id + " " +
                                            d.origin.group->name + " " +
                                            std::string(d.payload.begin(), d.payload.end()) + " " +
                                            (d.origin.remote ? app::format_socket_addr(*d.origin.remote) : "relay"));
                                        co_return refusal("не сейчас");
                                      });
  EXPECT_EQ(offer(std::nullopt), refusal("не сейчас"));
  EXPECT_EQ(offer(*app::parse_socket_addr("192.168.1.20:51234")), refusal("не сейчас"));
  EXPECT_EQ(b_members().at(0).name, "Ay 2") << "recorded although refused";
  std::lock_guard lock(seen->mu);
  // Two calls, not three: the offer made before registration was neither kept nor delivered later.
  // The payload arrives byte for byte, and the address only where there was one.
  EXPECT_EQ(seen->calls, (std::vector<std::string>{"dev-a g Home " + body + " relay",
                                                   "dev-a g Home " + body + " 192.168.1.20:51234"}));
}

TEST_F(Dispatch, HelloRecordsTheAddressOnlyFromADirectConnection) {
  auto seen_at = *app::parse_socket_addr("192.168.1.20:51234");
  EXPECT_EQ(deliver(seal(msg::Hello{a.state->me, 47845}), seen_at), ack_ok());
  EXPECT_EQ(b_members().at(0).addrs.front(), "192.168.1.20:47845");

  // Emptied so that anything the next hello adds would show. Without a direct address it may add
  // none, though it still marks the sender online.
  b.state->config.lock()->groups.at(0).members.at(0).addrs.clear();
  EXPECT_EQ(deliver(seal(msg::Hello{a.state->me, 47845})), ack_ok());
  EXPECT_TRUE(b_members().at(0).addrs.empty());
  EXPECT_TRUE(app::peer_is_online(*b.state, "dev-a"));
}

TEST_F(Dispatch, ClipInAGroupWithoutSharing) {
  // Sharing is switched off on B's side only; A cannot know, so the refusal names the device and
  // the group.
  b.state->config.lock()->groups.at(0).clipboard = false;
  msg::DeviceInfo renamed = a.state->me;
  renamed.name = "Ay 2";
  EXPECT_EQ(deliver(seal(clip_from(renamed))), refusal("на «Bee» общий буфер для группы «Home» выключен"));
  // The sender is recorded even though the clip was refused.
  EXPECT_EQ(b_members().at(0).name, "Ay 2");
  EXPECT_TRUE(app::peer_is_online(*b.state, "dev-a"));

  // Another group that shares the clipboard with the sender lets it through
  // to the clip handler.
  make_shared_group("g2", "Work", {&a, &b}, true);
  // The clip is still sealed for "g", where sharing stays off; it passes because "g2" shares the
  // clipboard with the same sender.
  auto reply = deliver(seal(clip_from(renamed)));
  auto* ack = std::get_if<msg::Ack>(&reply.message);
  ASSERT_NE(ack, nullptr);
  // The clipboard is not started in this test, so what the clip handler answers is left open and
  // only the refusal of the sharing check is ruled out.
  EXPECT_NE(ack->error, std::optional<std::string>("на «Bee» общий буфер для группы «Home» выключен"));
}

TEST_F(Dispatch, LeaveRemovesOnlyTheSenderAndAlwaysSaves) {
  make_shared_group("g2", "Work", {&a, &b, &c});
  // With the file gone and the events cleared, a config.json and an event found afterwards can
  // come only from this leave.
  std::filesystem::remove(b.folder.path() / "config.json");
  b.shell.clear();
  EXPECT_EQ(deliver(seal(msg::Leave{"dev-a"})), ack_ok());
  auto groups = b.state->config.lock()->groups;
  // Only B's own record remains: the group itself stays, even with no one else in it.
  EXPECT_EQ(groups.at(0).members, std::vector<app::storage::Member>{member_of(b)});
  EXPECT_EQ(groups.at(1).members.size(), 3u) << "other groups keep the device";
  EXPECT_TRUE(std::filesystem::exists(b.folder.path() / "config.json"));
  EXPECT_EQ(b.shell.count("state-changed"), 1u);

  // A leave from a device that is no longer a member still answers ok,
  // saves and announces.
  std::filesystem::remove(b.folder.path() / "config.json");
  b.shell.clear();
  // The envelope still opens although A has left: B kept the group and its key, and opening does
  // not ask whether the sender is a member.
  EXPECT_EQ(deliver(seal(msg::Leave{"dev-a"})), ack_ok());
  EXPECT_TRUE(std::filesystem::exists(b.folder.path() / "config.json"));
  EXPECT_EQ(b.shell.count("state-changed"), 1u);
}

// An acknowledgement goes back as it is; any other answer of an inner
// handler (the chat's catch-up batch) goes back sealed for the group.
TEST_F(Dispatch, AnswersOtherThanAnAckGoBackSealed) {
  using app::transport::Answer;
  using app::transport::Delivery;
  EXPECT_EQ(deliver(seal(msg::ChatSync{a.state->me, 0, {}})), refusal("unexpected message")) << "nobody takes it";
  const msg::DeviceInfo me = b.state->me;
  b.host.inbox.add<msg::ChatSync>(app::transport::Way::kEnvelope, [me](Delivery d) -> asio::awaitable<Answer> {
    std::vector<msg::ChatMeta> items(1);
    // The id echoes the request's `since`, which shows at the end that the opened inner message,
    // and not just its kind, reached the handler.
    items[0].id = "since " + std::to_string(std::get<msg::ChatSync>(d.message).since);
    co_return proto::Frame{msg::ChatBatch{me, std::move(items)}, {}};
  });
  proto::Frame reply = deliver(seal(msg::ChatSync{a.state->me, 7, {}}));
  ASSERT_EQ(reply.message, msg::Message(msg::Sealed{"g", "dev-b"}));
  // The answer's associated data name B, its sender, not A who asked, so A has to open it under
  // ("g", "dev-b").
  auto plain = crypto::aead_open(key, crypto::sealed_aad("g", "dev-b"), reply.payload);
  ASSERT_TRUE(plain.has_value());
  auto inner = proto::decode_frame(*plain);
  ASSERT_TRUE(inner.has_value());
  const auto* batch = std::get_if<msg::ChatBatch>(&inner->message);
  ASSERT_NE(batch, nullptr);
  ASSERT_EQ(batch->items.size(), 1u);
  EXPECT_EQ(batch->items[0].id, "since 7");
}

TEST_F(Dispatch, SharedAppearance) {
  struct Case {
    const char* why;
    std::optional<std::string> appearance_group;  // on B
    std::string group;                            // of the envelope
    std::uint64_t at;
    std::uint64_t expected_at;
    std::string expected_appearance;
    bool emitted;
  };
  // A change needs both the right group and a strictly newer stamp: 200 over 100 replaces, while
  // 100 over 100 keeps "mine".
  const Case cases[] = {
      {"no appearance group here", std::nullopt, "g", 200, 100, "mine", false},
      {"another group than the appearance group", "g2", "g", 200, 100, "mine", false},
      {"the same stamp", "g", "g", 100, 100, "mine", false},
      {"newer", "g", "g", 200, 200, "theirs", true},
  };
  make_shared_group("g2", "Work", {&a, &b});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    {
      // The braces let go of the config before deliver, whose handler needs it too. Each row
      // starts from the same stamp and look, so the rows do not depend on each other.
      auto config = b.state->config.lock();
      config->appearance_group = c.appearance_group;
      config->appearance = "mine";
      config->appearance_at = 100;
    }
    b.shell.clear();
    // Ignored preferences are acknowledged all the same; whether they were applied shows only in
    // the config and the event.
    EXPECT_EQ(deliver(seal(msg::Prefs{a.state->me, c.at, "theirs"}, "dev-a", c.group)), ack_ok());
    auto config = b.state->config.snapshot();
    EXPECT_EQ(config.appearance_at, c.expected_at);
    EXPECT_EQ(config.appearance, c.expected_appearance);
    auto events = b.shell.events_named("appearance-changed");
    EXPECT_EQ(events.size(), c.emitted ? 1u : 0u);
    if (c.emitted && !events.empty()) {
      // The event carries JSON, hence the quotes inside the string.
      EXPECT_EQ(events[0].payload, "\"theirs\"");
    }
  }
}

TEST_F(Dispatch, OlderAppearanceMakesUsAnswerTheSenderOnly) {
  // A listens too and has the same appearance group with an older stamp;
  // C is in the group but must not be told.
  a.install_groups();
  a.listen();
  c.install_groups();
  c.listen();
  auto work = make_shared_group("ap", "Looks", {&a, &b, &c});
  // B gets the newest look, stamp 500, and the others 100, so A's message is older than what B
  // holds, and C would visibly change if it were told.
  for (auto* d : {&a, &b, &c}) {
    auto config = d->state->config.lock();
    config->appearance_group = "ap";
    config->appearance = d == &b ? "bee-look" : "old-look";
    config->appearance_at = d == &b ? 500 : 100;
  }
  // seal() has to use the key of "ap" from here on, or B could not open the envelope.
  key = *app::groups::decode_group_key(work.key);
  EXPECT_EQ(deliver(seal(msg::Prefs{a.state->me, 100, "old-look"}, "dev-a", "ap")), ack_ok());
  // The acknowledgement says nothing of the newer look. B sends it to A as a message of its own,
  // which may arrive after deliver has returned, so the test waits for it.
  ASSERT_TRUE(a.shell.wait_for_count("appearance-changed", 1, 10s));
  EXPECT_EQ(a.state->config.snapshot().appearance, "bee-look");
  EXPECT_EQ(a.state->config.snapshot().appearance_at, 500u);
  // B's sends have ended: one to C would have been handled by now.
  ASSERT_TRUE(eventually([&] { return b.app_runtime->task_count() == 0; }));
  EXPECT_EQ(c.state->config.snapshot().appearance, "old-look");
}

// A clip, a prefs and a leave sealed on A open on B when they travel the
// real road.
TEST_F(Dispatch, ClipPrefsAndLeaveSealedOnOneDeviceOpenOnTheOther) {
  // An accepted clip is put on B's clipboard, which has to be running for clipboard_now to show
  // it.
  b.start_clipboard();
  // Done before the targets are listed; at(0) below throws if A has none.
  app::groups::seed_peers_from_groups(*a.state);
  {
    auto config = b.state->config.lock();
    config->appearance_group = "g";
    config->appearance = "old";
    config->appearance_at = 1;
  }
  auto target = app::groups::group_send_targets(*a.state, "g").at(0);
  // Sends through A's own sealing and transport, unlike deliver, so both ends have to agree on the
  // seal and on the wire format.
  auto send = [&](msg::Message m, crypto::Bytes payload = {}) {
    auto frame = std::make_shared<const proto::Frame>(proto::Frame{std::move(m), std::move(payload)});
    return rt.run(app::groups::sealed_send(a.handle(), target, frame));
  };

  const std::string text = "скопировано на A";
  msg::Clip clip{a.state->me, {}};
  clip.meta.id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  clip.meta.kind = msg::ClipKind::kText;
  clip.meta.created_at = 1;
  // The hash covers the UTF-8 bytes that are also sent as the payload, not the characters.
  clip.meta.sha256 = crypto::sha256_hex(text);
  auto sent = send(clip, crypto::Bytes(text.begin(), text.end()));
  ASSERT_TRUE(sent.has_value()) << sent.error();
  auto now = b.clipboard_now();
  ASSERT_TRUE(now.has_value());
  ASSERT_TRUE(std::holds_alternative<app::clipboard::ClipText>(*now));
  EXPECT_EQ(std::get<app::clipboard::ClipText>(*now).text, text);
  auto history = app::clipsync::history_entries(*b.state);
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front().origin, "remote");
  // The name in the history is that of the clip's sender, not B's own.
  EXPECT_EQ(history.front().device_name, "Ay");

  // Stamp 2 beats the 1 stored on B above; an equal stamp would leave "old" in place.
  sent = send(msg::Prefs{a.state->me, 2, "new"});
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(b.state->config.snapshot().appearance, "new");

  // Sent last because it takes A out of the group on B, which the two messages before it rely on.
  sent = send(msg::Leave{"dev-a"});
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(b_members(), std::vector<app::storage::Member>{member_of(b)});
}

// ---------------------------------------------------------------------------
// Direct groups created by the first verified message

class DirectByMessage : public Dispatch {
 protected:
  app::storage::Group dm;
  void SetUp() override {
    // The shared group has to exist first, since the direct group is derived from the member
    // record in it.
    Dispatch::SetUp();
    auto opened = app::groups::open_direct_group(a.handle(), "dev-b", true);
    // A fatal failure in SetUp keeps the test body from running, so the tests may take `dm` as
    // filled.
    ASSERT_TRUE(opened.has_value()) << opened.error();
    dm = *opened;
    // From here seal() uses the direct group's key, and a test has only to name dm.id. B holds no
    // such group yet and must derive the same key by itself.
    key = *app::groups::decode_group_key(dm.key);
    std::filesystem::remove(b.folder.path() / "config.json");
    b.shell.clear();
  }
  bool b_has_dm() {
    auto config = b.state->config.lock();
    // The pointer leads into the locked config, so it is reduced to a bool before the lock goes.
    return app::storage::find_group(*config, dm.id) != nullptr;
  }
};

TEST_F(DirectByMessage, NothingIsStoredForAnEnvelopeThatDoesNotCheckOut) {
  EXPECT_EQ(dm.id, crypto::dm_id("dev-b", "dev-a"));
  proto::Frame tampered = seal(msg::Hello{a.state->me, 1}, "dev-a", dm.id);
  // Changes the last byte of the tag, so the sealed message is intact but no longer verifies.
  tampered.payload.writable().back() ^= 1;
  crypto::Key32 guessed;
  guessed.fill(3);
  proto::Frame wrong_key =
      *app::groups::seal_group_message(dm.id, guessed, "dev-a", proto::Frame{msg::Hello{a.state->me, 1}, {}});
  struct Case {
    const char* why;
    proto::Frame envelope;
    std::string error;
  };
  // The third row opens under the right key and is still not stored, so the group may be saved
  // only after the inner sender has been checked as well. The last id belongs to dev-a and dev-c;
  // B derives the id of itself and the claimed sender, finds another one and treats the group as
  // unknown.
  const Case cases[] = {
      {"altered", tampered, "не удалось расшифровать"},
      {"sealed under a guessed key", wrong_key, "не удалось расшифровать"},
      {"inner sender differs", seal(msg::Hello{c.state->me, 1}, "dev-a", dm.id), "sender mismatch"},
      {"not this pair's id", seal(msg::Hello{a.state->me, 1}, "dev-a", crypto::dm_id("dev-a", "dev-c")),
       "это устройство не состоит в этой группе"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(deliver(c.envelope), refusal(c.error));
    EXPECT_FALSE(b_has_dm());
    // Checked in each row, since the file was removed in SetUp and any save, even of an unchanged
    // config, would bring it back.
    EXPECT_FALSE(std::filesystem::exists(b.folder.path() / "config.json"));
    EXPECT_EQ(b.shell.count("state-changed"), 0u);
  }
}

TEST_F(DirectByMessage, FirstVerifiedMessageCreatesTheSameGroup) {
  EXPECT_EQ(deliver(seal(msg::Hello{a.state->me, 1}, "dev-a", dm.id)), ack_ok());
  ASSERT_TRUE(b_has_dm());
  auto stored = b.state->config.lock()->groups.back();
  // B derived this key itself; the message carried only the group's id and the sender.
  EXPECT_EQ(stored.key, dm.key);
  EXPECT_EQ(stored.name, "Ay");
  EXPECT_TRUE(stored.direct);
  EXPECT_FALSE(stored.hidden);
  EXPECT_TRUE(std::filesystem::exists(b.folder.path() / "config.json"));
  // The next one finds it.
  EXPECT_EQ(deliver(seal(msg::Hello{a.state->me, 1}, "dev-a", dm.id)), ack_ok());
  // "Home" and the direct group: the second message must find the stored one and not append a
  // duplicate.
  EXPECT_EQ(b.state->config.lock()->groups.size(), 2u);
}

TEST_F(DirectByMessage, AnIncomingMessageDoesNotShowAHiddenGroup) {
  // B opens the group itself beforehand, so the message meets a stored, hidden group and does not
  // create a new one, which would start out visible.
  auto created = app::groups::open_direct_group(b.handle(), "dev-a", true);
  ASSERT_TRUE(created.has_value());
  b.state->config.lock()->groups.back().hidden = true;
  EXPECT_EQ(deliver(seal(msg::Hello{a.state->me, 1}, "dev-a", dm.id)), ack_ok());
  EXPECT_TRUE(b.state->config.lock()->groups.back().hidden);
}

}  // namespace
}  // namespace qf::test
