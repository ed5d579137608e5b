/*
 * Fixes the wire format of frames and the behaviour of their codecs: a 17-byte head, a JSON
 * section and a payload. Helpers build good and damaged frames; these go through the in-memory
 * decoders, the stream reader and the two forms of the stream writer, and error texts and byte
 * counts are compared exactly. Memory and stream paths are held against each other, with the
 * encoded frame as the common reference. The last two tests run both directions at once on real
 * loopback sockets, plain and under TLS, where a bounded run turns a hang into a failure.
 */
#include "core/protocol/frame.h"

#include <algorithm>
#include <span>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/async/deadline.h"
#include "core/crypto/sha256.h"
#include "core/protocol/frame_stream.h"
#include "support/run_coroutine.h"
#include "support/scripted_stream.h"

namespace {

using namespace std::chrono_literals;
using qf::crypto::Bytes;
using qf::proto::Frame;
using qf::proto::FrameError;
using qf::test::run_coroutine;
using qf::test::ScriptedStream;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A head announcing these lengths, followed by `rest`.
std::string frame_bytes(uint32_t h, uint64_t p, std::string_view rest, uint8_t version = 2,
                        std::string_view magic = "MRLC") {
  // The head is built valid for the given lengths and then patched: bytes 0 to 3 are the magic and
  // byte 4 is the version. The lengths need not match rest, which is how the tests announce sizes
  // they do not deliver.
  auto head = qf::proto::make_frame_head(h, p);
  std::string out(head.begin(), head.end());
  out.replace(0, 4, magic);
  out[4] = static_cast<char>(version);
  return out + std::string(rest);
}

qf::msg::DeviceInfo device() { return {"0f0e2f6c-51a5-4a4c-9a0c-6a3a1f0b6d11", "desk", "linux", ""}; }

Frame clip_frame(std::string payload, std::string digest) {
  // The digest goes in as given, so a caller can build a frame whose checksum is wrong.
  qf::msg::Clip clip;
  clip.from = device();
  clip.meta.id = "11111111-2222-4333-8444-555555555555";
  clip.meta.sha256 = std::move(digest);
  return Frame{clip, bytes_of(payload)};
}

Frame good_clip(std::string payload) {
  // The digest is taken before the payload is moved. Doing both inside the call would leave their
  // order to the compiler, and the hash might see an emptied string.
  std::string digest = qf::crypto::sha256_hex(payload);
  return clip_frame(std::move(payload), std::move(digest));
}

std::string encoded(const Frame& f) {
  auto bytes = qf::proto::encode_frame(f);
  // A function that returns a value cannot use ASSERT, which expands to a plain return.
  EXPECT_TRUE(bytes);
  return text_of(*bytes);
}

// Exactly 26 bytes long; the column numbers and the head length in the tests below depend on that.
const std::string kProbe = R"({"type":"probe","port":80})";

TEST(DecodeFrame, ChecksInOrderWithExactTexts) {
  const std::string empty_digest = qf::crypto::sha256_hex(std::string_view());
  const std::string clip = encoded(good_clip("hello"));
  struct Case {
    const char* why;
    std::string input;
    std::string expected;  // display text, or "" for success
  };
  // Many rows break two rules at once to fix the order of the checks: magic, version, size limits,
  // exact length, JSON, checksum. The row announcing 2^28 + 1 payload bytes also has too few
  // bytes, yet must report the limit. In the trailing-characters row the JSON takes columns 1 to
  // 26, the space is column 27, and the "x" is reported at 28.
  const Case cases[] = {
      {"16 bytes, even with magic and version", frame_bytes(0, 0, "").substr(0, 16), "io: unexpected end of file"},
      {"wrong magic beats wrong version", frame_bytes(0, 0, "", 9, "XRLC"), "not a Marlicot frame"},
      {"version 1", frame_bytes(0, 0, "", 1), "unsupported protocol version 1"},
      {"version 3 whatever the lengths", frame_bytes(0xFFFFFFFF, ~0ull, "", 3), "unsupported protocol version 3"},
      {"JSON one byte over the limit", frame_bytes((1u << 20) + 1, 0, std::string((1u << 20) + 1, ' ')),
       "frame too large"},
      {"payload length with its top bit set", frame_bytes(2, 1ull << 63, "{}"), "frame too large"},
      {"limits before the length check", frame_bytes(10, (1ull << 28) + 1, "short"), "frame too large"},
      {"one extra byte", clip + "x", "io: invalid data"},
      {"last byte cut off", clip.substr(0, clip.size() - 1), "io: invalid data"},
      {"empty JSON section", frame_bytes(0, 0, ""), "bad header: EOF while parsing a value at line 1 column 0"},
      {"empty object", frame_bytes(2, 0, "{}"), "bad header: missing field `type` at line 1 column 2"},
      {"white space after the JSON inside H", frame_bytes(static_cast<uint32_t>(kProbe.size() + 3), 0, kProbe + " \n\r"),
       ""},
      {"another byte after the JSON inside H", frame_bytes(static_cast<uint32_t>(kProbe.size() + 2), 0, kProbe + " x"),
       "bad header: trailing characters at line 1 column 28"},
      {"uppercase digest", encoded(clip_frame("hello", [] {
         // A correct digest in capitals must still fail, since digests are compared as lowercase
         // text.
         std::string d = qf::crypto::sha256_hex(std::string_view("hello"));
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return d;
       }())),
       "payload checksum mismatch"},
      {"empty payload needs the empty digest", encoded(clip_frame("", empty_digest)), ""},
      {"empty payload with another digest", encoded(clip_frame("", "")), "payload checksum mismatch"},
      {"a good clip", clip, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = qf::proto::decode_frame(qf::crypto::as_bytes(c.input));
    // The in-place form makes the same checks: on success its payload is
    // the one decode_frame copies and the input is used up; on failure the
    // input is left as it was (the caller still wipes or reports it).
    qf::proto::Payload owned = bytes_of(c.input);
    // decode_frame ran first on its own copy, so emptying owned here cannot affect the result it
    // is compared with.
    auto in_place = qf::proto::decode_frame_in_place(owned);
    if (c.expected.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      ASSERT_TRUE(in_place) << in_place.error().display();
      EXPECT_EQ(*in_place, *r);
      EXPECT_TRUE(owned.empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.expected);
      ASSERT_FALSE(in_place);
      EXPECT_EQ(in_place.error().display(), c.expected);
      EXPECT_EQ(owned, bytes_of(c.input));
    }
  }
}

TEST(DecodeFrame, PayloadsOfUncheckedKindsComeBackUnchanged) {
  // The explicit length of 16 keeps the leading NUL, which would otherwise end the literal at once
  // and leave the payload empty.
  std::string payload("\0\x01\xff sealed bytes", 16);
  Frame hello{qf::msg::Hello{device(), 47845}, bytes_of(payload)};
  Frame sealed{qf::msg::Sealed{"g1", "d1"}, bytes_of(payload)};
  // The hello and sealed messages carry no digest of these bytes, so the payload comes back
  // without a checksum; the two clips take the checked path, one of them with an empty payload.
  for (const Frame& f : {hello, sealed, good_clip("text"), good_clip("")}) {
    auto bytes = qf::proto::encode_frame(f);
    ASSERT_TRUE(bytes);
    auto back = qf::proto::decode_frame(*bytes);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, f);
  }
}

TEST(EncodeFrame, RefusesJsonOverTheLimitAndHasTheExactLayout) {
  Frame probe{qf::msg::Probe{80}, {}};
  std::string bytes = encoded(probe);
  // Compares the whole frame: 26 as the JSON length, 0 as the payload length, and the JSON
  // directly after the head.
  EXPECT_EQ(bytes, frame_bytes(26, 0, kProbe));
  Frame big = good_clip("x");
  // The name alone fills the 2^20 byte limit, so the quotes and the other fields push the JSON
  // over it.
  std::get<qf::msg::Clip>(big.message).from.name = std::string(1u << 20, 'n');
  auto r = qf::proto::encode_frame(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), FrameError::Kind::kTooLarge);
}

