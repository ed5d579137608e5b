/*
 * Writes and reads whole frames as coroutines over a ByteStream. A write serialises the message
 * first, since the head must announce the JSON length, then sends head, JSON and payload and
 * flushes. A read takes the 17 head bytes, then fills one GrowBuffer with the JSON and a second
 * with the payload, hashing the latter on the way when the message announces a checksum. The two
 * reading steps share nothing but the stream's position and the FrameHead, so they must run in
 * that order on the same stream.
 */
#include "core/protocol/frame_stream.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/crypto/sha256.h"
#include "core/protocol/grow_buffer.h"
#include "core/protocol/message_codec.h"

namespace qf::proto {
namespace {

// The most one read asks for: small enough that the hasher meets the
// bytes while they are still in the cache.
constexpr size_t kReadPiece = 256u << 10;

// Reads exactly `total` bytes into `out`, whose memory grows with the bytes
// received. Each piece goes to `hasher` (when given) right after it
// arrived, so the checksum needs no second pass over the payload.
asio::awaitable<Result<void, IoError>> read_growing(ByteStream& s, GrowBuffer& out, uint64_t total,
                                                    crypto::Sha256* hasher = nullptr) {
  // The head checks bound `total` far below SIZE_MAX.
  const auto limit = static_cast<size_t>(total);
  while (out.size() < limit) {
    // Never asks past the end of the section, so the JSON read leaves the payload in the stream:
    // 600 KiB comes as 256, 256 and 88 KiB when each read fills its room.
    std::span<uint8_t> room = out.room(std::min(kReadPiece, limit - out.size()), limit);
    auto r = co_await s.read_some(room);
    if (!r) {
      // An interrupted read has committed nothing, so the same room is offered again.
      if (r.error().kind == IoError::Kind::kInterrupted) continue;
      co_return r.error();
    }
    if (*r == 0) co_return IoError::early_eof();
    if (hasher) hasher->update(crypto::ByteView(room.first(*r)));
    out.commit(*r);
  }
  co_return Result<void, IoError>();
}

}  // namespace

namespace {

// The head and the JSON section of a frame whose payload has `payload_size`
// bytes, written.
asio::awaitable<Result<void, FrameError>> write_head(ByteStream& s, const msg::Message& message,
                                                     std::uint64_t payload_size) {
  std::string json;
  json.reserve(128);
  if (auto w = msg::serialize_message(message, json); !w) {
    co_return FrameError::bad_header(json::DecodeError{w.error().detail()});
  }
  // Both limits are checked before the first write, and the JSON limit also makes the cast to 32
  // bits below lossless.
  if (json.size() > kMaxJsonBytes) co_return FrameError::too_large();
  if (payload_size > kMaxPayloadBytes) co_return FrameError::too_large();
  auto head = make_frame_head(static_cast<uint32_t>(json.size()), payload_size);
  auto head_written = co_await write_all(s, head);
  if (!head_written) co_return FrameError::io(head_written.error());
  auto json_written =
      co_await write_all(s, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
  if (!json_written) co_return FrameError::io(json_written.error());
  co_return Result<void, FrameError>();
}

}  // namespace

// The stream and the frame are held by reference across suspensions, so both must outlive the
// awaited call.
asio::awaitable<Result<void, FrameError>> write_frame(ByteStream& s, const Frame& frame) {
  auto head_written = co_await write_head(s, frame.message, frame.payload.size());
  if (!head_written) co_return head_written.error();
  auto payload_written = co_await write_all(s, frame.payload);
  if (!payload_written) co_return FrameError::io(payload_written.error());
  auto flushed = co_await s.flush();
  if (!flushed) co_return FrameError::io(flushed.error());
  co_return Result<void, FrameError>();
}

asio::awaitable<Result<void, FrameError>> write_frame(ByteStream& s, const msg::Message& message,
                                                      PayloadSource& payload) {
  // Asked once, so that the announced length and the loop bound cannot differ.
  const std::uint64_t total = payload.size();
  auto head_written = co_await write_head(s, message, total);
  if (!head_written) co_return head_written.error();
  // The limit checked above bounds `total` far below SIZE_MAX.
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(total, kWritePiece)));
  for (std::uint64_t written = 0; written < total;) {
    // 2.5 MiB goes out as 1 MiB, 1 MiB and 512 KiB if the source fills each piece.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), total - written));
    const std::size_t got = payload.next(std::span<std::uint8_t>(piece.data(), want));
    // Zero would repeat the loop forever, and more than `want` would send bytes beyond the span
    // the source was given to fill.
    if (got == 0 || got > want) {
      co_return FrameError::io({IoError::Kind::kInvalidData, "the payload ended before its announced size"});
    }
    auto piece_written = co_await write_all(s, std::span<const std::uint8_t>(piece.data(), got));
    if (!piece_written) co_return FrameError::io(piece_written.error());
    written += got;
  }
  auto flushed = co_await s.flush();
  if (!flushed) co_return FrameError::io(flushed.error());
  co_return Result<void, FrameError>();
}

asio::awaitable<FrameResult<FrameHead>> read_frame_head(ByteStream& s, ReadFrameOptions options) {
  std::array<uint8_t, kFrameHeadBytes> head{};
  auto head_read = co_await read_exact(s, head);
  if (!head_read) co_return FrameError::io(head_read.error());
  uint32_t h = 0;
  uint64_t p = 0;
  if (auto ok = check_frame_head(head, h, p); !ok) co_return ok.error();
  if (options.refuse_payload && p > 0) co_return FrameError::too_large();

  GrowBuffer json;
  // The limit on `h` equals the buffer's first step of 1 MiB, so the section lands in one block of
  // exactly `h` bytes.
  auto json_read = co_await read_growing(s, json, h);
  if (!json_read) co_return FrameError::io(json_read.error());
  auto message = msg::deserialize_message(json.text());
  if (!message) co_return FrameError::bad_header(message.error());
  // Only the parsed message tells whether a payload is expected, so this refusal comes after the
  // JSON section.
  if (options.refuse_unexpected_payload && p > 0 && is_payloadless(*message)) co_return FrameError::too_large();
  co_return FrameHead{std::move(*message), p};
}

asio::awaitable<FrameResult<Frame>> read_frame_payload(ByteStream& s, FrameHead head) {
  GrowBuffer payload;
  // Points into `head.message`, which may therefore be moved from only after the comparison below.
  const std::string* expected = expected_payload_checksum(head.message);
  std::optional<crypto::Sha256> hasher;
  if (expected) hasher.emplace();
  auto payload_read = co_await read_growing(s, payload, head.payload_bytes, hasher ? &*hasher : nullptr);
  if (!payload_read) co_return FrameError::io(payload_read.error());
  // An empty payload is compared too when the message announces a checksum.
  if (expected && hasher->finish_hex() != *expected) co_return FrameError::checksum();
  // The frame keeps the memory the payload arrived in: no copy.
  co_return Frame{std::move(head.message), Payload(std::move(payload))};
}

asio::awaitable<FrameResult<Frame>> read_frame(ByteStream& s, ReadFrameOptions options) {
  auto head = co_await read_frame_head(s, options);
  if (!head) co_return head.error();
  co_return co_await read_frame_payload(s, std::move(*head));
}

}  // namespace qf::proto
