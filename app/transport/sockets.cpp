/*
 * Reports socket failures as text and brings listening sockets up without throwing.
 */
#include "app/transport/sockets.h"

#include "app/storage/atomic_file.h"

namespace qf::app::transport {

std::string socket_error_text(const std::error_code& ec) {
  // Only system codes are OS error numbers; Asio's own, such as end of file, keep their category's
  // message.
  if (ec.category() == asio::error::get_system_category()) return storage::os_error_text(ec.value());
  return ec.message();
}

std::error_code bind_acceptor(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint) {
  std::error_code ec;
  std::error_code ignored;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // Closing writes to `ignored`, so `ec` still holds the first step that failed.
  if (ec) acceptor.close(ignored);
  return ec;
}

}  // namespace qf::app::transport
