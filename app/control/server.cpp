// The listener of the control channel: bind, token, "control.json", accept
// loop, and one runtime task per connection.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/control/control.h"
#include "app/storage/atomic_file.h"
#include "app/storage/file_read.h"
#include "core/crypto/encoding.h"
#include "core/log/log.h"
#include "app/transport/sockets.h"

namespace qf::app::control {

using asio::ip::tcp;
using transport::bind_acceptor;
using transport::socket_error_text;

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

spdlog::logger& logger() { return log::get("control"); }

// The least time between two log lines about connections closed unanswered.
constexpr std::chrono::minutes kClosedLogPeriod{1};

// The acceptor, shared by the accept loop and the runtime's stop request.
// The loop uses it only on its own strand; stop() closes it there too, since
// an acceptor must not be touched from two threads at once.
struct Listener {
  Listener(asio::any_io_executor ex, std::shared_ptr<ControlLineBudget> budget)
      : acceptor(std::move(ex)), line_budget(std::move(budget)) {}

  tcp::acceptor acceptor;
  // What the lines of connections without the right token hold, together.
  std::shared_ptr<ControlLineBudget> line_budget;
  std::mutex mu;
  bool stopping = false;
  std::optional<asio::any_io_executor> loop_strand;  // set when the loop runs
  // Connections being served; the accept loop refuses more than the cap.
  std::atomic<std::size_t> open_connections{0};
  // "control.json" and what it holds, removed again when the device stops.
  std::filesystem::path info_path;
  std::string info_text;
  // Connections closed for looking like HTTP or for lacking the token, not
  // yet logged, and when the last line about them went out: a page can open
  // them in a loop, so one line a minute at most tells of them all.
  std::size_t closed_unlogged = 0;
  std::optional<std::chrono::steady_clock::time_point> closed_logged_at;

  void note_closed(std::string_view why) {
    std::lock_guard lock(mu);
    ++closed_unlogged;
    const auto now = std::chrono::steady_clock::now();
    if (closed_logged_at && now - *closed_logged_at < kClosedLogPeriod) return;
    logger().warn("control connection closed unanswered: {} ({} such since the last report)", why, closed_unlogged);
    closed_unlogged = 0;
    closed_logged_at = now;
  }

  // Called by the loop on its strand before the first accept; false when a
  // stop came first.
  bool begin(asio::any_io_executor strand) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    loop_strand = std::move(strand);
    return true;
  }

  void stop(const std::shared_ptr<Listener>& self) {
    std::lock_guard lock(mu);
    stopping = true;
    remove_info_file();
    if (loop_strand) {
      asio::post(*loop_strand, [self] {
        std::error_code ignored;
        self->acceptor.close(ignored);
      });
    }
  }

  // A file left behind would send clients to a port some other program may
  // take next. Only our own file goes: a later start of the application may
  // already have replaced it with its port and token.
  void remove_info_file() const {
    if (info_path.empty()) return;
    std::vector<std::uint8_t> current;
    auto read = storage::append_file_bytes(info_path, info_text.size(), current);
    if (read && std::string_view(reinterpret_cast<const char*>(current.data()), current.size()) == info_text) {
      std::error_code ignored;
      std::filesystem::remove(info_path, ignored);
    }
  }
};

// A connection's place of the cap, given back when its task ends in any
// way: a method that throws ends the task with its exception, and a place
// lost each time would shut agents out for the rest of the run.
class ConnectionPlace {
 public:
  explicit ConnectionPlace(std::shared_ptr<Listener> listener) : listener_(std::move(listener)) {}
  ~ConnectionPlace() { listener_->open_connections.fetch_sub(1); }
  ConnectionPlace(const ConnectionPlace&) = delete;
  ConnectionPlace& operator=(const ConnectionPlace&) = delete;

 private:
  std::shared_ptr<Listener> listener_;
};

asio::awaitable<void> connection_task(std::shared_ptr<Listener> listener, tcp::socket socket, std::string token,
                                      ControlDispatcher dispatch, std::chrono::milliseconds stranger_limit) {
  const ConnectionPlace place(listener);
  // Shutdown's cancellation comes back as an error of the pending read or
  // write, which ends the connection like any other failure.
  co_await asio::this_coro::throw_if_cancelled(false);
  proto::AsioByteStream<tcp::socket> stream(socket);
  auto served = co_await serve_control_connection(stream, std::move(token), std::move(dispatch), stranger_limit,
                                                  *listener->line_budget);
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  if (!served) {
    using Kind = ControlConnectionEnd::Kind;
    logger().debug("control connection: {}", served.error().text);
    if (served.error().kind == Kind::kHttp) listener->note_closed("a line looked like an HTTP request");
    if (served.error().kind == Kind::kLate) listener->note_closed("no request with the token in time");
  }
}

