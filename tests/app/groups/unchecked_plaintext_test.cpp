// A large envelope opened while it arrives holds plaintext that nothing has
// checked yet: the inner head, the values its decoder reads whole and the
// message it copies them into (whole or given up half-way), the pieces of
// the payload. However the opening ends short of the handler (a refusal, a
// read that fails), none of those buffers and texts goes back to the
// allocator still holding it. What this does not cover: the short texts a
// string keeps inside itself and the shorter blocks a text with escapes
// leaves as it grows, which the decoder frees as it reads, and the decoder's
// fault text, which may quote a piece of the head.
//
// The sanitizer runtime every unit test runs under tells of each block as
// it is freed, while its bytes are still readable; a block freed with a
// marker text that only the envelope's plaintext carries counts as a leak.
#include <string.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "app/groups/groups.h"
#include "core/crypto/aead.h"
#include "core/crypto/sha256.h"
#include "core/protocol/frame.h"
#include "core/protocol/message_codec.h"
#include "support/test_device.h"

// The sanitizer runtime's allocator hooks, declared weak: a build without
// that runtime has none, and the test says so instead of failing to link.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*)) __attribute__((weak));
size_t __sanitizer_get_allocated_size(const volatile void* p) __attribute__((weak));
}

namespace qf::test {
namespace {

// Only the envelopes' plaintext holds it (longer than a short string keeps
// inside itself, and than the inner frame's 17-byte head).
constexpr std::string_view kMarker = "unchecked-plaintext-marker-7f3a";

// What the free hook looks for (none while unarmed) and how often it met it.
std::atomic<bool> g_armed{false};
std::atomic<int> g_freed_holding{0};

void on_malloc(const volatile void*, size_t) {}

void on_free(const volatile void* p) {
  if (!g_armed.load(std::memory_order_acquire) || p == nullptr) return;
  const void* block = const_cast<const void*>(p);
  if (memmem(block, __sanitizer_get_allocated_size(p), kMarker.data(), kMarker.size()) != nullptr) {
    g_freed_holding.fetch_add(1);
  }
}

bool hooks_installed() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                                __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  return installed;
}

// The marker over and over, `size` bytes of it.
std::string marker_text(std::size_t size) {
  std::string text;
  while (text.size() < size) text += kMarker;
  text.resize(size);
  return text;
}

class UncheckedPlaintext : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!hooks_installed()) GTEST_SKIP() << "needs the sanitizer runtime's allocator hooks";
    b.install_groups();
    // Clips are placed by a test placer: it arms the hook, in the cases
    // armed there, once the inner head has been read and decoded, and keeps
    // the payload in memory.
    b.host.inbox.add_placing<msg::Clip>(
        app::transport::Way::kEnvelope,
        [this](app::transport::Delivery) -> asio::awaitable<app::transport::Answer> {
          ++handled;
          co_return proto::Frame{msg::Ack{true, std::nullopt}, {}};
        },
        [this](const msg::Message&, std::uint64_t) -> std::unique_ptr<app::transport::PlacedPayload> {
          if (arm_at_place) g_armed.store(true, std::memory_order_release);
          return nullptr;
        });
    b.listen();
    const auto group = make_shared_group("home", "Дом", {&a, &b});
    key = *app::groups::decode_group_key(group.key);
  }

  void TearDown() override { g_armed.store(false); }

  // The wire of an envelope from A holding `inner`, or bytes sealed as they
  // are instead of a frame.
  crypto::Bytes wire_of(const proto::Frame& inner) const {
    return *proto::encode_frame(*app::groups::seal_group_message("home", key, a.state->me.id, inner));
  }
  crypto::Bytes wire_of_sealed(crypto::ByteView plain) const {
    const proto::Frame envelope{msg::Sealed{"home", a.state->me.id},
                                crypto::aead_seal(key, crypto::sealed_aad("home", a.state->me.id), plain)};
    return *proto::encode_frame(envelope);
  }

  // Sends the first `sent` bytes of `wire` to B, then no more, and reads
  // until B closes the connection: B's answer when it gave one. B closes
  // only once it is done with the envelope, whatever the bytes made of it.
  std::optional<proto::Frame> send_to_b(const crypto::Bytes& wire, std::size_t sent) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({kLoopback, b.port()});
    asio::write(socket, asio::buffer(wire.data(), sent));
    socket.shutdown(asio::ip::tcp::socket::shutdown_send);
    crypto::Bytes bytes;
    std::error_code ec;
    asio::read(socket, asio::dynamic_buffer(bytes), ec);
    if (bytes.empty()) return std::nullopt;
    auto frame = proto::decode_frame(bytes);
    EXPECT_TRUE(frame) << frame.error().display();
    return frame ? std::optional<proto::Frame>(std::move(*frame)) : std::nullopt;
  }

  TestRuntime rt;
  TestDevice a{rt, kIdA, "A"};
  TestDevice b{rt, kIdB, "B", [] {
                 app::transport::Timings t = short_timings();
                 t.inbound_read = 60s;  // bounds a failure of the test only
                 return t;
               }()};
  crypto::Key32 key{};
  std::atomic<int> handled{0};
  std::atomic<bool> arm_at_place{false};
};

