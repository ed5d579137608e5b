// Outgoing direct requests and the frame steps of one connection.
#include "app/transport/transport.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/deadline.h"
#include "app/transport/sockets.h"

namespace qf::app::transport {
namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<std::error_code> connect_socket(tcp::socket& socket, tcp::endpoint endpoint) {
  auto [ec] = co_await socket.async_connect(endpoint, kTuple);
  co_return ec;
}

asio::awaitable<proto::FrameResult<proto::Frame>> write_then_read(proto::ByteStream& stream,
                                                                 const proto::Frame& request) {
  if (auto w = co_await proto::write_frame(stream, request); !w) co_return w.error();
  co_return co_await proto::read_frame(stream);
}

}  // namespace

std::string address_error(const SocketAddr& addr, std::string_view what) {
  std::string text = format_socket_addr(addr);
  text += ": ";
  text += what;
  return text;
}

SocketAddr plain_addr(const asio::ip::address& ip, std::uint16_t port) {
  if (ip.is_v6()) {
    auto v6 = ip.to_v6();
    v6.scope_id(0);
    return SocketAddr{asio::ip::address(v6), port, 0};
  }
  return SocketAddr{ip, port, 0};
}

asio::awaitable<TextResult<proto::Frame>> peer_request(std::vector<SocketAddr> addrs, const proto::Frame& request,
                                                      Timings timings) {
  auto executor = co_await asio::this_coro::executor;
  std::string current{kNoAddress};
  for (const SocketAddr& addr : addrs) {
    tcp::socket socket(executor);
    auto connected = co_await async::with_deadline(connect_socket(socket, tcp::endpoint(addr.ip, addr.port)),
                                                   timings.connect);
    if (!connected) {
      // The half-open attempt is abandoned with the socket.
      current = address_error(addr, kNoAnswer);
      continue;
    }
    if (*connected) {
      current = address_error(addr, socket_error_text(*connected));
      continue;
    }
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);

    proto::AsioByteStream<tcp::socket> stream(socket);
    auto exchanged = co_await async::with_deadline(write_then_read(stream, request), timings.exchange);
    socket.close(ignored);
    if (!exchanged) {
      current = address_error(addr, "timeout");
      continue;
    }
    if (!*exchanged) {
      current = address_error(addr, exchanged->error().display());
      continue;
    }
    co_return std::move(*exchanged).value();
  }
  co_return current;
}

asio::awaitable<TextResult<proto::Frame>> PeerConnection::read(std::chrono::milliseconds limit,
                                                               proto::ReadFrameOptions options) {
  auto r = co_await async::with_deadline(proto::read_frame(stream_, options), limit);
  if (!r) co_return std::string("timeout");
  if (!*r) co_return r->error().display();
  co_return std::move(*r).value();
}

asio::awaitable<TextResult<void>> PeerConnection::write(const proto::Frame& frame, std::chrono::milliseconds limit) {
  auto r = co_await async::with_deadline(proto::write_frame(stream_, frame), limit);
  if (!r) co_return std::string("timeout");
  if (!*r) co_return r->error().display();
  co_return TextResult<void>();
}

}  // namespace qf::app::transport
