/*
 * Builds whole devices inside the test process, and the bare peers and ports they are tried
 * against. A device is put together from the inside out: key pair and state, then the transport
 * host over that state, then its application runtime; message kinds go into the inbox before a
 * relay can deliver to it. Teardown cuts off the sources of work first and shuts the runtime down
 * last. Raw peers keep their sockets on one strand of the test runtime, while the plain-socket
 * helpers work directly with the kernel and need no runtime.
 */
#include "support/test_device.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>


#include "app/accounts/accounts.h"
#include "app/clipsync/clipsync.h"
#include "app/groups/groups.h"
#include "app/invitations/invitations.h"
#include "app/relay/relay.h"
#include "app/image/image.h"
#include "core/crypto/encoding.h"
#include "core/crypto/kdf.h"
#include "core/crypto/random.h"
#include "core/crypto/sha256.h"
#include "core/log/log.h"
#include "core/protocol/message_codec.h"
#include "support/decoder_program.h"
#include "support/eventually.h"
#include "support/relay_router.h"
#include "support/shutdown_grace.h"
#include "support/state_init.h"

namespace qf::test {

using asio::ip::tcp;

namespace {

// Makes a new key pair on each call: the public half goes out in hex as part of the device's
// identity, the secret half in base64 into its settings. The save callback shares ownership of the
// counter, so counting works for as long as the state holds the callback.
std::unique_ptr<app::AppState> make_state(const std::filesystem::path& dir, std::string id, std::string name,
                                          Clock clock, std::shared_ptr<std::atomic<std::size_t>> writes) {
  auto keys = crypto::generate_dh_keypair();
  app::AppStateInit init = state_init(dir, {id, name, "linux", crypto::hex_encode(keys.public_key)});
  init.config.dh_secret = crypto::base64_encode(keys.secret);
  init.clock = std::move(clock);
  init.write_config = [writes = std::move(writes)](const app::storage::Config& config,
                                                   const std::filesystem::path& data_dir) {
    // Counted before the save is tried, so a failing write counts too.
    ++*writes;
    return app::storage::save_config(config, data_dir);
  };
  return std::make_unique<app::AppState>(std::move(init));
}

}  // namespace

TestDevice::TestDevice(TestRuntime& rt, std::string id, std::string name, app::transport::Timings timings,
                       Clock clock, unsigned blocking_threads)
    : TestDevice(rt, nullptr, std::move(id), std::move(name), timings, std::move(clock), blocking_threads) {}

// Takes the running settings from `stopped` but its files from the folder path; this device's own
// `folder` is not used for data. The blocking pool has one thread here, whatever `stopped` was
// given.
TestDevice::TestDevice(TestRuntime& rt, const TestDevice& stopped)
    : TestDevice(rt, &stopped.folder.path(), stopped.state->me.id, stopped.state->me.name,
                 stopped.options.transport_timings, stopped.state->clock, 1) {}

// Both public constructors end here; a null `data_dir` means the device's own folder. The
// initializers rely on the order of the members in the class: `folder` and `config_writes` come
// before `state`, which reads them, and `state` and `shell` come before `host`, which is built
// over them. Moving those declarations would hand out members not yet constructed.
TestDevice::TestDevice(TestRuntime& rt, const std::filesystem::path* data_dir, std::string id, std::string name,
                       app::transport::Timings timings, Clock clock, unsigned blocking_threads)
    : runtime(rt),
      state(make_state(data_dir != nullptr ? *data_dir : folder.path(), id, name, std::move(clock), config_writes)),
      host(*state, shell, timings) {
  app::RuntimeOptions runtime_options;
  runtime_options.workers = 1;
  runtime_options.blocking_threads = blocking_threads;
  runtime_options.shutdown_grace = kShutdownGrace;
  app_runtime = std::make_unique<app::Runtime>(runtime_options);
  options.discovery = false;
  options.transport_timings = timings;
  options.picture_decoder = test::built_decoder_program();
}

// The order matters. The router's callback points straight into `host`, so it is detached before
// anything else goes; then the listener stops, the clipboard thread is joined, and the runtime
// shuts down while the state and host its tasks use still exist. A device on a real relay has no
// `router_` and skips the first step.
TestDevice::~TestDevice() {
  if (router_) router_->detach(state->me.id);
  stop();
  stop_clipboard();
  app_runtime->shutdown();
}

// The sending end goes into the state, where clipboard_now() and stop_clipboard() look for it; the
// receiving end goes to the thread. The thread works with `*watcher_`, which is built over `board`
// and `*clip_host_`, so all three have to stay until it has been joined.
void TestDevice::start_clipboard() {
  clip_host_ = std::make_unique<app::clipsync::GroupClipboardHost>(handle());
  watcher_ = std::make_unique<app::clipboard::ClipboardWatcher>(board, *clip_host_, state->sync_enabled,
                                                         state->module_state<app::clipboard::FileCopyReport>());
  auto [tx, rx] = app::clipboard::make_clipboard_channel();
  state->clipboard_tx.set(tx);
  auto thread = app::clipboard::start_clipboard_thread(std::move(rx), *watcher_, 5ms);
  if (!thread) throw std::runtime_error("cannot start the clipboard thread");
  clip_thread_ = std::move(*thread);
}

// Closes the channel before joining, so that the thread is told to end before this one waits for
// it. A device whose clipboard was never started has no joinable thread and passes through.
void TestDevice::stop_clipboard() {
  if (const auto* tx = state->clipboard_tx.get()) tx->close_channel();
  if (clip_thread_.joinable()) clip_thread_.join();
}

// No value can mean three things: the clipboard was not started, the read failed, or there was
// nothing to read. A test that must tell them apart cannot do so from this result.
std::optional<app::clipboard::ClipContent> TestDevice::clipboard_now() {
  const auto* tx = state->clipboard_tx.get();
  if (tx == nullptr) return std::nullopt;
  auto read = app::clipboard::clipboard_read(*tx, 5s);
  return read ? *read : std::nullopt;
}

// Two files /a and /b give "files:/a|/b". A picture of 2x1 RGBA pixels gives "picture:2x1:" and 16
// hex digits, two for each of its 8 bytes.
std::string clip_summary(const app::clipboard::ClipContent& content) {
  if (const auto* t = std::get_if<app::clipboard::ClipText>(&content)) return "text:" + t->text;
  if (const auto* f = std::get_if<app::clipboard::ClipFileList>(&content)) {
    std::string out = "files:";
    for (std::size_t i = 0; i < f->paths.size(); ++i) out += (i ? "|" : "") + f->paths[i].string();
    return out;
  }
  auto decoded = app::image::decode_image_bytes(std::get<app::clipboard::ClipPicture>(content).bytes);
  if (!decoded) return "picture:undecodable";
  return "picture:" + std::to_string(decoded->width) + "x" + std::to_string(decoded->height) + ":" +
         crypto::hex_encode(decoded->pixels);
}

std::string clip_summary(const std::optional<app::clipboard::ClipContent>& content) {
  return content ? clip_summary(*content) : std::string("nothing");
}

bool TestDevice::clipboard_checked() {
  if (!watcher_) return false;
  // With the count at 7, a check already under way ends as number 8 and may have looked at the
  // board too early; number 9 began after this call, so the wait is for 9.
  const auto before = watcher_->checks_run();
  return eventually([&] { return watcher_->checks_run() >= before + 2; });
}

void TestDevice::install_groups() {
  app::groups::install(handle());
  app::clipsync::install(handle());
}

// Includes install_groups(), so join_relay() and use_relay(), which both come through here, need
// no separate call to it.
void TestDevice::install_relay_kinds() {
  install_groups();
  app::accounts::install(handle());
  app::invitations::install(handle());
}

namespace {

// What the relay's delivery task does with a message: the inbox by the
// relay way, the relay naming the sender.
asio::awaitable<std::optional<proto::Frame>> deliver_relayed(app::transport::Inbox& inbox, std::string from,
                                                            proto::Frame frame) {
  app::transport::Origin origin = app::transport::from_relay(std::move(from));
  auto answer = co_await inbox.receive(std::move(frame), std::move(origin));
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

}  // namespace

// Registers the kinds before attaching, so the first delivery already finds them. The callback
// keeps a bare pointer to the inbox and the destructor calls the router again, so the router must
// outlive this device.
void TestDevice::join_relay(RelayRouter& router) {
  install_relay_kinds();
  router_ = &router;
  app::transport::Inbox* inbox = &host.inbox;
  host.relay = &router.attach(state->me.id, [inbox](std::string from, proto::Frame frame) {
    return deliver_relayed(*inbox, std::move(from), std::move(frame));
  });
}

void TestDevice::use_relay(const std::string& address, const std::string& fingerprint) {
  {
    auto config = state->config.lock();
    config->relay_enabled = true;
    config->relay_addr = address;
    config->relay_fingerprint = fingerprint;
    // A secret already in the settings is kept. The made-up one follows from the id, so it is the
    // same for each device with that id.
    if (config->relay_secret.empty()) config->relay_secret = "secret-" + state->me.id;
  }
  host.relay = &app::relay::relay_road(*state, options.timings);
  install_relay_kinds();
  // Started last, when the road and the message kinds the connection will need are in place.
  app_runtime->spawn("relay", app::relay::relay_supervisor(handle()));
}

bool TestDevice::wait_relay_live() {
  if (!eventually([&] { return app::relay::relay_connected(*state); })) return false;
  auto answer = run_on(*this, app::relay::ask_relay(
                                  *state, [](const std::string& id) { return msg::RelayTurn{id}; }, 10s));
  return answer.has_value();
}

app::storage::Member member_of(TestDevice& device) {
  app::storage::Member m;
  m.id = device.state->me.id;
  m.name = device.state->me.name;
  m.platform = device.state->me.platform;
  // A device that is not listening yet is recorded without an address, so call listen() before
  // building a group whose members should reach each other directly.
  if (device.port() != 0) m.addrs.push_back(app::format_socket_addr(device.addr()));
  m.dh = device.state->me.dh;
  return m;
}

app::storage::Group make_shared_group(std::string id, std::string name, std::vector<TestDevice*> devices, bool clipboard) {
  app::storage::Group g;
  g.id = std::move(id);
  g.name = std::move(name);
  crypto::Bytes key(32);
  crypto::random_bytes(key);
  g.key = crypto::base64_encode(key);
  g.clipboard = clipboard;
  g.created_at = 1;
  // The member list is finished before the second loop hands out copies; in a single loop the
  // first device would get a group with only itself in it. Each configuration has its own copy, so
  // changing the returned group later does not reach the devices.
  for (auto* d : devices) g.members.push_back(member_of(*d));
  for (auto* d : devices) d->state->config.lock()->groups.push_back(g);
  return g;
}


// The listener runs on the test's runtime, not on the device's application runtime.
void TestDevice::listen(std::uint16_t port, std::size_t max_connections) {
  app::transport::ListenerOptions options;
  options.bind_address = kLoopback;
  options.port = port;
  options.max_connections = max_connections;
  auto started = app::transport::start_peer_listener(runtime.io().get_executor(), host, options);
  if (!started) throw std::runtime_error("listener: " + started.error());
  listener = std::move(*started);
}

void TestDevice::stop() {
  if (listener) {
    // A listener that does not stop in time fails the test without throwing, because the
    // destructor comes through here and still has the rest to take down.
    EXPECT_TRUE(listener->stop_and_wait(5s));
  }
  listener.reset();
}

// ---------------------------------------------------------------------------

proto::Frame local_text_clip(const msg::DeviceInfo& me, std::string_view text) {
  // The hash covers exactly the bytes of the payload, while the id is new on each call: copying
  // "hi" twice gives two clips with equal hashes and different ids.
  app::clipboard::OutgoingClip clip;
  clip.meta.id = crypto::new_uuid_v4();
  clip.meta.kind = msg::ClipKind::kText;
  clip.meta.sha256 = crypto::sha256_hex(text);
  clip.payload = proto::Payload(crypto::Bytes(text.begin(), text.end()));
  return app::clipsync::local_clip_frame(me, std::move(clip));
}

std::string frame_bytes(const proto::Frame& frame) {
  auto bytes = proto::encode_frame(frame);
  if (!bytes) throw std::runtime_error("cannot encode frame");
  return std::string(bytes->begin(), bytes->end());
}

// Owned jointly by the RawPeer and its coroutines, so it outlives the peer if one of them is still
// running. The strand guards the acceptor and `held`; `requests` has the mutex because the test's
// thread reads it, and `accepted` is atomic for the same reason. `done` is set once, when the
// accept loop ends.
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

// Errors come back as values, so a closed acceptor or a lost connection ends a step without an
// exception.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> serve_raw(std::shared_ptr<RawPeer::Impl> impl, std::shared_ptr<tcp::socket> socket) {
  using Mode = RawPeer::Mode;
  if (impl->mode == Mode::kSilent) co_return;  // held open until the peer stops
  // kAnswerAtOnce skips the read, kReadAndClose skips the write, and kAnswer does both, answering
  // even when no whole frame could be read.
  if (impl->mode != Mode::kAnswerAtOnce) {
    proto::AsioByteStream<tcp::socket> stream(*socket);
    auto request = co_await proto::read_frame(stream);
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
    if (ec) break;
    impl->accepted++;
    auto held = std::make_shared<tcp::socket>(std::move(socket));
    // Keeps the socket open after serve_raw() returns, which is what makes kSilent silent, and
    // lets the destructor close it.
    impl->held.push_back(held);
    asio::co_spawn(impl->strand, serve_raw(impl, held), asio::detached);
  }
  impl->done.set_value();
}

}  // namespace