TEST(FrameError, DebugForms) {
  EXPECT_EQ(FrameError::bad_version(3).debug(), "BadVersion(3)");
  EXPECT_EQ(FrameError::too_large().debug(), "TooLarge");
  // A stream that ends early says "early eof", while decoding a buffer that is too short says
  // "unexpected end of file"; the two texts are distinct on purpose of the tables here and must
  // not be merged.
  EXPECT_EQ(FrameError::io(qf::proto::IoError::early_eof()).display(), "io: early eof");
}

TEST(ReadFrame, FailuresLeaveTheStreamWhereExpected) {
  const std::string clip = encoded(good_clip("payload!"));
  // A file clip of several MiB (two files), in pieces that line up neither
  // with the reader's growth steps nor with the files: the checksum is taken
  // piece by piece as they arrive, so a flipped byte anywhere, also in the
  // first or the last piece or right after a piece boundary, fails.
  std::string large((3u << 20) + 5, '\0');
  // The bytes depend on their position, and the shifted term changes the pattern every 2048 bytes,
  // so swapped, repeated or dropped pieces change the digest where a constant fill might not.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) ^ (i >> 11));
  Frame file_clip = good_clip(large);
  std::get<qf::msg::Clip>(file_clip.message).meta.kind = qf::msg::ClipKind::kFiles;
  // The file sizes add up to the payload: 1000003 + 2145730 = 3145733.
  std::get<qf::msg::Clip>(file_clip.message).meta.files = {{"a.bin", 1'000'003}, {"b.bin", large.size() - 1'000'003}};
  const std::string big = encoded(file_clip);
  // The payload comes last in the frame, so what is left after subtracting its size is the head
  // plus the JSON.
  const size_t payload_at = big.size() - large.size();
  // One more than 64 KiB, so read pieces drift against any power-of-two step.
  constexpr size_t kOddPiece = 65'537;
  // The payload offset of the first byte of the 20th read piece.
  const size_t piece_boundary = 20 * kOddPiece - payload_at;
  // Flipping one bit keeps every length valid, so the frame is read to its end and only the
  // checksum can object.
  auto flipped = [&](size_t offset) {
    std::string bad = big;
    bad[payload_at + offset] ^= 0x01;
    return bad;
  };
  // The head announces 4 JSON bytes and 5 payload bytes. The reader must stop after 17 + 4 = 21
  // bytes, which leaves "PAYLD" in the stream.
  const std::string bad_json = frame_bytes(4, 5, "{\"a\"" "PAYLD");
  // With kUnexpected the reader needs the JSON to learn the kind, so it stops 3 bytes short of the
  // end. With kAny the length in the head is enough, and it stops at 17.
  const std::string hello_with_payload = encoded(Frame{qf::msg::Hello{device(), 1}, bytes_of("abc")});
  // Which payloads the reader refuses at the head: none, one on a kind that
  // never carries one, any.
  enum Refuse { kKeep, kUnexpected, kAny };
  struct Case {
    const char* why;
    std::string input;
    size_t max_read;
    Refuse refuse;
    std::string expected;  // "" for success
    size_t consumed;
  };
  // The consumed count shows how far the reader went before it gave up. A bad magic or an
  // excessive length costs the 17 bytes of the head, bad JSON costs the head and the JSON, and a
  // checksum failure costs the whole frame, which leaves the stream at the start of the next one.
  const Case cases[] = {
      {"whole frame", clip, SIZE_MAX, kKeep, "", clip.size()},
      {"one byte per read", clip, 1, kKeep, "", clip.size()},
      {"closed before the first byte", "", SIZE_MAX, kKeep, "io: early eof", 0},
      {"closed after 1 byte", clip.substr(0, 1), SIZE_MAX, kKeep, "io: early eof", 1},
      {"closed after 16 bytes", clip.substr(0, 16), SIZE_MAX, kKeep, "io: early eof", 16},
      {"closed after the head", clip.substr(0, 17), SIZE_MAX, kKeep, "io: early eof", 17},
      {"closed inside the JSON", clip.substr(0, 30), SIZE_MAX, kKeep, "io: early eof", 30},
      {"closed inside the payload", clip.substr(0, clip.size() - 2), SIZE_MAX, kKeep, "io: early eof",
       clip.size() - 2},
      {"bad magic consumes the head only", frame_bytes(2, 0, "{}", 2, "NOPE") + "more", SIZE_MAX, kKeep,
       "not a Marlicot frame", 17},
      {"too large consumes the head only", frame_bytes(2, 1ull << 63, "{}"), SIZE_MAX, kKeep, "frame too large", 17},
      {"bad header leaves the payload unread", bad_json, SIZE_MAX, kKeep,
       "bad header: EOF while parsing an object at line 1 column 4", 21},
      {"empty JSON section reads nothing more", frame_bytes(0, 3, "abc"), SIZE_MAX, kKeep,
       "bad header: EOF while parsing a value at line 1 column 0", 17},
      {"checksum consumes the whole frame", encoded(clip_frame("abc", "00")), SIZE_MAX, kKeep,
       "payload checksum mismatch", encoded(clip_frame("abc", "00")).size()},
      {"a hello may carry bytes by default", hello_with_payload, SIZE_MAX, kKeep, "", hello_with_payload.size()},
      {"listeners refuse them before reading", hello_with_payload, SIZE_MAX, kUnexpected, "frame too large",
       hello_with_payload.size() - 3},
      {"a reader that expects no payload refuses one at the head", hello_with_payload, SIZE_MAX, kAny,
       "frame too large", 17},
      {"whatever the kind", clip, SIZE_MAX, kAny, "frame too large", 17},
      {"and still reads a frame without one", encoded(Frame{qf::msg::Hello{device(), 1}, {}}), SIZE_MAX, kAny, "",
       encoded(Frame{qf::msg::Hello{device(), 1}, {}}).size()},
      {"large payload in whole reads", big, SIZE_MAX, kKeep, "", big.size()},
      {"large payload in odd pieces across every growth step", big, kOddPiece, kKeep, "", big.size()},
      {"large payload, first byte flipped", flipped(0), kOddPiece, kKeep, "payload checksum mismatch", big.size()},
      {"large payload, byte on a growth step flipped", flipped(1u << 20), SIZE_MAX, kKeep,
       "payload checksum mismatch", big.size()},
      {"large payload, last byte of a read piece flipped", flipped(piece_boundary - 1), kOddPiece, kKeep,
       "payload checksum mismatch", big.size()},
      {"large payload, first byte of a read piece flipped", flipped(piece_boundary), kOddPiece, kKeep,
       "payload checksum mismatch", big.size()},
      {"large payload, first byte of the second file flipped", flipped(1'000'003), kOddPiece, kKeep,
       "payload checksum mismatch", big.size()},
      {"large payload, last byte flipped", flipped(large.size() - 1), kOddPiece, kKeep, "payload checksum mismatch",
       big.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedStream s;
    s.set_max_read(c.max_read);
    s.add_data(c.input);
    run_coroutine([&]() -> asio::awaitable<void> {
      // At most one of the two options is set, since each row picks a single Refuse value; kKeep
      // leaves both off.
      const qf::proto::ReadFrameOptions options{.refuse_unexpected_payload = c.refuse == kUnexpected,
                                                .refuse_payload = c.refuse == kAny};
      auto r = co_await qf::proto::read_frame(s, options);
      if (c.expected.empty()) {
        // EXPECT with an explicit check, because ASSERT's plain return is not allowed inside a
        // coroutine.
        EXPECT_TRUE(r) << r.error().display();
        if (r) {
          // The in-memory decoder serves as the reference, so both paths must build the same
          // message and payload from the same bytes.
          EXPECT_EQ(*r, *qf::proto::decode_frame(qf::crypto::as_bytes(c.input))) << "not the frame that was sent";
        }
      } else {
        EXPECT_FALSE(r);
        if (!r) {
          EXPECT_EQ(r.error().display(), c.expected);
        }
      }
    });
    EXPECT_EQ(s.consumed, c.consumed);
  }
}

TEST(ReadFrame, DeadlineMidPayloadCancelsCleanly) {
  const std::string clip = encoded(good_clip(std::string(1000, 'z')));
  ScriptedStream s;
  // The head, the JSON and 990 of the 1000 payload bytes arrive, then the stream stalls, so the
  // deadline strikes in the middle of the payload.
  s.add_data(clip.substr(0, clip.size() - 10));
  s.add_pending_read();
  std::optional<qf::Error> err;
  run_coroutine([&]() -> asio::awaitable<void> {
    auto r = co_await qf::async::with_deadline(qf::proto::read_frame(s), 50ms);
    if (!r) err = r.error();
  });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is(qf::Error::Code::kTimeout));
}

