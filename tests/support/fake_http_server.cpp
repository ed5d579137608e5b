/*
 * Serves HTTP or HTTPS on the loopback address from background threads. The constructor binds a
 * socket and starts one accepting thread, which gives each connection a worker of its own. A
 * worker reads one head and body, calls the handler, records the request, then writes the reply or
 * hangs. A mutex guards the recorded requests and the list of workers, while an atomic flag ends
 * the polling loops. Destruction sets that flag, then joins the acceptor before the workers.
 */
#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <chrono>
#include <stdexcept>

#include "core/text/unicode.h"

namespace qf::test {
namespace {

// Requests larger than this are cut off (the fake is for small API calls).
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 64u << 20;

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    default: return "Status";
  }
}

// Waits up to 100 ms for the descriptor; false on time-out.
bool wait_readable(int fd) {
  // A failed poll counts as not ready too, so the callers' loops go round and look at stopping_
  // again.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 100) > 0;
}

}  // namespace

// One connection: the plain socket, or TLS over it.
struct FakeHttpServer::Link {
  int fd;
  SSL* ssl = nullptr;
  // Frees the TLS state but leaves the descriptor open: the worker closes it after serve()
  // returns, so the shutdown message still has a socket to go out on.
  ~Link() {
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }
  long read(char* buf, std::size_t n) {
    if (ssl != nullptr) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::recv(fd, buf, n, 0);
  }
  void write_all(std::string_view data) {
    while (!data.empty()) {
      // Either call may take only part of the data, hence the loop. MSG_NOSIGNAL turns a plain
      // send to a closed peer into an error instead of a SIGPIPE that would end the test process.
      long n = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                              : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
};

std::optional<std::string> FakeHttpServer::Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::equal_ascii_folded(k, name)) return v;
  }
  return std::nullopt;
}

FakeHttpServer::FakeHttpServer(Handler handler, const TlsIdentity* tls) : handler_(std::move(handler)) {
  if (tls != nullptr) tls_.emplace(server_context(*tls));
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays zero from the initialiser, so the system picks a free one and getsockname()
  // below reads it back.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0) {
    throw std::runtime_error("fake http server: cannot listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, because accept_loop() uses listener_ and the TLS context at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
  {
    // The flag changes under the mutex so that a hanging worker cannot miss the wake-up between
    // testing the flag and going to sleep.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // Once the acceptor has ended nobody adds workers, so the list taken below is complete.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  // Joined without the mutex: a worker still needs it to record its request, and holding it here
  // would deadlock.
  for (auto& w : workers) w.join();
  ::close(listener_);
}

std::string FakeHttpServer::base() const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::vector<FakeHttpServer::Request> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void FakeHttpServer::accept_loop() {
  while (!stopping_) {
    if (!wait_readable(listener_)) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void FakeHttpServer::serve(int fd) {
  Link link{fd};
  if (tls_) {
    link.ssl = SSL_new(tls_->native_handle());
    SSL_set_fd(link.ssl, fd);
    if (SSL_accept(link.ssl) != 1) return;
  }
  std::string data;
  char buf[64 * 1024];
  std::size_t head_end = std::string::npos;
  auto read_more = [&]() {
    while (!stopping_) {
      // Bytes that OpenSSL has already decrypted no longer show up in poll(), so they are asked
      // for first; otherwise the wait could go on with data at hand.
      if ((link.ssl == nullptr || SSL_pending(link.ssl) == 0) && !wait_readable(fd)) continue;
      long n = link.read(buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  };
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHeadBytes || !read_more()) return;
  }

  Request request;
  std::string_view head(data.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view first = head.substr(0, line_end);
  const std::size_t sp1 = first.find(' ');
  const std::size_t sp2 = first.find(' ', sp1 + 1);
  request.method = std::string(first.substr(0, sp1));
  // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
  // position 4.
  request.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t content_length = 0;
  while (line_end != std::string_view::npos && line_end < head.size()) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (text::equal_ascii_folded(name, "content-length")) content_length = std::stoull(std::string(value));
    request.headers.emplace_back(std::move(name), std::string(value));
  }
  if (content_length > kMaxBodyBytes) return;
  // The read that completed the head may have brought part of the body along. With the blank line
  // at 100 and a length of 20, reading goes on until 124 bytes are there.
  while (data.size() < head_end + 4 + content_length) {
    if (!read_more()) return;
  }
  request.body = data.substr(head_end + 4, content_length);

  Response response = handler_(request);
  {
    // Recorded after the handler returns but before any reply is sent, so a client that has its
    // answer finds its request in requests().
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(request));
  }
  if (response.hang) {
    std::unique_lock lock(mu_);
    stop_cv_.wait(lock, [this] { return stopping_.load(); });
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
  out += "Content-Type: application/json\r\n";
  for (const auto& [k, v] : response.headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n";
  link.write_all(out);
  link.write_all(response.body);
}

}  // namespace qf::test
