#include "core/protocol/frame_stream.h"

#include <algorithm>
#include <optional>

#include "core/crypto/sha256.h"
#include "core/protocol/message_codec.h"

namespace qf::proto {
namespace {

// How far ahead of the received bytes a buffer may grow.
constexpr size_t kGrowStep = 1u << 20;

// Reads exactly `total` bytes into `out`, growing it as the bytes come.
// Each piece goes to `hasher` (when given) right after it arrived, while it
// is still in the cache, so the checksum needs no second pass over the
// payload.
template <class Buffer>
asio::awaitable<Result<void, IoError>> read_growing(ByteStream& s, Buffer& out, uint64_t total,
                                                    crypto::Sha256* hasher = nullptr) {
  out.clear();
  while (out.size() < total) {
    size_t have = out.size();
    size_t next = static_cast<size_t>(std::min<uint64_t>(total, have + kGrowStep));
    // Capacity doubles with what has arrived (never past the announced
    // total), so a large payload is moved a few times, not once per step.
    if (next > out.capacity()) out.reserve(static_cast<size_t>(std::min<uint64_t>(total, std::max(next, 2 * have))));
    out.resize(next);
    std::span<uint8_t> piece(reinterpret_cast<uint8_t*>(out.data()) + have, next - have);
    auto r = co_await read_exact(s, piece);
    if (!r) co_return r.error();
    if (hasher) hasher->update(crypto::ByteView(piece));
  }
  co_return Result<void, IoError>();
}

}  // namespace

asio::awaitable<Result<void, FrameError>> write_frame(ByteStream& s, const Frame& frame) {
  std::string json;
  json.reserve(128);
  if (auto w = msg::serialize_message(frame.message, json); !w) {
    co_return FrameError::bad_header(json::DecodeError{w.error().detail()});
  }
  if (json.size() > kMaxJsonBytes) co_return FrameError::too_large();
  if (frame.payload.size() > kMaxPayloadBytes) co_return FrameError::too_large();
  auto head = make_frame_head(static_cast<uint32_t>(json.size()), frame.payload.size());
  if (auto r = co_await write_all(s, head); !r) co_return FrameError::io(r.error());
  if (auto r = co_await write_all(s, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
      !r) {
    co_return FrameError::io(r.error());
  }
  if (auto r = co_await write_all(s, frame.payload); !r) co_return FrameError::io(r.error());
  if (auto r = co_await s.flush(); !r) co_return FrameError::io(r.error());
  co_return Result<void, FrameError>();
}

asio::awaitable<FrameResult<Frame>> read_frame(ByteStream& s, ReadFrameOptions options) {
  std::array<uint8_t, kFrameHeadBytes> head{};
  if (auto r = co_await read_exact(s, head); !r) co_return FrameError::io(r.error());
  uint32_t h = 0;
  uint64_t p = 0;
  if (auto ok = check_frame_head(head, h, p); !ok) co_return ok.error();

  std::string json;
  if (auto r = co_await read_growing(s, json, h); !r) co_return FrameError::io(r.error());
  auto message = msg::deserialize_message(json);
  if (!message) co_return FrameError::bad_header(message.error());
  if (options.refuse_unexpected_payload && p > 0 && is_payloadless(*message)) co_return FrameError::too_large();

  crypto::Bytes payload;
  const std::string* expected = expected_payload_checksum(*message);
  std::optional<crypto::Sha256> hasher;
  if (expected) hasher.emplace();
  if (auto r = co_await read_growing(s, payload, p, hasher ? &*hasher : nullptr); !r) co_return FrameError::io(r.error());
  if (expected && hasher->finish_hex() != *expected) co_return FrameError::checksum();
  co_return Frame{std::move(*message), std::move(payload)};
}

}  // namespace qf::proto