// Binding to port 0 lets the kernel choose a port, which is then read back. The socket listens
// before the constructor returns, so a test may connect at once; the connection waits in the queue
// until the accept loop takes it.
RawPeer::RawPeer(TestRuntime& runtime, Mode mode, std::string answer)
    : impl_(std::make_shared<Impl>(runtime.io(), mode, std::move(answer))), accepted_(impl_->accepted) {
  tcp::endpoint endpoint(kLoopback, 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->strand, raw_accept(impl_), asio::detached);
}

// The sockets belong to the strand, so they are closed there. Closing the acceptor makes the
// pending accept fail, which ends the loop and sets `done`. The runtime must still be running, so
// declare it before the peer; if it is stuck, the wait gives up after 5 s.
RawPeer::~RawPeer() {
  auto finished = impl_->done.get_future();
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
  // The first connect takes the one place in the queue and the second presses against it. Both are
  // non-blocking, since a blocking connect could hang here, and both stay open for the life of the
  // object.
  for (int i = 0; i < 2; ++i) {
    int fd = loopback_socket();
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    sockaddr_in to = loopback_sockaddr(port_);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    fillers_.push_back(fd);
  }
  // The queue is full once the first handshake has finished.
  pollfd connected{fillers_.front(), POLLOUT, 0};
  // Without this wait a test's own connect could arrive before the first filler and get the free
  // place.
  if (::poll(&connected, 1, 10'000) != 1) throw std::runtime_error("blackhole: the queue did not fill");
}

Blackhole::~Blackhole() {
  for (int fd : fillers_) ::close(fd);
  ::close(listener_);
}

// Asks the kernel for a free port and gives it back at once. Nothing reserves it afterwards, so
// use it soon.
std::uint16_t closed_port() {
  int fd = loopback_socket();
  sockaddr_in a = loopback_sockaddr(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  std::uint16_t port = bound_port(fd);
  ::close(fd);  // nothing listens there now
  return port;
}

// ---------------------------------------------------------------------------

std::optional<std::size_t> unread_bytes_at_port(std::uint16_t port) {
  std::size_t unread = 0;
  bool found = false;
  // Both tables are read because a socket opened for IPv6 is listed only in the second, even when
  // it serves IPv4 clients.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      auto colon = local.rfind(':');
      auto split = queues.find(':');
      if (colon == std::string::npos || split == std::string::npos) continue;
      // The port is in hex after the last colon: "0100007F:1F90" is port 8080.
      if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      found = true;
      // The queues read "sent:received", also in hex, so "00000000:00000012" adds 18. For a
      // listening socket the second number counts connections waiting to be accepted, not bytes.
      unread += std::stoul(queues.substr(split + 1), nullptr, 16);
    }
  }
  // Tells "no socket on this port" apart from "all read", which is 0.
  if (!found) return std::nullopt;
  return unread;
}

}  // namespace qf::test

namespace qf::proto {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Frame.
void PrintTo(const Frame& frame, std::ostream* out) {
  std::string json;
  if (!msg::serialize_message(frame.message, json)) json = "<unserializable message>";
  *out << json << " + " << frame.payload.size() << " payload bytes";
}
}  // namespace qf::proto