TEST_F(UncheckedPlaintext, ItsBuffersAndTextsAreWipedBeforeTheyAreFreedWhenTheOpeningEndsShort) {
  const std::size_t large = app::groups::kLargeSealBytes;
  // A file clip whose file names carry the marker: what its message holds
  // once decoded.
  crypto::Bytes files(large + 7, 0x5a);
  msg::Clip clip{a.state->me, {}};
  clip.meta.id = "9d3e5f00-0000-4000-8000-0000000000a1";
  clip.meta.kind = msg::ClipKind::kFiles;
  clip.meta.files = {{std::string(kMarker) + "-one.bin", 7}, {std::string(kMarker) + "-two.bin", large}};
  clip.meta.sha256 = crypto::sha256_hex(files);
  // Each row's envelope is sealed anew, as a sender seals each exchange: one
  // whose head opened and whose tag then failed, or whose connection ended,
  // leaves its nonce spent.
  crypto::Bytes altered_tag = wire_of(proto::Frame{clip, files});
  altered_tag.back() ^= 0x01;
  const crypto::Bytes clip_wire = wire_of(proto::Frame{clip, files});
  const crypto::Bytes clip_wire_again = wire_of(proto::Frame{clip, files});
  msg::Clip other_sum = clip;
  other_sum.meta.sha256 = crypto::sha256_hex(crypto::as_bytes("another payload"));
  const crypto::Bytes checksum_wire = wire_of(proto::Frame{other_sum, files});

  // An inner head that names a file clip and fails in its second file,
  // after the first one's name was copied into the message.
  std::string half_json;
  ASSERT_TRUE(msg::serialize_message(clip, half_json));
  const std::string large_size = "\"size\":" + std::to_string(large);
  const auto size_at = half_json.find(large_size);
  ASSERT_NE(size_at, std::string::npos) << half_json;
  half_json.replace(size_at, large_size.size(), "\"size\":\"large\"");
  crypto::Bytes half_inner;
  const auto half_head = proto::make_frame_head(static_cast<std::uint32_t>(half_json.size()), files.size());
  half_inner.insert(half_inner.end(), half_head.begin(), half_head.end());
  half_inner.insert(half_inner.end(), half_json.begin(), half_json.end());
  half_inner.insert(half_inner.end(), files.begin(), files.end());
  const crypto::Bytes half_wire = wire_of_sealed(half_inner);
  const std::size_t after_half_json = half_wire.size() - crypto::kSealTagBytes - files.size() + 1000;

  // An inner head much longer than a piece of an opening, so that its first
  // pieces are plaintext in memory when the connection ends inside it.
  const msg::Ack long_head{false, marker_text(600u << 10)};
  const crypto::Bytes head_wire = wire_of(proto::Frame{long_head, crypto::Bytes(large, 0)});
  const std::size_t inner_head = proto::encode_frame(proto::Frame{long_head, {}})->size();
  const std::size_t json_at = head_wire.size() - crypto::kSealTagBytes - large - inner_head + proto::kFrameHeadBytes;
  const std::size_t in_head = json_at + (500u << 10);

  // Plaintext that is no frame at all: it is opened and dropped piece by
  // piece until the tag.
  const std::string not_a_frame = marker_text(large + 1000);
  const crypto::Bytes skipped_wire = wire_of_sealed(crypto::as_bytes(not_a_frame));

  struct Case {
    const char* why;
    const crypto::Bytes& wire;
    std::size_t sent;     // bytes B gets before the connection ends
    bool armed_at_place;  // else from the start
    std::optional<proto::Frame> answer;
  };
  const auto refused = [](std::string text) { return proto::Frame{msg::Ack{false, std::move(text)}, {}}; };
  const Case cases[] = {
      {"the tag does not hold", altered_tag, altered_tag.size(), true, refused(std::string(app::groups::kCannotDecrypt))},
      {"the payload is not the one announced", checksum_wire, checksum_wire.size(), true,
       refused("bad inner frame: payload checksum mismatch")},
      {"the connection ends inside the payload", clip_wire, clip_wire.size() / 2, true, std::nullopt},
      {"the decoder's copies too: the connection ends inside the payload", clip_wire_again,
       clip_wire_again.size() / 2, false, std::nullopt},
      {"a message given up half-way: the connection ends after its head", half_wire, after_half_json, false,
       std::nullopt},
      {"the connection ends inside a long inner head", head_wire, in_head, false, std::nullopt},
      {"the connection ends while plaintext that is no frame is dropped", skipped_wire, skipped_wire.size() / 2,
       false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    g_freed_holding.store(0);
    arm_at_place.store(c.armed_at_place);
    if (!c.armed_at_place) g_armed.store(true, std::memory_order_release);
    const auto answer = send_to_b(c.wire, c.sent);
    const bool armed = g_armed.exchange(false);
    EXPECT_TRUE(armed) << "the opening never reached the point the case is about";
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(g_freed_holding.load(), 0) << "blocks freed still holding unchecked plaintext";
  }
  EXPECT_EQ(handled.load(), 0);
}

}  // namespace
}  // namespace qf::test
