#include "core/protocol/payload.h"

#include <algorithm>
#include <optional>

#include <asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "core/crypto/aead.h"
#include "core/crypto/sha256.h"
#include "core/protocol/frame.h"
#include "core/protocol/frame_stream.h"
#include "support/run_coroutine.h"
#include "support/scripted_stream.h"

namespace {

using qf::crypto::Bytes;
using qf::crypto::ByteView;
using qf::proto::Frame;
using qf::proto::GrowBuffer;
using qf::proto::Payload;

Bytes pattern(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + seed) ^ (i >> 11));
  return b;
}

// Received bytes in the memory they arrived in, as a frame reader leaves
// them: the payload takes that memory over instead of copying it.
Payload received(ByteView bytes) {
  GrowBuffer buf;
  size_t at = 0;
  while (at < bytes.size()) {
    auto room = buf.room(bytes.size() - at, bytes.size());
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), room.size(), room.begin());
    buf.commit(room.size());
    at += room.size();
  }
  return Payload(std::move(buf));
}

Frame clip_of(Bytes payload) {
  qf::msg::Clip clip;
  clip.from = {"0f0e2f6c-51a5-4a4c-9a0c-6a3a1f0b6d11", "desk", "linux", ""};
  clip.meta.id = "11111111-2222-4333-8444-555555555555";
  clip.meta.sha256 = qf::crypto::sha256_hex(payload);
  return Frame{clip, std::move(payload)};
}

Frame relayed(const Frame& inner) {
  auto encoded = qf::proto::encode_frame(inner);
  EXPECT_TRUE(encoded);
  return Frame{qf::msg::RelaySend{"to", "id", std::nullopt, false}, std::move(*encoded)};
}

TEST(Payload, WindowsMovesCopiesAndTakingTheBytesOut) {
  struct Case {
    const char* why;
    bool from_received;
    size_t front, back;  // dropped from the window
  };
  const Case cases[] = {
      {"a vector, whole", false, 0, 0},
      {"a vector, narrowed at both ends", false, 17, 16},
      {"received memory, whole", true, 0, 0},
      {"received memory, narrowed", true, 41, 16},
  };
  const Bytes bytes = pattern((5u << 20) + 3, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Payload p = c.from_received ? received(bytes) : Payload(Bytes(bytes));
    const uint8_t* block = p.data();
    p.drop_front(c.front);
    p.drop_back(c.back);
    const Bytes expected(bytes.begin() + static_cast<std::ptrdiff_t>(c.front),
                         bytes.end() - static_cast<std::ptrdiff_t>(c.back));
    EXPECT_EQ(p, expected);
    EXPECT_EQ(p.data(), block + c.front) << "narrowing moved the bytes";

    // A move hands the block over; the moved-from payload is empty.
    Payload moved = std::move(p);
    EXPECT_TRUE(p.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.data(), block + c.front);
    // A copy has bytes of its own, equal to the window.
    const Payload copy = moved;
    EXPECT_NE(copy.data(), moved.data());
    EXPECT_EQ(copy, moved);

    // Taking the bytes out moves a vector that is exactly the window and
    // copies anything else.
    const bool whole_vector = !c.from_received && c.front == 0 && c.back == 0;
    Bytes out = std::move(moved).take_bytes();
    EXPECT_EQ(out, expected);
    EXPECT_EQ(out.data() == block, whole_vector);
    EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
  }
  EXPECT_TRUE(Payload().empty());
  EXPECT_TRUE(received({}).empty());
}

// A frame inside a frame inside a frame (a relayed envelope's inner frame):
// each level opens in place by moving the window past the outer head and
// JSON section, so the innermost payload is still the bytes that arrived,
// where they arrived. A fault that copied or shifted the payload at some
// level would show as another address.
TEST(DecodeFrameInPlace, NestedFramesOpenWithoutMovingThePayload) {
  const Bytes content = pattern((3u << 20) + 11, 2);
  const Frame innermost = clip_of(content);
  const Frame middle = relayed(innermost);
  const Frame outer = relayed(middle);
  auto bytes = qf::proto::encode_frame(outer);
  ASSERT_TRUE(bytes);
  for (bool from_received : {false, true}) {
    SCOPED_TRACE(from_received ? "received memory" : "a vector");
    Payload held = from_received ? received(*bytes) : Payload(Bytes(*bytes));
    const uint8_t* block = held.data();
    const size_t content_at = bytes->size() - content.size();

    auto level1 = qf::proto::decode_frame_in_place(held);
    ASSERT_TRUE(level1) << level1.error().display();
    EXPECT_TRUE(held.empty());
    auto level2 = qf::proto::decode_frame_in_place(level1->payload);
    ASSERT_TRUE(level2) << level2.error().display();
    auto level3 = qf::proto::decode_frame_in_place(level2->payload);
    ASSERT_TRUE(level3) << level3.error().display();
    EXPECT_EQ(level3->message, innermost.message);
    EXPECT_EQ(level3->payload, content);
    EXPECT_EQ(level3->payload.data(), block + content_at) << "the payload was moved";
  }

  // A fault inside the innermost payload is found at the innermost level,
  // and leaves that level's bytes as they were.
  Bytes damaged = *bytes;
  damaged[damaged.size() - 1] ^= 0x01;
  Payload held(std::move(damaged));
  auto level1 = qf::proto::decode_frame_in_place(held);
  ASSERT_TRUE(level1);
  auto level2 = qf::proto::decode_frame_in_place(level1->payload);
  ASSERT_TRUE(level2);
  const Payload before = level2->payload;
  auto level3 = qf::proto::decode_frame_in_place(level2->payload);
  ASSERT_FALSE(level3);
  EXPECT_EQ(level3.error().display(), "payload checksum mismatch");
  EXPECT_EQ(level2->payload, before);
}

