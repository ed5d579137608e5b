/*
 * Checks how exact reads, full writes, the buffered reader and deadlines behave over a byte stream
 * that delivers data in awkward ways. Each test first scripts a ScriptedStream with chunks, errors
 * or stalls, then runs one coroutine to its end through run_coroutine, and only then looks at the
 * result and the stream's counters. The script has to be complete before the coroutine starts.
 * Results leave the coroutine through locals captured by reference.
 */
#include "core/protocol/byte_stream.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/async/deadline.h"
#include "support/run_coroutine.h"
#include "support/scripted_stream.h"

namespace {

using namespace std::chrono_literals;
using qf::proto::IoError;
using qf::test::run_coroutine;
using qf::test::ScriptedStream;

// The two errors differ in kind: an interrupted call is retried by the helpers, while any other
// error goes to the caller unchanged.
const IoError kInterrupted{IoError::Kind::kInterrupted, "Interrupted system call"};
const IoError kReset{IoError::Kind::kOther, "Connection reset by peer"};

TEST(ReadExact, FillsOrReportsEarlyEof) {
  struct Case {
    const char* why;
    std::vector<std::string> chunks;
    std::optional<IoError> error_after;
    size_t max_read;
    size_t want;
    std::optional<IoError> expected;
  };
  // Asking for 17 bytes of a shorter script gives early_eof both with no data and with three bytes
  // delivered, so the caller cannot tell the two apart from the error alone.
  const Case cases[] = {
      {"one chunk", {"abcdef"}, {}, SIZE_MAX, 6, {}},
      {"one byte per read", {"abcdef"}, {}, 1, 6, {}},
      {"several chunks", {"ab", "c", "def"}, {}, SIZE_MAX, 6, {}},
      {"interrupted is retried", {"abc", "def"}, kInterrupted, SIZE_MAX, 6, {}},
      {"end before the first byte", {}, {}, SIZE_MAX, 17, IoError::early_eof()},
      {"end inside", {"abc"}, {}, SIZE_MAX, 17, IoError::early_eof()},
      {"other errors pass through", {"abc"}, kReset, SIZE_MAX, 17, kReset},
      {"nothing wanted touches nothing", {}, kReset, SIZE_MAX, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedStream s;
    s.set_max_read(c.max_read);
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      s.add_data(c.chunks[i]);
      // The error sits between the first and second chunk. For the interrupted row, "abc" arrives,
      // the error is retried, and "def" completes the six bytes.
      if (i == 0 && c.error_after) s.add_read_error(*c.error_after);
    }
    if (c.chunks.empty() && c.error_after) s.add_read_error(*c.error_after);
    std::vector<uint8_t> buf(c.want);
    std::optional<IoError> got;
    run_coroutine([&]() -> asio::awaitable<void> {
      auto r = co_await qf::proto::read_exact(s, buf);
      if (!r) got = r.error();
    });
    EXPECT_EQ(got, c.expected);
    if (!c.expected) {
      EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string("abcdef").substr(0, c.want));
    }
    // A read of zero bytes must succeed without calling the stream, even though its script starts
    // with an error.
    if (c.want == 0) {
      EXPECT_EQ(s.read_calls, 0);
    }
  }
}

TEST(WriteAll, WritesEverythingOrFails) {
  struct Case {
    const char* why;
    std::vector<ScriptedStream::WriteStep> steps;
    std::optional<IoError> expected;
    std::string written;
  };
  // Each step gives the number of bytes one write may take and an optional error; writes past the
  // list take the rest. In the zero row, three bytes are accepted, so "pay" is out before the next
  // write takes nothing and fails.
  const Case cases[] = {
      {"all at once", {}, {}, "payload"},
      {"short writes", {{2, {}}, {1, {}}}, {}, "payload"},
      {"interrupted is retried", {{SIZE_MAX, kInterrupted}}, {}, "payload"},
      {"a write taking nothing", {{3, {}}, {0, {}}}, IoError::write_zero(), "pay"},
      {"an error", {{SIZE_MAX, kReset}}, kReset, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedStream s;
    for (const auto& step : c.steps) s.add_write_step(step);
    std::optional<IoError> got;
    std::string text = "payload";
    run_coroutine([&]() -> asio::awaitable<void> {
      auto r = co_await qf::proto::write_all(
          s, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      if (!r) got = r.error();
    });
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(s.written, c.written);
  }
}

TEST(BufferedReader, TellsACloseBetweenFramesFromData) {
  ScriptedStream s;
  s.add_data("hello");
  qf::proto::BufferedReader r(s);
  run_coroutine([&]() -> asio::awaitable<void> {
    auto has = co_await r.wait_input();
    EXPECT_TRUE(has && *has);
    // wait_input has filled the buffer but consumed nothing, so all five bytes are still there for
    // read_exact.
    EXPECT_EQ(r.buffered(), 5u);
    std::vector<uint8_t> buf(5);
    auto ok = co_await qf::proto::read_exact(r, buf);
    EXPECT_TRUE(ok);
    auto end = co_await r.wait_input();
    EXPECT_TRUE(end && !*end);  // ended at a boundary, nothing consumed
  });
}

TEST(BufferedReader, LargeReadsBypassTheBuffer) {
  ScriptedStream s;
  s.add_data(std::string(20000, 'x'));
  qf::proto::BufferedReader r(s);
  run_coroutine([&]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(20000);
    auto ok = co_await qf::proto::read_exact(r, buf);
    EXPECT_TRUE(ok);
  });
  // One call for 20000 bytes shows that they went straight into the caller's buffer instead of
  // arriving in buffer-sized pieces.
  EXPECT_EQ(s.read_calls, 1);
}

TEST(Deadline, CancelsAStalledRead) {
  ScriptedStream s;
  s.add_data("abc");
  // After "abc" the next read stays pending, so only the deadline can end the request for ten
  // bytes.
  s.add_pending_read();
  std::optional<qf::Error> got;
  auto start = std::chrono::steady_clock::now();
  run_coroutine([&]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(10);
    auto r = co_await qf::async::with_deadline(qf::proto::read_exact(s, buf), 50ms);
    if (!r) got = r.error();
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->is(qf::Error::Code::kTimeout));
  // A loose bound that tolerates a slow machine but still catches a cancellation that never
  // reaches the stalled read.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
