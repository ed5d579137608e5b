// Frames: the unit devices exchange with each other and with the relay.
//
// Layout (big-endian): "MRLC", version 2, JSON length H (u32, at most
// 1 MiB), payload length P (u64, at most 256 MiB), the Message as compact
// JSON, the payload. Both limits are inclusive.
//
// encode_frame / decode_frame work on whole frames in memory (sealed inner
// frames, relayed frames); write_frame / read_frame (frame_stream.h) move one
// frame over a byte stream with the same checks.
//
// Every function is pure and may run on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/crypto/bytes.h"
#include "core/json/json.h"
#include "core/protocol/byte_stream.h"
#include "core/protocol/message.h"
#include "core/protocol/payload.h"

namespace qf::proto {

inline constexpr uint8_t kFrameMagic[4] = {'M', 'R', 'L', 'C'};
inline constexpr uint8_t kFrameVersion = 2;
inline constexpr size_t kFrameHeadBytes = 17;
inline constexpr uint64_t kMaxJsonBytes = 1u << 20;     // 1 MiB
inline constexpr uint64_t kMaxPayloadBytes = 1u << 28;  // 256 MiB

struct Frame {
  msg::Message message;
  Payload payload;
  friend bool operator==(const Frame&, const Frame&) = default;
};

class FrameError {
 public:
  enum class Kind { kIo, kBadMagic, kBadVersion, kTooLarge, kBadHeader, kChecksum };

  static FrameError io(IoError e) { return FrameError(Kind::kIo, std::move(e), 0, {}); }
  static FrameError bad_magic() { return FrameError(Kind::kBadMagic, {}, 0, {}); }
  static FrameError bad_version(uint8_t v) { return FrameError(Kind::kBadVersion, {}, v, {}); }
  static FrameError too_large() { return FrameError(Kind::kTooLarge, {}, 0, {}); }
  static FrameError bad_header(json::DecodeError e) { return FrameError(Kind::kBadHeader, {}, 0, std::move(e)); }
  static FrameError checksum() { return FrameError(Kind::kChecksum, {}, 0, {}); }

  Kind kind() const { return kind_; }
  // The carried cause: the I/O error (kIo), the version byte (kBadVersion).
  // The JSON error of kBadHeader shows in display() and debug().
  const IoError& io_error() const { return io_; }
  uint8_t version() const { return version_; }

  // "io: early eof", "not a Marlicot frame", "unsupported protocol version
  // 3", "frame too large", "bad header: …", "payload checksum mismatch".
  std::string display() const;
  // The variant name, with the carried value in parentheses where there is
  // one: "BadVersion(3)".
  std::string debug() const;

  friend bool operator==(const FrameError&, const FrameError&) = default;

 private:
  FrameError(Kind k, IoError io, uint8_t v, json::DecodeError h)
      : kind_(k), io_(std::move(io)), version_(v), header_(std::move(h)) {}
  Kind kind_;
  IoError io_{IoError::Kind::kOther, ""};
  uint8_t version_ = 0;
  json::DecodeError header_;
};

template <class T>
using FrameResult = Result<T, FrameError>;

// The whole frame in one buffer of 17 + H + P bytes.
FrameResult<crypto::Bytes> encode_frame(const Frame& frame);
// The same, consuming the frame: a payload made with room in front of it for
// exactly the head and the JSON section (Payload(block, front)) becomes the
// encoded frame where it lies, with no copy; any other payload is copied.
// The frame's payload is left empty on success.
FrameResult<crypto::Bytes> encode_frame(Frame&& frame);

// Exactly one whole frame. Checks in order: length ≥ 17, magic, version,
// limits, exact length, JSON, checksum. The payload is copied once, after the
// checksum passed.
FrameResult<Frame> decode_frame(crypto::ByteView bytes);
// The same checks on a frame the caller owns (an opened envelope, a relayed
// frame): on success the payload is `bytes` itself, its window moved past the
// head and the JSON section, so a large payload is neither copied, shifted
// nor held twice, and `bytes` is left empty; on failure `bytes` is left as it
// was.
FrameResult<Frame> decode_frame_in_place(Payload& bytes);

// Clip, Agent and Chat carry the lowercase hex SHA-256 of their payload in
// their meta record; every other message passes.
Result<void, FrameError> verify_payload_checksum(const msg::Message& message, crypto::ByteView payload);
// The checksum the message announces for its payload; null for messages
// without one. Points into `message`.
const std::string* expected_payload_checksum(const msg::Message& message);

// Messages that never carry a payload; a reader may refuse one that does.
bool is_payloadless(const msg::Message& message);

// The 17-byte head of a frame with these lengths.
std::array<uint8_t, kFrameHeadBytes> make_frame_head(uint32_t json_bytes, uint64_t payload_bytes);

// The checks of a received head, in order: magic, version, limits. On
// success `json_bytes` and `payload_bytes` hold the announced lengths.
Result<void, FrameError> check_frame_head(std::span<const uint8_t, kFrameHeadBytes> head, uint32_t& json_bytes,
                                          uint64_t& payload_bytes);

// The checks of a whole frame of `frame_bytes` bytes that need only its
// head, in decode_frame's order: at least 17 bytes, magic, version, limits,
// exact length. `head` holds the frame's first min(17, frame_bytes) bytes.
// For a frame that is checked while it arrives (an envelope opened piece by
// piece); on success `json_bytes` and `payload_bytes` hold the lengths.
Result<void, FrameError> check_frame_layout(std::span<const uint8_t> head, uint64_t frame_bytes, uint32_t& json_bytes,
                                            uint64_t& payload_bytes);

}  // namespace qf::proto