// A write's outcome: success when `expected` is empty, else that error text.
void expect_write_outcome(const qf::Result<void, qf::proto::FrameError>& r, const std::string& expected) {
  if (expected.empty()) {
    EXPECT_TRUE(r);
    return;
  }
  // ASSERT works here because this is an ordinary void function; the coroutines that call it could
  // not use it themselves.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), expected);
}

TEST(WriteFrame, ThreeWritesAndAFlushOrNothing) {
  struct Case {
    const char* why;
    Frame frame;
    std::vector<ScriptedStream::WriteStep> steps;
    std::string expected;
    bool anything_written;
  };
  Frame big = good_clip("x");
  std::get<qf::msg::Clip>(big.message).from.name = std::string(1u << 20, 'n');
  // Steps set how much each write takes. In the short-write row, 5 and 1 bytes both fall inside
  // the head, so the writer has to resume there. In the zero row the head goes out whole with 17
  // bytes and the next write takes nothing, so the frame fails after some output. An oversized
  // JSON section must be noticed before the first write.
  const Case cases[] = {
      {"a frame with payload", good_clip("abc"), {}, "", true},
      {"short writes are continued", good_clip("abc"), {{5, {}}, {1, {}}}, "", true},
      {"a write that takes nothing", good_clip("abc"), {{17, {}}, {0, {}}}, "io: write zero", true},
      {"JSON over the limit writes nothing", big, {}, "frame too large", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedStream s;
    for (const auto& step : c.steps) s.add_write_step(step);
    run_coroutine([&]() -> asio::awaitable<void> {
      expect_write_outcome(co_await qf::proto::write_frame(s, c.frame), c.expected);
    });
    if (c.expected.empty()) {
      EXPECT_EQ(s.written, encoded(c.frame));
      // One flush for the whole frame, not one for each of its sections.
      EXPECT_EQ(s.flushes, 1);
    }
    // This also runs for failed writes: it separates a frame refused up front from one that broke
    // off halfway.
    EXPECT_EQ(!s.written.empty(), c.anything_written);
  }
}

// A payload made while it is written goes out as the same bytes the whole
// frame would, in pieces of the writer's size, whatever sizes the source
// hands over; a source that ends before its announced size fails the write.
TEST(WriteFrame, APayloadMadeWhileWrittenGivesTheSameBytes) {
  // Gives `bytes` at most `most` at a time, and stops after `stop_after`.
  class Source final : public qf::proto::PayloadSource {
   public:
    Source(std::string bytes, std::size_t most, std::size_t stop_after)
        : bytes_(std::move(bytes)), most_(most), stop_after_(stop_after) {}
    // Always the full length, even when stop_after_ is smaller; that gap is what the early-end row
    // tests.
    std::uint64_t size() const override { return bytes_.size(); }
    std::size_t next(std::span<std::uint8_t> out) override {
      // The smallest of four limits: room in out, the most per call, bytes left, and bytes left
      // before the forced stop. No row sets stop_after_ above the payload size and at_ never
      // passes either bound, so the unsigned subtractions cannot wrap. With 10 bytes, most_ 4,
      // stop_after_ 6 and a large out, calls return 4, 2 and then 0.
      const std::size_t n = std::min({out.size(), most_, bytes_.size() - at_, stop_after_ - at_});
      std::copy_n(bytes_.data() + at_, n, out.data());
      at_ += n;
      return n;
    }

   private:
    std::string bytes_;
    std::size_t most_;
    std::size_t stop_after_;
    std::size_t at_ = 0;
  };
  // Two full pieces and a tail of 5 bytes, so both the piece boundary and a short last piece are
  // covered.
  const std::string big(qf::proto::kWritePiece * 2 + 5, 'b');
  struct Case {
    const char* why;
    std::string payload;
    std::size_t most;
    std::size_t stop_after;
    std::string expected_error;
  };
  const Case cases[] = {
      {"pieces of the writer's size", big, big.size(), big.size(), ""},
      {"a source that hands over odd pieces", big, 4097, big.size(), ""},
      {"no payload at all", "", 1, 0, ""},
      {"a source that ends early", big, big.size(), qf::proto::kWritePiece + 3,
       "io: the payload ended before its announced size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Supplies the message with the matching digest, and the reference bytes for the comparison
    // below; the writer under test takes its payload from source alone.
    const Frame whole = good_clip(c.payload);
    Source source(c.payload, c.most, c.stop_after);
    ScriptedStream s;
    run_coroutine([&]() -> asio::awaitable<void> {
      expect_write_outcome(co_await qf::proto::write_frame(s, whole.message, source), c.expected_error);
    });
    if (c.expected_error.empty()) {
      EXPECT_EQ(s.written, encoded(whole));
      EXPECT_EQ(s.flushes, 1);
    } else {
      // A broken frame is not flushed. Part of it may already be written, since the shortage only
      // appears while the payload is being produced, but never as much as the complete frame.
      EXPECT_EQ(s.flushes, 0);
      EXPECT_LT(s.written.size(), encoded(whole).size());
    }
  }
}

// Frames both ways at once over one loopback TCP connection.
TEST(FrameStream, ConcurrentReadAndWriteOverTcp) {
  asio::io_context io;
  // Port 0 lets the system choose a free port, so parallel test runs do not collide;
  // local_endpoint gives the chosen one to the client.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket a(io), b(io);
  // A blocking connect before accept does not deadlock: the acceptor is already listening, and the
  // kernel completes the connection in its backlog.
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  qf::proto::AsioByteStream<asio::ip::tcp::socket> sa(a), sb(b);
  constexpr int kFrames = 20;
  int got_a = 0, got_b = 0;
  // The lambdas capture nothing and take all they use as parameters, so each coroutine depends
  // only on the streams and counters, which outlive the run.
  auto writer = [](qf::proto::ByteStream& s) -> asio::awaitable<void> {
    for (int i = 0; i < kFrames; ++i) {
      // Each frame is one byte longer than the one before, so the reader can tell them apart by
      // size.
      auto r = co_await qf::proto::write_frame(s, good_clip(std::string(100000 + i, 'p')));
      EXPECT_TRUE(r);
    }
  };
  auto reader = [](qf::proto::ByteStream& s, int& got) -> asio::awaitable<void> {
    for (int i = 0; i < kFrames; ++i) {
      auto r = co_await qf::proto::read_frame(s);
      EXPECT_TRUE(r);
      // A frame counts only when it arrives in its turn, so a lost or reordered frame leaves the
      // total below kFrames.
      if (r && r->payload.size() == 100000u + i) ++got;
    }
  };
  // Readers and writers must overlap. Each direction carries about 2 MB of payload, and if both
  // ends only wrote, the socket buffers could fill and stall them.
  asio::co_spawn(io, writer(sa), asio::detached);
  asio::co_spawn(io, writer(sb), asio::detached);
  asio::co_spawn(io, reader(sa, got_a), asio::detached);
  asio::co_spawn(io, reader(sb, got_b), asio::detached);
  // Returns as soon as all four coroutines end; the limit only matters when one hangs, and then
  // the counts below fail.
  io.run_for(20s);
  EXPECT_EQ(got_a, kFrames);
  EXPECT_EQ(got_b, kFrames);
}

}  // namespace

#include <asio/ssl.hpp>

#include "support/test_tls.h"

namespace {

// Frames both ways at once on one TLS connection: the reader and the writer
// share the TLS state, one read and one write in flight at a time.
TEST(FrameStream, ConcurrentReadAndWriteOverTls) {
  auto id = qf::test::make_self_signed();
  asio::io_context io;
  auto server_ctx = qf::test::server_context(id);
  asio::ssl::context client_ctx(asio::ssl::context::tls_client);
  client_ctx.set_verify_mode(asio::ssl::verify_none);  // pinning is the relay client's business
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ssl::stream<asio::ip::tcp::socket> client(io, client_ctx), server(io, server_ctx);
  // The TCP connection is made first, on the layer below; the TLS handshake follows inside the
  // coroutines.
  client.next_layer().connect(acceptor.local_endpoint());
  acceptor.accept(server.next_layer());
  constexpr int kFrames = 10;
  int got_client = 0, got_server = 0;
  auto side = [&](asio::ssl::stream<asio::ip::tcp::socket>& s, asio::ssl::stream_base::handshake_type role,
                  int& got) -> asio::awaitable<void> {
    // Both ends must run their handshake at the same time, since each waits for the other's
    // messages. No frame may be sent before it completes.
    co_await s.async_handshake(role, asio::use_awaitable);
    qf::proto::AsioByteStream<asio::ssl::stream<asio::ip::tcp::socket>> bs(s);
    using namespace asio::experimental::awaitable_operators;
    // Both inner lambdas hold references to bs and got. That is sound because side waits for both
    // before its own frame, and bs with it, goes away.
    auto write_all_frames = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kFrames; ++i) {
        auto r = co_await qf::proto::write_frame(bs, good_clip(std::string(50000 + i, 'q')));
        EXPECT_TRUE(r);
      }
    };
    auto read_all_frames = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kFrames; ++i) {
        auto r = co_await qf::proto::read_frame(bs);
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
        if (r && r->payload.size() == 50000u + i) ++got;
      }
    };
    // Starts both loops and resumes when both have finished, so one read and one write are in
    // flight on the same TLS stream.
    co_await (write_all_frames() && read_all_frames());
  };
  asio::co_spawn(io, side(client, asio::ssl::stream_base::client, got_client), asio::detached);
  asio::co_spawn(io, side(server, asio::ssl::stream_base::server, got_server), asio::detached);
  // Everything runs on this one thread, so the TLS state shared by reader and writer needs no
  // strand.
  io.run_for(30s);
  EXPECT_EQ(got_client, kFrames);
  EXPECT_EQ(got_server, kFrames);
}

}  // namespace
