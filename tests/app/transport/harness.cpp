/*
 * Builds the two ends of a transport test: real devices with their own folder, state and listener,
 * and peers that misbehave in a chosen way on loopback. Device and raw peer work runs as
 * coroutines on the shared TestRuntime, while the test thread constructs, queries and destroys the
 * objects. The runtime therefore has to outlive them, since their destructors wait for work that
 * runs on it. Log records reach the test through a sink attached to the transport logger for as
 * long as a LogCapture lives.
 */
#include "harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "app/state/history.h"
#include "core/log/log.h"

namespace qf::test {

using asio::ip::tcp;

TempFolder::TempFolder() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qf-transport-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real folder name only after this
  // call.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempFolder::~TempFolder() {
  // The overload with an error code keeps remove_all from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

namespace {

std::unique_ptr<app::AppState> make_state(const std::filesystem::path& dir, std::string id, std::string name,
                                          Clock clock) {
  app::AppStateInit init;
  init.me = {id, name, "linux", std::string(64, 'a')};
  init.data_dir = dir;
  init.config.device_id = id;
  init.config.device_name = name;
  init.history = app::load_history(dir);
  init.chat_dir = dir / "chat";
  init.clock = std::move(clock);
  return std::make_unique<app::AppState>(std::move(init));
}

}  // namespace

// The initializers rely on the member order in the class: folder exists before make_state reads
// its path, and state and shell exist before host is built from them.
TestDevice::TestDevice(TestRuntime& rt, std::string id, std::string name, app::transport::Timings timings,
                       Clock clock)
    : runtime(rt), state(make_state(folder.path(), id, name, std::move(clock))), host{*state, shell, timings, {}} {}

TestDevice::~TestDevice() { stop(); }

void TestDevice::listen(std::uint16_t port, std::size_t max_connections) {
  app::transport::ListenerOptions options;
  options.bind_address = kLoopback;
  options.port = port;
  options.max_connections = max_connections;
  auto started = app::transport::start_peer_listener(runtime.io().get_executor(), host, options);
  if (!started) throw std::runtime_error("listener: " + started.error());
  listener = std::move(*started);
}

// May be called more than once: the reset leaves no listener, so the destructor's call after an
// explicit stop does nothing. A listener that needs more than 5 seconds fails the test.
void TestDevice::stop() {
  if (listener) {
    EXPECT_TRUE(listener->stop_and_wait(5s));
  }
  listener.reset();
}

// ---------------------------------------------------------------------------

std::string frame_bytes(const proto::Frame& frame) {
  auto bytes = proto::encode_frame(frame);
  if (!bytes) throw std::runtime_error("cannot encode frame");
  return std::string(bytes->begin(), bytes->end());
}

// Shared by the RawPeer and its coroutines, so it lives until the last of them ends. The acceptor
// and held are used on the strand once accepting has begun; requests is also read from the test
// thread and needs mu.
struct RawPeer::Impl {
  Impl(asio::io_context& io, Mode m, std::string a)
      : strand(asio::make_strand(io)), acceptor(strand), mode(m), answer(std::move(a)) {}
  asio::any_io_executor strand;
  tcp::acceptor acceptor;
  Mode mode;
  std::string answer;
  std::atomic<int> accepted{0};
  std::vector<std::shared_ptr<tcp::socket>> held;  // on strand
  mutable std::mutex mu;
  std::vector<proto::Frame> requests;
  std::promise<void> done;
};

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> serve_raw(std::shared_ptr<RawPeer::Impl> impl, std::shared_ptr<tcp::socket> socket) {
  using Mode = RawPeer::Mode;
  // Returning does not close the connection, because held still owns the socket.
  if (impl->mode == Mode::kSilent) co_return;  // held open until the peer stops
  if (impl->mode != Mode::kAnswerAtOnce) {
    proto::AsioByteStream<tcp::socket> stream(*socket);
    auto request = co_await proto::read_frame(stream);
    // A failed read records nothing, yet kAnswer still sends its bytes afterwards.
    if (request) {
      std::lock_guard lock(impl->mu);
      impl->requests.push_back(*request);
    }
  }
  if (impl->mode != Mode::kReadAndClose) {
    co_await asio::async_write(*socket, asio::buffer(impl->answer), kTuple);
  }
  std::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_send, ignored);
  socket->close(ignored);
}

