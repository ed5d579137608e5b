// libFuzzer target for the control channel's line protocol: the input is
// what a local program sends on one connection, written over loopback TCP in
// chunks cut at points the fuzzer picks, and served by the real connection
// loop with a dispatcher that echoes the method or its parameters. Properties
// beyond "no crash, no sanitizer report":
//  - the replies are exactly, line for line, what the request reader and the
//    reply writer make of the input cut at its line feeds (one CR before a
//    LF dropped; the unterminated last line as it is), ending at the first
//    line that starts like an HTTP request or is not UTF-8, whatever the
//    chunks;
//  - the request reader, which builds no parameters before the token is
//    checked, agrees on every line with reading the whole line as a tree and
//    then as a record: the same request, or the same fault text (a text it
//    quotes cut to its excerpt);
//  - every line's bytes taken from the budget are given back.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "app/control/control.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qf;
using namespace qf::app::control;
using asio::ip::tcp;
using qf::fuzz::check;

constexpr std::string_view kToken = "t0k";

// The request as a tree and a record read it: the reader's answer must be
// the same for every line.
struct TreeRequest {
  std::string token;
  std::string method;
  std::optional<json::Value> params;
};

Result<ControlRequest, std::string> tree_request(std::string_view line) {
  static const json::Record<TreeRequest> record("Request", {
      json::field<&TreeRequest::token>("token"),
      json::field<&TreeRequest::method>("method"),
      json::field<&TreeRequest::params>("params"),
  });
  auto value = json::parse(line);
  if (!value) return Unexpected<std::string>{value.error().display()};
  if (!value->is_object()) {
    // A fault quotes only the start of a text.
    const json::Value quoted =
        value->is_string() ? json::Value::string(control_fault_excerpt(value->as_string())) : *value;
    return Unexpected<std::string>{json::invalid_type(quoted, "struct Request")};
  }
  auto request = record.read_object(value->as_object());
  if (!request) return Unexpected<std::string>{request.error().display()};
  return ControlRequest{std::move(request->token), std::move(request->method), std::move(request->params)};
}

void check_same_as_tree(std::string_view line, const Result<ControlRequest, std::string>& request) {
  const auto tree = tree_request(line);
  check(tree.has_value() == request.has_value(), "the reader and the tree accept the same lines");
  if (!tree) {
    check(tree.error() == request.error(), "the reader's fault text is the tree's");
    return;
  }
  check(tree->token == request->token && tree->method == request->method && tree->params == request->params,
        "the reader's request is the tree's");
}

asio::awaitable<ControlOutcome> echo(std::string_view method, const json::Value* params) {
  if (method == "fail") co_return control_failure("failed");
  if (params == nullptr) co_return json::Value::string(std::string(method));
  co_return *params;
}

// What the connection must answer for `input`.
std::string expected_replies(std::string_view input) {
  std::string out;
  while (!input.empty()) {
    const auto lf = input.find('\n');
    std::string_view line = input.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    input = lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);
    if (control_line_start(line) == LineStart::kHttp || !json::is_valid_utf8(line)) break;
    auto request = parse_control_request(line);
    check_same_as_tree(line, request);
    if (!request) {
      out += control_reply_line(control_failure("bad request: " + request.error()));
    } else if (!control_token_matches(request->token, kToken)) {
      out += control_reply_line(control_failure("bad token"));
    } else if (request->method == "fail") {
      out += control_reply_line(control_failure("failed"));
    } else {
      out += control_reply_line(request->params ? *request->params : json::Value::string(request->method));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::vector<std::size_t> cuts = qf::fuzz::take_cuts(in);
  const std::string input = in.ConsumeRemainingBytesAsString();

  // Everything runs on the io_context, connecting included: its waits are
  // retried when a signal of the fuzzer interrupts them. No delay on either
  // side: small pieces go out at once instead of waiting for acknowledgements.
  asio::io_context io;
  ControlLineBudget budget;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  std::string replies;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
        server.set_option(tcp::no_delay(true));
        // A connection that ends in a refusal is an outcome like any other.
        // The first line's limit is far beyond any run.
        qf::proto::AsioByteStream<tcp::socket> stream(server);
        auto served =
            co_await serve_control_connection(stream, std::string(kToken), echo, std::chrono::minutes(10), budget);
        (void)served;
        std::error_code ignored;
        server.shutdown(tcp::socket::shutdown_both, ignored);
        server.close(ignored);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        client.set_option(tcp::no_delay(true));
        asio::co_spawn(
            client.get_executor(),
            [&]() -> asio::awaitable<void> {
              auto [ec, n] = co_await asio::async_read(client, asio::dynamic_buffer(replies),
                                                       asio::experimental::as_tuple(asio::use_awaitable));
              (void)ec;
              (void)n;
            },
            asio::detached);
        for (std::string_view piece : qf::fuzz::pieces(input, cuts)) {
          co_await asio::async_write(client, asio::buffer(piece.data(), piece.size()), asio::use_awaitable);
        }
        client.shutdown(tcp::socket::shutdown_send);
      },
      asio::detached);
  io.run();
  check(replies == expected_replies(input), "the replies are those of the input's lines, in order");
  check(budget.held() == 0, "every line's bytes are given back");
  return 0;
}
