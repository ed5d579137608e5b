// Moving one whole frame over a byte stream.
//
// Neither operation keeps state between calls, owns or closes the stream, or
// applies a time limit: callers wrap them in a deadline (core/async) and close
// the connection after any failure or abandoned call.
//
// What the stream has consumed after read_frame fails: BadMagic, BadVersion,
// TooLarge: the 17 head bytes; BadHeader: the head and the JSON section, the
// payload left unread; Checksum: the whole frame; Io: any number of bytes.
// write_frame writes nothing when it fails with BadHeader or TooLarge.
#pragma once

#include <asio/awaitable.hpp>

#include "core/protocol/byte_stream.h"
#include "core/protocol/frame.h"

namespace qf::proto {

struct ReadFrameOptions {
  // Refuse (TooLarge) a payload on a message that never carries one (hello,
  // probe, ack, pair_start, pair_done, nearby_ask, nearby_answer), before any
  // payload byte is read. For listeners that meet unknown peers.
  bool refuse_unexpected_payload = false;
};

// Head, JSON section and payload as three separate writes, then a flush.
asio::awaitable<Result<void, FrameError>> write_frame(ByteStream& s, const Frame& frame);

// The memory for the JSON section and the payload grows as their bytes
// arrive (to at most twice what arrived, or 1 MiB at the start; see
// GrowBuffer), so a peer cannot make us allocate what it only announced.
// The payload is checksummed as it arrives, and the returned frame keeps
// the memory it arrived in.
asio::awaitable<FrameResult<Frame>> read_frame(ByteStream& s, ReadFrameOptions options = {});

}  // namespace qf::proto
