// One control connection: request lines in, reply lines out, strictly one
// after another.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include <asio/this_coro.hpp>

#include "app/control/control.h"
#include "core/async/deadline.h"
#include "core/text/unicode.h"

namespace qf::app::control {

namespace {

const json::Record<ControlRequest>& request_record() {
  static const json::Record<ControlRequest> r("Request", {
                                                             json::field<&ControlRequest::token>("token"),
                                                             json::field<&ControlRequest::method>("method"),
                                                             json::field<&ControlRequest::params>("params"),
                                                         });
  return r;
}

// Collects bytes from the stream and hands out one line at a time. The start
// of each line is judged before the rest of it is read: until the first
// bytes tell whether the line starts like an HTTP request, reads take only as
// many bytes as could still be needed for that, so a page's request is
// refused with nothing of its headers or body in memory.
class LineReader {
 public:
  explicit LineReader(proto::ByteStream& stream) : stream_(stream) {}

  enum class Status { kLine, kEnd, kHttp, kFailed };

  // The next line without its LF (and one CR before it); at the end of the
  // stream the pending bytes form the last line as they are.
  asio::awaitable<Status> next(std::string& line, std::string& failure) {
    for (;;) {
      // pending_ always begins with the line to come.
      if (!start_told_) {
        const LineStart start = control_line_start(pending_);
        if (start == LineStart::kHttp) co_return Status::kHttp;
        start_told_ = start == LineStart::kOther || eof_ || pending_.size() >= kControlLineProbeBytes;
      }
      const auto lf = pending_.find('\n', scanned_);
      if (lf != std::string::npos) {
        std::size_t end = lf;
        if (end > 0 && pending_[end - 1] == '\r') --end;
        line.assign(pending_, 0, end);
        pending_.erase(0, lf + 1);
        next_line();
        co_return Status::kLine;
      }
      scanned_ = pending_.size();
      if (pending_.size() > kMaxControlLineBytes) {
        failure = "request line longer than " + std::to_string(kMaxControlLineBytes) + " bytes";
        co_return Status::kFailed;
      }
      if (eof_) {
        if (pending_.empty()) co_return Status::kEnd;
        line = std::move(pending_);
        pending_.clear();
        next_line();
        co_return Status::kLine;
      }
      const std::size_t want = start_told_ ? buffer_.size() : kControlLineProbeBytes - pending_.size();
      auto read = co_await stream_.read_some(std::span<std::uint8_t>(buffer_.data(), want));
      if (!read) {
        if (read.error().kind == proto::IoError::Kind::kInterrupted) continue;
        failure = read.error().text;
        co_return Status::kFailed;
      }
      if (*read == 0) eof_ = true;
      pending_.append(reinterpret_cast<const char*>(buffer_.data()), *read);
    }
  }

 private:
  void next_line() {
    scanned_ = 0;
    start_told_ = false;
  }

  proto::ByteStream& stream_;
  std::array<std::uint8_t, kControlReadBuffer> buffer_{};
  std::string pending_;
  std::size_t scanned_ = 0;  // bytes of pending_ known to hold no LF
  bool start_told_ = false;  // the start of the line in pending_ was judged
  bool eof_ = false;
};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

LineStart control_line_start(std::string_view start) {
  constexpr std::string_view kHost = "Host:";
  if (text::equal_ascii_folded(start.substr(0, kHost.size()), kHost)) return LineStart::kHttp;
  std::size_t letters = 0;
  while (letters < start.size() && is_ascii_letter(start[letters])) {
    if (++letters > kMaxHttpMethodLetters) return LineStart::kOther;
  }
  if (letters == start.size()) return LineStart::kUndecided;
  if (letters == 0 || start[letters] != ' ') return LineStart::kOther;
  if (letters + 1 == start.size()) return LineStart::kUndecided;
  return start[letters + 1] == '/' ? LineStart::kHttp : LineStart::kOther;
}

Result<ControlRequest, std::string> parse_control_request(std::string_view line) {
  auto value = json::parse(line);
  if (!value) return Unexpected<std::string>{value.error().display()};
  if (!value->is_object()) return Unexpected<std::string>{json::invalid_type(*value, "struct Request")};
  auto request = request_record().read_object(value->as_object());
  if (!request) return Unexpected<std::string>{request.error().display()};
  return std::move(*request);
}

std::string control_reply_line(const ControlOutcome& outcome) {
  json::Value reply = json::Value::object();
  if (outcome) {
    reply.add("ok", json::Value::boolean(true));
    reply.add("result", *outcome);
  } else {
    reply.add("ok", json::Value::boolean(false));
    reply.add("error", json::Value::string(outcome.error()));
  }
  std::string line = json::to_compact_sorted(reply);
  line += '\n';
  return line;
}

bool control_token_matches(std::string_view given, std::string_view token) {
  if (given.size() != token.size()) return false;
  if (token.empty()) return true;
  return sodium_memcmp(given.data(), token.data(), token.size()) == 0;
}

asio::awaitable<Result<void, ControlConnectionEnd>> serve_control_connection(proto::ByteStream& stream,
                                                                             std::string token,
                                                                             ControlDispatcher dispatch,
                                                                             std::chrono::milliseconds first_line_limit) {
  using Kind = ControlConnectionEnd::Kind;
  auto ended = [](Kind kind, std::string text) { return Unexpected<ControlConnectionEnd>{{kind, std::move(text)}}; };
  LineReader reader(stream);
  std::string line;
  std::string failure;
  bool first_line = true;
  for (;;) {
    // A cancellation that arrived while no operation was pending (a reply
    // had just been written) is not seen by the next read: look first.
    const auto cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) co_return ended(Kind::kFailed, "cancelled");
    LineReader::Status status = LineReader::Status::kEnd;
    if (first_line) {
      // Only the first line has a limit: after it, the client waits for its
      // methods, which may take minutes.
      auto read = co_await async::with_deadline(reader.next(line, failure), first_line_limit);
      if (!read) {
        co_return ended(Kind::kFirstLineLate, "no first line within " + std::to_string(first_line_limit.count()) + " ms");
      }
      status = *read;
      first_line = false;
    } else {
      status = co_await reader.next(line, failure);
    }
    if (status == LineReader::Status::kEnd) co_return Result<void, ControlConnectionEnd>();
    if (status == LineReader::Status::kHttp) co_return ended(Kind::kHttp, "a line starts like an HTTP request");
    if (status == LineReader::Status::kFailed) co_return ended(Kind::kFailed, failure);
    if (!json::is_valid_utf8(line)) co_return ended(Kind::kFailed, "stream did not contain valid UTF-8");

    std::string reply;
    auto request = parse_control_request(line);
    if (!request) {
      reply = control_reply_line(control_failure("bad request: " + request.error()));
    } else if (!control_token_matches(request->token, token)) {
      reply = control_reply_line(control_failure("bad token"));
    } else {
      const json::Value* params = request->params ? &*request->params : nullptr;
      reply = control_reply_line(co_await dispatch(request->method, params));
    }

    auto written = co_await proto::write_all(
        stream, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
    if (!written) co_return ended(Kind::kFailed, written.error().text);
  }
}

}  // namespace qf::app::control
