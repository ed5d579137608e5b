// A small HTTP/1.1 server on 127.0.0.1 standing in for a web API: it records
// every request (method, target, headers, body) and answers each with what
// the test's handler returns: a status, headers and a body, or no answer at
// all (a hang that lasts until the server is destroyed). One request per
// connection, "Connection: close". With a TLS identity it speaks HTTPS.
//
// Thread safety: the handler runs on the server's connection threads; the
// accessors may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/ssl/context.hpp>

#include "support/test_tls.h"

namespace qf::test {

class FakeHttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    std::string body;
    // The first header of this name, compared without letter case.
    std::optional<std::string> header(std::string_view name) const;
  };
  struct Response {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool hang = false;  // read the request, never answer
  };
  using Handler = std::function<Response(const Request&)>;

  explicit FakeHttpServer(Handler handler, const TlsIdentity* tls = nullptr);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", or "https://localhost:<port>" with TLS (the
  // certificate's name).
  std::string base() const;
  std::vector<Request> requests() const;
  std::size_t request_count() const;
  // Connections accepted so far (a refused request may open none).
  std::size_t connections() const { return connections_.load(); }

 private:
  void accept_loop();
  void serve(int fd);
  struct Link;

  Handler handler_;
  std::optional<asio::ssl::context> tls_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  std::vector<Request> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace qf::test
