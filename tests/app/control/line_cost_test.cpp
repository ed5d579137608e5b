// What a long line costs the control channel before its token is checked:
// about its own bytes, never a tree of its values. Measured as the peak of
// this test process's resident memory while the line is served, the line's
// buffer included (the line itself is made as it is read, so the test holds
// none of it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control_client.h"
#include "support/run_coroutine.h"

namespace qf::test {
namespace {

using app::control::ControlConnectionEnd;
using app::control::ControlLineBudget;
using app::control::serve_control_connection;

// A stream that hands out one line made as it is read (a head, a piece
// repeated, a tail) and keeps what is written to it, so that the line
// costs the test nothing of its own.
class MadeLineStream final : public proto::ByteStream {
 public:
  MadeLineStream(std::string head, const std::string& piece, std::size_t pieces, std::string tail)
      : head_(std::move(head)), tail_(std::move(tail)), piece_size_(piece.size()),
        repeated_end_(head_.size() + piece.size() * pieces), size_(repeated_end_ + tail_.size()) {
    while (block_.size() < (16u << 10)) block_ += piece;
  }

  std::size_t size() const { return size_; }

  asio::awaitable<Result<size_t, proto::IoError>> read_some(std::span<uint8_t> buf) override {
    std::size_t n = 0;
    while (n < buf.size() && at_ < size_) {
      const std::string_view from = source();
      const std::size_t k = std::min(buf.size() - n, from.size());
      std::memcpy(buf.data() + n, from.data(), k);
      n += k;
      at_ += k;
    }
    co_return n;
  }
  asio::awaitable<Result<size_t, proto::IoError>> write_some(std::span<const uint8_t> buf) override {
    written.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return buf.size();
  }
  asio::awaitable<Result<void, proto::IoError>> flush() override { co_return Result<void, proto::IoError>(); }

  std::string written;

 private:
  // The bytes from the read position on, as far as one source goes.
  std::string_view source() const {
    if (at_ < head_.size()) return std::string_view(head_).substr(at_);
    if (at_ >= repeated_end_) return std::string_view(tail_).substr(at_ - repeated_end_);
    const std::size_t phase = (at_ - head_.size()) % piece_size_;
    return std::string_view(block_).substr(phase, std::min(block_.size() - phase, repeated_end_ - at_));
  }

  std::string head_;
  std::string tail_;
  std::string block_;  // the piece repeated
  std::size_t piece_size_;
  std::size_t repeated_end_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A figure of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::size_t memory_figure(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(std::string(field) + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  ADD_FAILURE() << "no " << field << " in /proc/self/status";
  return 0;
}

// The peak (VmHWM) starts again from what is resident now.
void reset_memory_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string err_line(std::string_view text) {
  std::string line = R"({"error":)";
  json::append_string(line, text);
  return line + R"(,"ok":false})" + "\n";
}

TEST(ControlLineCost, ALongLineWithoutTheTokenCostsAboutItsOwnBytes) {
  constexpr std::size_t kLine = app::control::kMaxControlLineBytes;  // its LF included
  struct Case {
    const char* why;
    std::string head;
    std::string piece;
    std::string tail;
    std::string reply;  // the whole reply, or its start when it is long
    bool bounded;       // else the parameters are built: the token was right
  };
  const std::vector<Case> cases = {
      {"an array of zeros", "[", "0,", "0]\n", err_line("bad request: invalid type: sequence, expected struct Request"),
       true},
      {"a request with a wrong token and a long text", R"({"method":"a","params":")", "x",
       R"(","token":"wrong"})" "\n", err_line("bad token"), true},
      {"a request with the right token and a long text", R"({"method":"a","params":")", "x",
       R"(","token":"t"})" "\n", R"({"ok":true,"result":{"method":"a","params":"xxxx)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::size_t fixed = c.head.size() + c.tail.size();
    MadeLineStream stream(c.head, c.piece, (kLine - fixed) / c.piece.size(), c.tail);
    ASSERT_LE(stream.size(), kLine);
    ASSERT_GT(stream.size(), kLine - 2);
    ControlLineBudget budget;
    auto log = std::make_shared<DispatchLog>();
    std::optional<Result<void, ControlConnectionEnd>> served;
    reset_memory_peak();
    const std::size_t before = memory_figure("VmRSS");
    run_coroutine([&]() -> asio::awaitable<void> {
      served = co_await serve_control_connection(stream, "t", scripted_dispatcher(log), 60s, budget);
    });
    const std::size_t highest = memory_figure("VmHWM");
    const std::size_t peak = highest > before ? highest - before : 0;
    ASSERT_TRUE(served.has_value());
    EXPECT_TRUE(*served) << served->error().text;
    EXPECT_EQ(stream.written.substr(0, c.reply.size()), c.reply);
    EXPECT_EQ(budget.held(), 0u) << "the line's share is given back";
    EXPECT_LE(budget.most_held(), app::control::kLongControlLineShare);
    if (c.bounded) {
      // The line's buffer (its own bytes) and next to nothing beside it;
      // a tree of its values would be many times the line.
      EXPECT_LE(peak, stream.size() + (32u << 20)) << "the peak while the line was read and checked";
    } else {
      EXPECT_EQ(log->count(), 1u);
      EXPECT_GT(stream.written.size(), stream.size() - fixed) << "the long text came through";
    }
  }
}

}  // namespace
}  // namespace qf::test
