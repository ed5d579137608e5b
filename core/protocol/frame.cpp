/*
 * Converts between a message with its payload and the bytes of one frame: a fixed head, the
 * message as JSON, then the payload. Encoding serializes the message first, since the head needs
 * its length, and applies the size limits before building the head. Decoding checks in order the
 * head, the exact total length, the JSON and, for messages that carry one, the payload checksum.
 * Each direction has a copying form and one that takes over the buffer it is given.
 */
#include "core/protocol/frame.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/crypto/sha256.h"
#include "core/protocol/message_codec.h"

namespace qf::proto {
namespace {

uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint64_t load_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::string FrameError::display() const {
  switch (kind_) {
    case Kind::kIo: return "io: " + io_.text;
    case Kind::kBadMagic: return "not a Marlicot frame";
    case Kind::kBadVersion: return fmt::format("unsupported protocol version {}", version_);
    case Kind::kTooLarge: return "frame too large";
    case Kind::kBadHeader: return "bad header: " + header_.display();
    case Kind::kChecksum: return "payload checksum mismatch";
  }
  return {};
}

std::string FrameError::debug() const {
  switch (kind_) {
    case Kind::kIo: return "Io(" + io_.text + ")";
    case Kind::kBadMagic: return "BadMagic";
    case Kind::kBadVersion: return fmt::format("BadVersion({})", version_);
    case Kind::kTooLarge: return "TooLarge";
    case Kind::kBadHeader: return "BadHeader(" + header_.display() + ")";
    case Kind::kChecksum: return "Checksum";
  }
  return {};
}

// Magic at offset 0, version at 4, JSON length at 5 to 8 and payload length at 9 to 16, both most
// significant byte first. A JSON length of 300 is written as 00 00 01 2c.
std::array<uint8_t, kFrameHeadBytes> make_frame_head(uint32_t json_bytes, uint64_t payload_bytes) {
  std::array<uint8_t, kFrameHeadBytes> head{};
  std::memcpy(head.data(), kFrameMagic, 4);
  head[4] = kFrameVersion;
  for (int i = 0; i < 4; ++i) head[5 + i] = static_cast<uint8_t>(json_bytes >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) head[9 + i] = static_cast<uint8_t>(payload_bytes >> (56 - 8 * i));
  return head;
}

// The lengths are written before the limit test, so after an error they may hold refused values;
// use them only on success.
Result<void, FrameError> check_frame_head(std::span<const uint8_t, kFrameHeadBytes> head, uint32_t& json_bytes,
                                          uint64_t& payload_bytes) {
  if (std::memcmp(head.data(), kFrameMagic, 4) != 0) return FrameError::bad_magic();
  if (head[4] != kFrameVersion) return FrameError::bad_version(head[4]);
  json_bytes = load_be32(head.data() + 5);
  payload_bytes = load_be64(head.data() + 9);
  // Unsigned comparisons: a length with its top bit set is simply too large.
  if (json_bytes > kMaxJsonBytes || payload_bytes > kMaxPayloadBytes) return FrameError::too_large();
  return {};
}

FrameResult<crypto::Bytes> encode_frame(const Frame& frame) {
  std::string json;
  json.reserve(128);
  if (auto w = msg::serialize_message(frame.message, json); !w) {
    return FrameError::bad_header(json::DecodeError{w.error().detail()});
  }
  if (json.size() > kMaxJsonBytes || frame.payload.size() > kMaxPayloadBytes) return FrameError::too_large();
  crypto::Bytes out;
  crypto::reserve_bulk(out, kFrameHeadBytes + json.size() + frame.payload.size());
  auto head = make_frame_head(static_cast<uint32_t>(json.size()), frame.payload.size());
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), json.begin(), json.end());
  out.insert(out.end(), frame.payload.begin(), frame.payload.end());
  return out;
}

// `head` needs only the first bytes while `frame_bytes` is the whole length, so a frame can be
// checked before the rest is loaded. The lengths must add up exactly: with 120 bytes after the
// head, h = 20 and p = 100 pass, p = 99 is invalid data.
Result<void, FrameError> check_frame_layout(std::span<const uint8_t> head, uint64_t frame_bytes, uint32_t& json_bytes,
                                            uint64_t& payload_bytes) {
  if (frame_bytes < kFrameHeadBytes || head.size() < kFrameHeadBytes) {
    return FrameError::io({IoError::Kind::kUnexpectedEof, "unexpected end of file"});
  }
  if (auto ok = check_frame_head(head.first<kFrameHeadBytes>(), json_bytes, payload_bytes); !ok) return ok.error();
  // h + p cannot overflow: both are far below 2^63 after the limit test.
  if (frame_bytes - kFrameHeadBytes != uint64_t{json_bytes} + payload_bytes) {
    return FrameError::io({IoError::Kind::kInvalidData, "invalid data"});
  }
  return {};
}

