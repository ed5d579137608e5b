/*
 * Answers a reader or writer of bytes from two queues a test has filled: each call looks at the
 * front step of its queue, acts on it and updates the public records. Reads and writes keep
 * separate queues, and nothing is locked, so calls must not overlap across threads.
 */
#include "support/scripted_stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

namespace qf::test {

using proto::IoError;

asio::awaitable<Result<size_t, IoError>> ScriptedStream::read_some(std::span<uint8_t> buf) {
  ++read_calls;
  // Drops data steps that are used up; one left in front would read as 0 bytes, a false end of
  // stream.
  while (!reads_.empty() && !reads_.front().error && !reads_.front().pending && reads_.front().data.empty()) {
    reads_.pop_front();
  }
  if (reads_.empty()) co_return size_t{0};
  ReadStep& step = reads_.front();
  // The step stays in front, so a later read waits again.
  if (step.pending) {
    // Waits until the caller cancels (a deadline); long enough to be "never".
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await forever.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return IoError{IoError::Kind::kOther, "cancelled"};
  }
  if (step.error) {
    IoError e = *step.error;
    reads_.pop_front();
    co_return e;
  }
  // With 10 bytes queued, room for 4 and max_read_ 3, this gives 3 and leaves 7.
  size_t n = std::min({buf.size(), step.data.size(), max_read_});
  std::memcpy(buf.data(), step.data.data(), n);
  step.data.erase(0, n);
  consumed += n;
  co_return n;
}

asio::awaitable<Result<size_t, IoError>> ScriptedStream::write_some(std::span<const uint8_t> buf) {
  size_t accept = buf.size();
  if (!writes_.empty()) {
    WriteStep step = writes_.front();
    writes_.pop_front();
    if (step.error) co_return *step.error;
    accept = std::min(accept, step.accept);
  }
  written.append(reinterpret_cast<const char*>(buf.data()), accept);
  co_return accept;
}

asio::awaitable<Result<void, IoError>> ScriptedStream::flush() {
  ++flushes;
  co_return Result<void, IoError>();
}

}  // namespace qf::test
