/*
 * Moves whole buffers over streams that may transfer only part of a request, and puts a buffer in
 * front of a stream's reads. The two loops advance by the count each step reports and stop on a
 * real error or a zero count. BufferedReader refills only when its buffer is empty, so
 * wait_input() and read_some() can share the same bytes and end flag.
 */
#include "core/protocol/byte_stream.h"

#include <algorithm>
#include <cstring>

namespace qf::proto {

IoError io_error_from(const std::error_code& ec) {
  if (ec == asio::error::interrupted) return {IoError::Kind::kInterrupted, ec.message()};
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return IoError::early_eof();
  return {IoError::Kind::kOther, ec.message()};
}

asio::awaitable<Result<void, IoError>> read_exact(ByteStream& s, std::span<uint8_t> buf) {
  size_t filled = 0;
  while (filled < buf.size()) {
    auto r = co_await s.read_some(buf.subspan(filled));
    if (!r) {
      if (r.error().kind == IoError::Kind::kInterrupted) continue;
      co_return r.error();
    }
    if (*r == 0) co_return IoError::early_eof();
    filled += *r;
  }
  co_return Result<void, IoError>();
}

asio::awaitable<Result<void, IoError>> write_all(ByteStream& s, std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto r = co_await s.write_some(buf.subspan(done));
    if (!r) {
      if (r.error().kind == IoError::Kind::kInterrupted) continue;
      co_return r.error();
    }
    if (*r == 0) co_return IoError::write_zero();
    done += *r;
  }
  co_return Result<void, IoError>();
}

asio::awaitable<Result<bool, IoError>> BufferedReader::wait_input() {
  // With input already buffered the loop is skipped; otherwise only an interrupted read goes round
  // again, since a zero count sets ended_.
  while (begin_ == end_ && !ended_) {
    auto r = co_await inner_.read_some(std::span<uint8_t>(buf_));
    if (!r) {
      if (r.error().kind == IoError::Kind::kInterrupted) continue;
      co_return r.error();
    }
    begin_ = 0;
    end_ = *r;
    if (*r == 0) ended_ = true;
  }
  co_return begin_ != end_;
}

asio::awaitable<Result<size_t, IoError>> BufferedReader::read_some(std::span<uint8_t> out) {
  if (begin_ == end_) {
    if (ended_) co_return size_t{0};
    // A large read bypasses the buffer instead of copying through it.
    if (out.size() >= buf_.size()) co_return co_await inner_.read_some(out);
    auto r = co_await inner_.read_some(std::span<uint8_t>(buf_));
    if (!r) co_return r.error();
    begin_ = 0;
    end_ = *r;
    if (*r == 0) {
      ended_ = true;
      co_return size_t{0};
    }
  }
  // May return fewer bytes than asked even if the stream has more; read_exact() loops for the
  // rest.
  size_t n = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buf_.data() + begin_, n);
  begin_ += n;
  co_return n;
}

}  // namespace qf::proto