asio::awaitable<void> control_accept_loop(std::shared_ptr<Listener> listener, AppHandle app, std::string token,
                                          ControlDispatcher dispatch) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto executor = co_await asio::this_coro::executor;
  if (!listener->begin(executor)) co_return;
  for (;;) {
    auto [ec, socket] = co_await listener->acceptor.async_accept(kTuple);
    // A failed accept ends the loop for the rest of the run: the channel is
    // a convenience, and a listener in a failing state would only spin.
    if (ec) break;
    // Every connection may hold a method that waits for minutes and a line
    // buffer of up to kMaxControlLineBytes; a local program opening
    // connections without end must not take the memory of the device.
    if (listener->open_connections.load() >= kMaxControlConnections) {
      logger().debug("control connection: refused, {} connections open", kMaxControlConnections);
      std::error_code ignored;
      socket.close(ignored);
      continue;
    }
    listener->open_connections.fetch_add(1);
    app.runtime.spawn("control connection", connection_task(listener, std::move(socket), token, dispatch,
                                                            app.options.timings.control_first_line_limit));
  }
  std::error_code ignored;
  listener->acceptor.close(ignored);
}

}  // namespace

std::string make_control_token() {
  std::string token;
  token.reserve(64);
  for (int i = 0; i < 2; ++i) {
    for (char c : crypto::new_uuid_v4()) {
      if (c != '-') token += c;
    }
  }
  return token;
}

std::string control_info_json(const ControlInfo& info) {
  static const json::Record<ControlInfo> record("ControlInfo", {
      json::field<&ControlInfo::port>("port"),
      json::field<&ControlInfo::token>("token"),
  });
  return record.to_compact(info);
}

Result<void> write_control_info(const std::filesystem::path& path, const ControlInfo& info) {
  // Through a temporary sibling (mode 0600: the file holds the token) and a
  // rename, so that a tool server reading it at that moment sees the old
  // file or the new one, never half of one. Written anew at every start, so
  // the start does not wait for the disk.
  auto written = storage::write_file_atomic(path, control_info_json(info), storage::Flush::kUntilRestart);
  if (!written) return Error::io("cannot write " + path.string() + ": " + written.error().detail());
  return {};
}

asio::awaitable<Result<void>> start_control_listener(AppHandle app, ControlDispatcher dispatch,
                                                     std::shared_ptr<ControlLineBudget> line_budget) {
  const asio::ip::address loopback = asio::ip::make_address_v4("127.0.0.1");
  if (!line_budget) line_budget = std::make_shared<ControlLineBudget>();
  auto listener = std::make_shared<Listener>(app.runtime.executor(), std::move(line_budget));
  // The fixed port is only a convenience for clients that guess it; the
  // file names the port actually bound, so a busy port is not worth a word.
  std::error_code ec = bind_acceptor(listener->acceptor, tcp::endpoint(loopback, app.options.control_port));
  if (ec) ec = bind_acceptor(listener->acceptor, tcp::endpoint(loopback, 0));
  if (ec) co_return Error::io(socket_error_text(ec));
  const tcp::endpoint local = listener->acceptor.local_endpoint(ec);
  std::error_code ignored;
  if (ec) {
    listener->acceptor.close(ignored);
    co_return Error::io(socket_error_text(ec));
  }

  ControlInfo info{local.port(), make_control_token()};
  if (auto written = write_control_info(app.state.data_dir / kControlInfoFile, info); !written) {
    listener->acceptor.close(ignored);
    co_return written.error();
  }
  logger().info("agent control API on 127.0.0.1:{}", info.port);
  listener->info_path = app.state.data_dir / kControlInfoFile;
  listener->info_text = control_info_json(info);

  // Adopted so that shutdown closes the listener before it cancels the
  // tasks: no connection is accepted while the device stops.
  app.runtime.adopt(DedicatedThread{"control listener", std::thread{}, [listener] { listener->stop(listener); }});
  app.runtime.spawn("control accept", control_accept_loop(listener, app, std::move(info.token), std::move(dispatch)));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> start_control_server(AppHandle app) {
  ControlDispatcher dispatch = [app](std::string_view method, const json::Value* params) {
    return dispatch_control_method(app, method, params);
  };
  co_return co_await start_control_listener(app, std::move(dispatch));
}

}  // namespace qf::app::control
