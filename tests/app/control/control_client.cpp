/*
 * Implements the client side of the control channel tests and the scripted dispatcher that stands
 * in for real methods. LineClient works on a blocking socket: bytes received go into a pending
 * buffer, and read_line cuts whole lines from it, so one receive may serve several calls. A test
 * can take port and token from read_control_info, build a line with request_line, send it and read
 * the answer. On the device's side, scripted_dispatcher logs the method name and then hands over
 * to a coroutine that picks the answer by that name.
 */
#include "control_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qf::test {

// Never throws: when socket or connect fails, fd_ ends as -1, so check connected() before going
// on.
LineClient::LineClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

LineClient::~LineClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool LineClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // could end the test process. A short write is normal, so the loop sends the rest.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void LineClient::shut_write() { ::shutdown(fd_, SHUT_WR); }

// Looks in the buffer before the clock and the socket: with "a\nb" pending it returns "a\n" at
// once and keeps "b", even with a limit of zero. An unfinished line stays in pending_ when the
// connection closes.
std::optional<std::string> LineClient::read_line(std::chrono::milliseconds limit, bool* timed_out) {
  if (timed_out) *timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const auto lf = pending_.find('\n'); lf != std::string::npos) {
      std::string line = pending_.substr(0, lf + 1);
      pending_.erase(0, lf + 1);
      return line;
    }
    // Recomputed on each round, so interrupted polls and partial lines can't stretch the total
    // wait. The cast drops fractions: less than 1 ms left counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (timed_out) *timed_out = true;
      return std::nullopt;
    }
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // closed (or reset) by the server
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool LineClient::closed_by_server(std::chrono::milliseconds limit) {
  bool timed_out = false;
  auto line = read_line(limit, &timed_out);
  // An unfinished line left in the buffer makes this false. A whole line that arrives instead also
  // gives false, and is consumed.
  return !line && !timed_out && pending_.empty();
}

app::control::ControlInfo read_control_info(const std::filesystem::path& data_dir) {
  app::control::ControlInfo info;
  auto doc = json::parse(read_file(data_dir / app::control::kControlInfoFile));
  if (!doc || !doc->is_object()) return info;
  if (const auto* port = doc->find("port"); port && port->is_u64()) info.port = static_cast<std::uint16_t>(port->as_u64());
  if (const auto* token = doc->find("token"); token && token->is_string()) info.token = token->as_string();
  return info;
}

std::string request_line(std::string_view token, std::string_view method, std::string_view extra) {
  std::string line = R"({"token":)";
  json::append_string(line, token);
  line += R"(,"method":)";
  json::append_string(line, method);
  // Goes in unescaped, so it must bring its own leading comma: token "t", method "status" and
  // extra ,"params":null give {"token":"t","method":"status","params":null}.
  line += extra;
  line += "}\n";
  return line;
}

namespace {

// Takes its arguments by value because the coroutine may outlive the caller's view and pointer
// while it waits.
asio::awaitable<app::control::ControlOutcome> scripted(std::string method, std::optional<json::Value> params) {
  if (method == "fail") co_return app::control::control_failure("boom");
  // A method with a bug: exceptions are no way of failing, but one must
  // not cost more than its own call.
  if (method == "throw") throw std::logic_error("a method threw");
  // "slow:250" waits 250 ms without blocking the executor's thread, then answers like an ordinary
  // method, with the full "slow:250" as its name.
  if (method.rfind("slow:", 0) == 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(std::stoi(method.substr(5))));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Added out of order: the reply writes keys sorted.
  json::Value result = json::Value::object();
  if (params) result.add("params", std::move(*params));
  result.add("method", json::Value::string(method));
  co_return result;
}

}  // namespace

app::control::ControlDispatcher scripted_dispatcher(std::shared_ptr<DispatchLog> log) {
  return [log](std::string_view method, const json::Value* params) {
    {
      // Logged before the coroutine is created, so a slow or throwing call is counted too. The
      // lock ends with this block and is not held during the wait.
      std::lock_guard lock(log->mu);
      log->methods.emplace_back(method);
    }
    return scripted(std::string(method), params ? std::optional<json::Value>(*params) : std::nullopt);
  };
}

}  // namespace qf::test