asio::awaitable<void> raw_accept(std::shared_ptr<RawPeer::Impl> impl) {
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(kTuple);
    // as_tuple delivers the error as a value, so closing the acceptor ends the loop here and lets
    // done be set, which the destructor waits for.
    if (ec) break;
    impl->accepted++;
    auto held = std::make_shared<tcp::socket>(std::move(socket));
    impl->held.push_back(held);
    asio::co_spawn(impl->strand, serve_raw(impl, held), asio::detached);
  }
  impl->done.set_value();
}

}  // namespace

RawPeer::RawPeer(TestRuntime& runtime, Mode mode, std::string answer)
    : impl_(std::make_shared<Impl>(runtime.io(), mode, std::move(answer))), accepted_(impl_->accepted) {
  tcp::endpoint endpoint(kLoopback, 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Port 0 was bound, so the real port is known only now. Connections already queue from listen()
  // on, before the accept coroutine first runs.
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->strand, raw_accept(impl_), asio::detached);
}

RawPeer::~RawPeer() {
  auto finished = impl_->done.get_future();
  // The sockets belong to the strand, so they are closed there and not from the test thread. The
  // lambda holds its own reference to Impl in case the wait below times out first.
  asio::post(impl_->strand, [impl = impl_] {
    std::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& s : impl->held) s->close(ignored);
  });
  finished.wait_for(5s);
}

std::vector<proto::Frame> RawPeer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// ---------------------------------------------------------------------------

namespace {

std::uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int loopback_socket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  return fd;
}

sockaddr_in loopback_sockaddr(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

Blackhole::Blackhole() {
  listener_ = loopback_socket();
  sockaddr_in a = loopback_sockaddr(0);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) throw std::runtime_error("bind failed");
  // Backlog 0 holds one finished handshake; nobody accepts it, so the next
  // SYNs are dropped and their connects hang.
  if (::listen(listener_, 0) != 0) throw std::runtime_error("listen failed");
  port_ = bound_port(listener_);
  // The first connect takes the only place in the queue and the second finds it full. Both are
  // non-blocking, or the constructor itself would hang.
  for (int i = 0; i < 2; ++i) {
    int fd = loopback_socket();
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    sockaddr_in to = loopback_sockaddr(port_);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    fillers_.push_back(fd);
  }
  // Gives the kernel time to finish the first handshake, so the queue is full before a test
  // connects.
  std::this_thread::sleep_for(50ms);
}

Blackhole::~Blackhole() {
  // The fillers stay open until here because they are what keeps the queue full.
  for (int fd : fillers_) ::close(fd);
  ::close(listener_);
}

std::uint16_t closed_port() {
  int fd = loopback_socket();
  sockaddr_in a = loopback_sockaddr(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  std::uint16_t port = bound_port(fd);
  ::close(fd);  // nothing listens there now
  return port;
}

// ---------------------------------------------------------------------------

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    // The same mutex that base_sink holds while it calls sink_it_, so lines_ can be copied while
    // other threads log.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    if (std::string_view(m.logger_name.data(), m.logger_name.size()) != "marlicot_lib::transport") return;
    // Stored as level, space, message, such as "info started"; contains() depends on the level
    // coming first.
    std::string line(spdlog::level::to_string_view(m.level).data(), spdlog::level::to_string_view(m.level).size());
    line += ' ';
    line.append(m.payload.data(), m.payload.size());
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

struct LogCapture::Impl {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout;
  spdlog::level::level_enum old_level;
};

LogCapture::LogCapture() : impl_(std::make_shared<Impl>()) {
  auto& logger = log::get("transport");
  impl_->old_level = logger.level();
  logger.set_level(spdlog::level::info);
  // If the first sink is not a dist_sink_mt, fanout stays null: nothing is captured, and the
  // destructor only restores the level.
  impl_->fanout = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(logger.sinks().front());
  if (impl_->fanout) impl_->fanout->add_sink(impl_->sink);
}

LogCapture::~LogCapture() {
  if (impl_->fanout) impl_->fanout->remove_sink(impl_->sink);
  log::get("transport").set_level(impl_->old_level);
}

std::vector<std::string> LogCapture::lines() const { return impl_->sink->lines(); }

bool LogCapture::contains(std::string_view level, std::string_view text) const {
  for (const auto& line : lines()) {
    // rfind from position 0 matches only at the start of the line, so it tests for a prefix. The
    // text may match anywhere, the level word included.
    if (line.rfind(level, 0) == 0 && line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace qf::test
