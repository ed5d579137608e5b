// One control connection: request lines in, reply lines out, strictly one
// after another.
#include <sodium.h>

#include <array>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "app/control/control.h"
#include "app/transport/sockets.h"

namespace qf::app::control {

using asio::ip::tcp;
using transport::socket_error_text;

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

const json::Record<ControlRequest>& request_record() {
  static const json::Record<ControlRequest> r("Request", {
                                                             json::field<&ControlRequest::token>("token"),
                                                             json::field<&ControlRequest::method>("method"),
                                                             json::field<&ControlRequest::params>("params"),
                                                         });
  return r;
}

// Collects bytes from the socket and hands out one line at a time.
class LineReader {
 public:
  explicit LineReader(tcp::socket& socket) : socket_(socket) {}

  enum class Status { kLine, kEnd, kFailed };

  // The next line without its LF (and one CR before it); at the end of the
  // stream the pending bytes form the last line as they are.
  asio::awaitable<Status> next(std::string& line, std::string& failure) {
    for (;;) {
      const auto lf = pending_.find('\n', scanned_);
      if (lf != std::string::npos) {
        std::size_t end = lf;
        if (end > 0 && pending_[end - 1] == '\r') --end;
        line.assign(pending_, 0, end);
        pending_.erase(0, lf + 1);
        scanned_ = 0;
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
        scanned_ = 0;
        co_return Status::kLine;
      }
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer_), kTuple);
      if (ec == asio::error::eof) {
        eof_ = true;
      } else if (ec) {
        failure = socket_error_text(ec);
        co_return Status::kFailed;
      }
      pending_.append(buffer_.data(), n);
    }
  }

 private:
  tcp::socket& socket_;
  std::array<char, kControlReadBuffer> buffer_{};
  std::string pending_;
  std::size_t scanned_ = 0;  // bytes of pending_ known to hold no LF
  bool eof_ = false;
};

}  // namespace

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

asio::awaitable<Result<void, std::string>> serve_control_connection(tcp::socket socket, std::string token,
                                                                    ControlDispatcher dispatch) {
  LineReader reader(socket);
  std::string line;
  std::string failure;
  Result<void, std::string> outcome;
  for (;;) {
    // A cancellation that arrived while no operation was pending (a reply
    // had just been written) is not seen by the next read: look first.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      outcome = Unexpected<std::string>{std::string("cancelled")};
      break;
    }
    const auto status = co_await reader.next(line, failure);
    if (status == LineReader::Status::kEnd) break;
    if (status == LineReader::Status::kFailed) {
      outcome = Unexpected<std::string>{failure};
      break;
    }
    if (!json::is_valid_utf8(line)) {
      outcome = Unexpected<std::string>{std::string("stream did not contain valid UTF-8")};
      break;
    }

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

    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(reply), kTuple);
    if (ec) {
      outcome = Unexpected<std::string>{socket_error_text(ec)};
      break;
    }
  }
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  co_return outcome;
}

}  // namespace qf::app::control
