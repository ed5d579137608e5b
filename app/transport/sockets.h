// Small steps every TCP listener and client of the program shares.
#pragma once

#include <string>
#include <system_error>

#include <asio/ip/tcp.hpp>

namespace qf::app::transport {

// The operating system's text for a socket failure, as other OS failures
// read in this program.
std::string socket_error_text(const std::error_code& ec);

// Opens `acceptor`, binds it to `endpoint` and listens; on failure it is
// closed again and the error returned.
std::error_code bind_acceptor(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint);

}  // namespace qf::app::transport
