// A ByteStream that plays a script: what each read hands out (data, an
// error, the end, or nothing ever) and how each write answers. Records what
// was written and how many bytes the reads handed out.
#pragma once

#include <deque>
#include <optional>
#include <string>

#include "core/protocol/byte_stream.h"

namespace qf::test {

class ScriptedStream final : public proto::ByteStream {
 public:
  // Reads hand out the queued data in order, at most `max_read` bytes per
  // read (1 gives one byte per read). After the script: end of stream.
  void add_data(std::string bytes) { reads_.push_back({std::move(bytes), std::nullopt, false}); }
  void add_read_error(proto::IoError e) { reads_.push_back({"", std::move(e), false}); }
  // A read that never completes until cancelled.
  void add_pending_read() { reads_.push_back({"", std::nullopt, true}); }
  void set_max_read(size_t n) { max_read_ = n; }

  // Writes accept everything unless a step is queued: a step accepts at most
  // `accept` bytes (0: a write that takes nothing) or fails with `error`.
  struct WriteStep {
    size_t accept = SIZE_MAX;
    std::optional<proto::IoError> error;
  };
  void add_write_step(WriteStep s) { writes_.push_back(std::move(s)); }

  asio::awaitable<Result<size_t, proto::IoError>> read_some(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t, proto::IoError>> write_some(std::span<const uint8_t> buf) override;
  asio::awaitable<Result<void, proto::IoError>> flush() override;

  std::string written;
  size_t consumed = 0;
  int flushes = 0;
  int read_calls = 0;

 private:
  struct ReadStep {
    std::string data;
    std::optional<proto::IoError> error;
    bool pending;
  };
  std::deque<ReadStep> reads_;
  std::deque<WriteStep> writes_;
  size_t max_read_ = SIZE_MAX;
};

}  // namespace qf::test
