/*
 * Serves requests that arrive as lines of JSON on one descriptor and writes the answers as lines
 * on another. LineReader cuts the input into lines, the serving loop parses them and hands each
 * message, or each element of an array, to the handler, and write_line sends what the handler
 * returns. It all runs in turn, so a line is taken up only after the replies to the one before it
 * were written or given up.
 */
#include "app/mcp/mcp.h"

#include <cerrno>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/text/unicode.h"

namespace qf::app {
namespace {

// Reads input in chunks and hands out lines without their LF and one CR.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // False at end of input or on a read failure (also for an oversized line).
  bool next(std::string& line) {
    for (;;) {
      size_t nl = buf_.find('\n', scan_);
      if (nl != std::string::npos) {
        line.assign(buf_, 0, nl);
        buf_.erase(0, nl + 1);
        scan_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      // Nothing before this point holds a line feed, so the next search starts at the new bytes:
      // after 65536 bytes without one it resumes at 65536.
      scan_ = buf_.size();
      if (buf_.size() > kMaxMcpLineBytes) return false;
      if (eof_) {
        if (buf_.empty()) return false;
        // The last line may end without a line feed.
        line.swap(buf_);
        buf_.clear();
        scan_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) eof_ = true;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t scan_ = 0;
  bool eof_ = false;
};

void write_line(int fd, const json::Value& reply) {
  std::string text = json::to_compact_sorted(reply);
  text += '\n';
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // output gone: the reply is lost, the loop goes on
    done += static_cast<size_t>(n);
  }
}

json::Value parse_error_reply(const json::DecodeError& error) {
  json::Value err = json::Value::object();
  err.add("code", json::Value::i64(-32700));
  err.add("message", json::Value::string(error.display()));
  json::Value reply = json::Value::object();
  reply.add("jsonrpc", json::Value::string("2.0"));
  reply.add("id", json::Value());
  reply.add("error", std::move(err));
  return reply;
}

}  // namespace

void serve_mcp_stdio(int in_fd, int out_fd, const McpHandler& handler) {
  LineReader reader(in_fd);
  std::string line;
  while (reader.next(line)) {
    // Text that is not UTF-8 ends the session, unlike JSON that does not parse, which gets an
    // error reply.
    if (!text::is_valid_utf8(line)) return;
    if (text::is_blank(line)) continue;
    auto parsed = json::parse(line);
    if (!parsed) {
      write_line(out_fd, parse_error_reply(parsed.error()));
      continue;
    }
    const json::Value& message = *parsed;
    if (message.is_array()) {
      // Replies wait until the whole array is handled, then go out one per line; elements without
      // a reply add nothing.
      std::vector<json::Value> replies;
      for (const auto& element : message.as_array()) {
        if (auto reply = handler(element)) replies.push_back(std::move(*reply));
      }
      for (const auto& reply : replies) write_line(out_fd, reply);
    } else if (auto reply = handler(message)) {
      write_line(out_fd, *reply);
    }
  }
}

}  // namespace qf::app