// Asks the payload for its block with room in front, where head and JSON are then written ahead of
// the payload bytes. The frame is still intact if serializing or the limits fail.
FrameResult<crypto::Bytes> encode_frame(Frame&& frame) {
  std::string json;
  json.reserve(128);
  if (auto w = msg::serialize_message(frame.message, json); !w) {
    return FrameError::bad_header(json::DecodeError{w.error().detail()});
  }
  if (json.size() > kMaxJsonBytes || frame.payload.size() > kMaxPayloadBytes) return FrameError::too_large();
  const std::uint64_t size = frame.payload.size();
  auto block = std::move(frame.payload).take_with_front(kFrameHeadBytes + json.size());
  if (!block) {
    // The cast selects the copying overload. This relies on a refused take_with_front() leaving
    // the payload in place; the payload is dropped only after a successful copy, so a failure does
    // not lose it.
    auto copied = encode_frame(static_cast<const Frame&>(frame));
    if (copied) frame.payload = Payload();
    return copied;
  }
  auto head = make_frame_head(static_cast<uint32_t>(json.size()), size);
  std::copy(head.begin(), head.end(), block->begin());
  std::copy(json.begin(), json.end(), block->begin() + kFrameHeadBytes);
  return std::move(*block);
}

namespace {

// Every check of decode_frame; on success the message, and in
// `payload_offset` where the payload starts.
FrameResult<msg::Message> decode_checked(crypto::ByteView bytes, size_t& payload_offset) {
  uint32_t h = 0;
  uint64_t p = 0;
  // first() must not ask for more than there is, so the length is capped here and short input is
  // reported as an unexpected end of file.
  if (auto ok = check_frame_layout(bytes.first(std::min(bytes.size(), kFrameHeadBytes)), bytes.size(), h, p); !ok) {
    return ok.error();
  }
  // The view points into `bytes` without a copy. It stays in range because the layout check made h
  // + p equal to what follows the head.
  std::string_view json(reinterpret_cast<const char*>(bytes.data()) + kFrameHeadBytes, h);
  auto message = msg::deserialize_message(json);
  if (!message) return FrameError::bad_header(message.error());
  payload_offset = kFrameHeadBytes + h;
  if (auto ok = verify_payload_checksum(*message, bytes.subspan(payload_offset)); !ok) return ok.error();
  return std::move(*message);
}

}  // namespace

FrameResult<Frame> decode_frame(crypto::ByteView bytes) {
  size_t offset = 0;
  auto message = decode_checked(bytes, offset);
  if (!message) return message.error();
  crypto::ByteView payload = bytes.subspan(offset);
  crypto::Bytes copy;
  crypto::reserve_bulk(copy, payload.size());
  copy.insert(copy.end(), payload.begin(), payload.end());
  return Frame{std::move(*message), std::move(copy)};
}

FrameResult<Frame> decode_frame_in_place(Payload& bytes) {
  size_t offset = 0;
  auto message = decode_checked(bytes, offset);
  if (!message) return message.error();
  // Moved only after every check has passed, so on an error the caller still has the bytes. The
  // offset counts from the frame's start; dropping that much leaves just the payload.
  Frame frame{std::move(*message), std::move(bytes)};
  frame.payload.drop_front(offset);
  return frame;
}

// The pointer leads into `message` and must not outlive it; nullptr marks a kind without a
// checksum, which verify_payload_checksum() accepts with any payload.
const std::string* expected_payload_checksum(const msg::Message& message) {
  if (auto* clip = std::get_if<msg::Clip>(&message)) return &clip->meta.sha256;
  if (auto* agent = std::get_if<msg::Agent>(&message)) return &agent->meta.sha256;
  if (auto* chat = std::get_if<msg::Chat>(&message)) return &chat->meta.sha256;
  return nullptr;
}

Result<void, FrameError> verify_payload_checksum(const msg::Message& message, crypto::ByteView payload) {
  const std::string* expected = expected_payload_checksum(message);
  if (!expected) return {};
  if (crypto::sha256_hex(payload) != *expected) return FrameError::checksum();
  return {};
}

bool is_payloadless(const msg::Message& message) {
  return std::holds_alternative<msg::Hello>(message) || std::holds_alternative<msg::Probe>(message) ||
         std::holds_alternative<msg::Ack>(message) || std::holds_alternative<msg::PairStart>(message) ||
         std::holds_alternative<msg::PairDone>(message) || std::holds_alternative<msg::NearbyAsk>(message) ||
         std::holds_alternative<msg::NearbyAnswer>(message);
}

}  // namespace qf::proto
