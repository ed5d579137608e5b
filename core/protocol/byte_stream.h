// The byte streams frames travel on, and the two loops every frame step is
// built from: read exactly N bytes, write all bytes.
//
// A ByteStream is one connection or connection half (a TCP socket, one half
// of a TLS stream, a buffered reader, a scripted fake in tests). Its steps
// report how many bytes moved; a read of 0 bytes means the stream ended.
// Interrupted steps are retried by the loops and never reported.
//
// Thread safety: one read and one write may be in progress at the same time
// (the TLS halves rely on it); never two reads or two writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>

#include "core/result.h"

namespace qf::proto {

struct IoError {
  enum class Kind { kUnexpectedEof, kInvalidData, kWriteZero, kInterrupted, kOther };
  Kind kind;
  std::string text;

  static IoError early_eof() { return {Kind::kUnexpectedEof, "early eof"}; }
  static IoError write_zero() { return {Kind::kWriteZero, "write zero"}; }
  friend bool operator==(const IoError&, const IoError&) = default;
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Adds some bytes to `buf` (never empty); 0 means the stream ended.
  virtual asio::awaitable<Result<size_t, IoError>> read_some(std::span<uint8_t> buf) = 0;
  // Takes some bytes of `buf` (never empty); reports how many.
  virtual asio::awaitable<Result<size_t, IoError>> write_some(std::span<const uint8_t> buf) = 0;
  // Pushes out what the stream still holds. Sockets hold nothing.
  virtual asio::awaitable<Result<void, IoError>> flush() { co_return Result<void, IoError>(); }
};

// Fills `buf` completely. An end of stream before that is "early eof".
asio::awaitable<Result<void, IoError>> read_exact(ByteStream& s, std::span<uint8_t> buf);
// Writes every byte. A write that takes 0 bytes is "write zero".
asio::awaitable<Result<void, IoError>> write_all(ByteStream& s, std::span<const uint8_t> buf);

// An I/O error from an Asio error code.
IoError io_error_from(const std::error_code& ec);

// Maps the outcome of an Asio read: end of stream (also a TLS peer that
// closed without its close message) becomes 0 bytes.
inline Result<size_t, IoError> asio_read_result(const std::error_code& ec, size_t n) {
  if (!ec) return n;
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return size_t{0};
  return io_error_from(ec);
}

inline Result<size_t, IoError> asio_write_result(const std::error_code& ec, size_t n) {
  if (!ec) return n;
  return io_error_from(ec);
}

// Any Asio stream (tcp::socket, ssl::stream<...>) as a ByteStream. Holds a
// reference: the stream must outlive the adapter.
template <class AsyncStream>
class AsioByteStream final : public ByteStream {
 public:
  explicit AsioByteStream(AsyncStream& s) : s_(s) {}
  asio::awaitable<Result<size_t, IoError>> read_some(std::span<uint8_t> buf) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                               asio::experimental::as_tuple(asio::use_awaitable));
    co_return asio_read_result(ec, n);
  }
  asio::awaitable<Result<size_t, IoError>> write_some(std::span<const uint8_t> buf) override {
    auto [ec, n] = co_await s_.async_write_some(asio::buffer(buf.data(), buf.size()),
                                                asio::experimental::as_tuple(asio::use_awaitable));
    co_return asio_write_result(ec, n);
  }

 private:
  AsyncStream& s_;
};

// A read buffer of 8,192 bytes in front of a stream. wait_input() waits
// until input (or the end of the stream) is there without consuming it, so a
// caller can tell a peer that closed between frames from one that stopped
// inside a frame.
class BufferedReader final : public ByteStream {
 public:
  static constexpr size_t kCapacity = 8192;
  explicit BufferedReader(ByteStream& inner) : inner_(inner), buf_(kCapacity) {}

  asio::awaitable<Result<size_t, IoError>> read_some(std::span<uint8_t> out) override;
  asio::awaitable<Result<size_t, IoError>> write_some(std::span<const uint8_t> buf) override {
    return inner_.write_some(buf);
  }
  asio::awaitable<Result<void, IoError>> flush() override { return inner_.flush(); }

  // True when buffered input is there, false when the stream ended.
  asio::awaitable<Result<bool, IoError>> wait_input();
  size_t buffered() const { return end_ - begin_; }

 private:
  ByteStream& inner_;
  std::vector<uint8_t> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool ended_ = false;
};

}  // namespace qf::proto