// A sealed envelope as groups build it (the inner frame's head and JSON
// section sealed together with its payload, without joining them), received
// in odd-sized pieces and opened where it arrived: the inner file clip's
// payload is the received memory itself. A flipped byte at the start, at a
// read-piece boundary, at the seam between the two sealed pieces, between
// the two files and in the last byte is refused, and no plaintext of the
// refused envelope is left in its memory.
TEST(DecodeFrameInPlace, SealedFileClipReceivedInPiecesOpensWhereItArrived) {
  const qf::crypto::Key32 key = [] {
    qf::crypto::Key32 k;
    k.fill(0x37);
    return k;
  }();
  const std::string aad = qf::crypto::sealed_aad("group", "device");
  const Bytes content = pattern((2u << 20) + 7, 3);
  Frame inner = clip_of(content);
  auto& meta = std::get<qf::msg::Clip>(inner.message).meta;
  meta.kind = qf::msg::ClipKind::kFiles;
  constexpr size_t kFirstFile = 700'001;
  meta.files = {{"a.bin", kFirstFile}, {"b.bin", content.size() - kFirstFile}};
  auto head = qf::proto::encode_frame(Frame{inner.message, {}});
  ASSERT_TRUE(head);
  // The encoded head announces no payload; the sealed frame announces it.
  auto lengths = qf::proto::make_frame_head(static_cast<uint32_t>(head->size() - qf::proto::kFrameHeadBytes),
                                            content.size());
  std::copy(lengths.begin(), lengths.end(), head->begin());
  const ByteView pieces[] = {*head, content};
  const Bytes sealed = qf::crypto::aead_seal_parts(key, aad, pieces);
  const size_t seam = qf::crypto::kSealNonceBytes + head->size();
  auto wire = qf::proto::encode_frame(Frame{qf::msg::Sealed{"group", "device"}, sealed});
  ASSERT_TRUE(wire);
  const size_t sealed_at = wire->size() - sealed.size();
  constexpr size_t kOddPiece = 65'537;
  // The sealed payload's offset of the first byte of the 9th read piece.
  const size_t piece_boundary = 9 * kOddPiece - sealed_at;

  struct Case {
    const char* why;
    std::optional<size_t> flip;  // offset in the sealed payload
  };
  const Case cases[] = {
      {"untouched", std::nullopt},
      {"first byte (the nonce)", 0},
      {"first byte of the ciphertext", qf::crypto::kSealNonceBytes},
      {"last byte of the head piece", seam - 1},
      {"first byte of the payload piece", seam},
      {"first byte of a read piece", piece_boundary},
      {"first byte of the second file", seam + kFirstFile},
      {"last byte (the tag)", sealed.size() - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string bytes(wire->begin(), wire->end());
    if (c.flip) bytes[sealed_at + *c.flip] ^= 0x01;
    qf::test::ScriptedStream s;
    s.set_max_read(kOddPiece);
    s.add_data(std::move(bytes));
    std::optional<Frame> got;
    qf::test::run_coroutine([&]() -> asio::awaitable<void> {
      auto r = co_await qf::proto::read_frame(s);
      EXPECT_TRUE(r) << r.error().display();
      if (r) got = std::move(*r);
    });
    ASSERT_TRUE(got);
    Payload held = std::move(got->payload);
    const uint8_t* block = held.data();
    auto opened = qf::crypto::aead_open_in_place(key, aad, held.writable());
    if (c.flip) {
      EXPECT_FALSE(opened);
      // Whatever the refused bytes hold now, the payload's plaintext is not
      // among them.
      const ByteView left = held;
      const ByteView probe = ByteView(content).first(64);
      EXPECT_EQ(std::search(left.begin(), left.end(), probe.begin(), probe.end()), left.end());
      continue;
    }
    ASSERT_TRUE(opened);
    held.drop_front(qf::crypto::kSealNonceBytes);
    held.drop_back(qf::crypto::kSealTagBytes);
    auto frame = qf::proto::decode_frame_in_place(held);
    ASSERT_TRUE(frame) << frame.error().display();
    EXPECT_EQ(frame->message, inner.message);
    EXPECT_EQ(frame->payload, content);
    EXPECT_EQ(frame->payload.data(), block + seam) << "the payload was copied or moved";
  }
}

}  // namespace
