// Moving one whole frame over a byte stream.
//
// Neither operation keeps state between calls, owns or closes the stream, or
// applies a time limit: callers wrap them in a deadline (core/async) and close
// the connection after any failure or abandoned call.
//
// What the stream has consumed after read_frame fails: BadMagic, BadVersion,
// TooLarge: the 17 head bytes (refuse_unexpected_payload's TooLarge: the head
// and the JSON section); BadHeader: the head and the JSON section, the
// payload left unread; Checksum: the whole frame; Io: any number of bytes.
// write_frame writes nothing when it fails with BadHeader or TooLarge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <asio/awaitable.hpp>

#include "core/protocol/byte_stream.h"
#include "core/protocol/frame.h"

namespace qf::proto {

struct ReadFrameOptions {
  // Refuse (TooLarge) a payload on a message that never carries one (hello,
  // probe, ack, pair_start, pair_done, nearby_ask, nearby_answer), before any
  // payload byte is read. For listeners that meet unknown peers.
  bool refuse_unexpected_payload = false;
  // Refuse (TooLarge) any payload at all, right after the 17 head bytes and
  // before the JSON section: for a reader that expects only an answer that
  // never carries one (a hello from a device that has proved nothing).
  bool refuse_payload = false;
};

// Head, JSON section and payload as three separate writes, then a flush.
asio::awaitable<Result<void, FrameError>> write_frame(ByteStream& s, const Frame& frame);

// A payload made while it is written (a large envelope sealed as it goes
// out), so that the whole of it never has to exist in memory.
class PayloadSource {
 public:
  virtual ~PayloadSource() = default;
  // How many bytes it gives in all; known before the first.
  virtual std::uint64_t size() const = 0;
  // Fills `out` with the next bytes, as many as fit and are left; answers
  // how many.
  virtual std::size_t next(std::span<std::uint8_t> out) = 0;
};

// write_frame with the payload taken from `payload` in pieces of at most
// kWritePiece bytes, each written before the next is made. A source that
// gives fewer bytes than it announced fails the write (Io) after the bytes
// it gave: the connection must then be dropped.
inline constexpr std::size_t kWritePiece = std::size_t{1} << 20;
asio::awaitable<Result<void, FrameError>> write_frame(ByteStream& s, const msg::Message& message,
                                                      PayloadSource& payload);

// The memory for the JSON section and the payload grows as their bytes
// arrive (to at most twice what arrived, or 1 MiB at the start; see
// GrowBuffer), so a peer cannot make us allocate what it only announced.
// The payload is checksummed as it arrives, and the returned frame keeps
// the memory it arrived in.
asio::awaitable<FrameResult<Frame>> read_frame(ByteStream& s, ReadFrameOptions options = {});

// read_frame in two steps, for a reader that decides by the message what to
// do with a large payload (open an envelope while it arrives): first the
// head and the JSON section, with the same checks, the payload left unread
// in the stream; then, unless the caller reads the payload itself, the
// payload as read_frame reads it.
struct FrameHead {
  msg::Message message;
  std::uint64_t payload_bytes = 0;  // announced, and within the limit
};
asio::awaitable<FrameResult<FrameHead>> read_frame_head(ByteStream& s, ReadFrameOptions options = {});
asio::awaitable<FrameResult<Frame>> read_frame_payload(ByteStream& s, FrameHead head);

}  // namespace qf::proto
