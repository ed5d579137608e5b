/*
 * Plays a relay client for tests behind blocking calls, while one thread per device runs the
 * socket. connect() opens TCP and TLS, checks the pin and then starts a reader that moves every
 * incoming frame into an inbox under a mutex. Sends are coroutines handed to that thread and
 * waited for; next(), ask() and log_in() take their answers out of the inbox by waiting on its
 * condition variable. When the reader ends it sets a flag and a reason, which wakes all waiters.
 * Only the device's thread touches the stream once it runs, so even closing is posted there.
 */
#include "support/test_relay/virtual_device.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/async/deadline.h"
#include "core/crypto/encoding.h"
#include "core/crypto/sha256.h"
#include "core/protocol/frame_stream.h"

namespace qf::test {
namespace {

using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
// Makes asio return the error code as a value, so a refused connection becomes a Result instead of
// an exception inside the coroutine.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
// How long the destructor waits for the reader to notice the closed socket.
constexpr auto kCloseGrace = std::chrono::seconds(2);
// Frames kept untaken; older ones go first.
constexpr std::size_t kInboxFrames = 100000;

// Lowercase hex SHA-256 of the peer's leaf certificate, or empty.
std::string peer_fingerprint(SSL* ssl) {
  // This call hands over a reference, hence the X509_free below. i2d_X509 allocates the buffer
  // itself because der starts as null; if encoding fails the result stays empty, which matches no
  // configured pin.
  X509* leaf = SSL_get1_peer_certificate(ssl);
  if (leaf == nullptr) return {};
  unsigned char* der = nullptr;
  const int len = i2d_X509(leaf, &der);
  std::string out;
  if (len > 0) out = crypto::sha256_hex(crypto::ByteView(der, static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  X509_free(leaf);
  return out;
}

}  // namespace

struct VirtualDevice::State {
  explicit State(Options o) : options(std::move(o)) {}

  // Runs `op` on the device's thread and waits for it, bounded by `limit`.
  template <class T>
  Result<T> run(asio::awaitable<Result<T>> op, std::chrono::milliseconds limit) {
    // Shared by the caller and the coroutine: a caller that gives up waiting leaves the promise
    // alive for a late result. Must not be called on the device's own thread, which would then
    // block the very step it waits for.
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto done = promise->get_future();
    // The lambda captures nothing and takes everything as parameters, because these are kept in
    // the coroutine frame while captures would die with the temporary lambda. The completion
    // handler turns an exception into an error; its catch covers a promise that was already set.
    asio::co_spawn(
        io,
        [](std::shared_ptr<std::promise<Result<T>>> p, asio::awaitable<Result<T>> step,
           std::chrono::milliseconds l) -> asio::awaitable<void> {
          p->set_value(co_await async::with_deadline(std::move(step), l));
        }(promise, std::move(op), limit),
        [promise](std::exception_ptr e) {
          if (!e) return;
          try {
            promise->set_value(Error::internal("virtual device step failed"));
          } catch (const std::future_error&) {
          }
        });
    // The step's own deadline ends it; this one only guards against a
    // thread that no longer runs.
    if (done.wait_for(limit + std::chrono::seconds(5)) != std::future_status::ready) {
      return Error::timeout("virtual device step did not finish");
    }
    return done.get();
  }

  asio::awaitable<Result<void>> open();
  asio::awaitable<void> read_loop();
  asio::awaitable<Result<void>> write(crypto::Bytes bytes);

  Options options;
  asio::io_context io{1};
  // Keeps io.run() from returning while no operation is pending, for example between connect
  // steps.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  std::optional<TlsStream> stream;
  std::thread thread;

  // Guards the fields below; the device's thread fills them and callers read them.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<proto::Frame> inbox;
  std::map<std::string, std::size_t, std::less<>> kinds;  // frames received, per kind
  // True once the read loop is about to start. The destructor waits for `ended` only then, since
  // after a failed open nothing would set it.
  bool reading = false;
  bool ended = false;
  std::string reason;
};

asio::awaitable<Result<void>> VirtualDevice::State::open() {
  std::error_code ec;
  // Accepts a literal IP address only; no name is resolved.
  const auto address = asio::ip::make_address(options.host, ec);
  if (ec) co_return Error::invalid_argument("virtual device address: " + options.host);
  auto [connect_ec] = co_await stream->lowest_layer().async_connect(tcp::endpoint(address, options.port), kAsTuple);
  if (connect_ec) co_return Error::io("connect: " + connect_ec.message());
  std::error_code ignored;
  stream->lowest_layer().set_option(tcp::no_delay(true), ignored);
  auto [shake_ec] = co_await stream->async_handshake(asio::ssl::stream_base::client, kAsTuple);
  if (shake_ec) co_return Error::io("TLS: " + shake_ec.message());
  // An empty pin skips the check. On a mismatch no frame has been sent yet.
  if (!options.pin.empty() && peer_fingerprint(stream->native_handle()) != options.pin) {
    co_return Error::crypto("TLS: the relay's certificate does not match the pin");
  }
  co_return Result<void>();
}

asio::awaitable<void> VirtualDevice::State::read_loop() {
  proto::AsioByteStream<TlsStream> raw(*stream);
  proto::BufferedReader in(raw);
  for (;;) {
    auto frame = co_await proto::read_frame(in);
    // Taken after the read completes and released at the end of each pass, so the lock is never
    // held across a suspension.
    std::lock_guard lock(mu);
    if (!frame) {
      const auto& e = frame.error();
      ended = true;
      // An end of stream gives the plain reason "closed"; any other failure keeps its own text.
      reason = e.kind() == proto::FrameError::Kind::kIo && e.io_error().kind == proto::IoError::Kind::kUnexpectedEof
                   ? "closed"
                   : e.display();
      cv.notify_all();
      co_return;
    }
    ++kinds[std::string(msg::message_tag(frame->message))];
    inbox.push_back(std::move(*frame));
    // Frame 100001 pushes out the oldest untaken one; the per-kind counts still include it.
    if (inbox.size() > kInboxFrames) inbox.pop_front();
    cv.notify_all();
  }
}

// Takes the bytes by value so that they live in the coroutine frame until the write ends, whatever
// the caller does with its buffer.
asio::awaitable<Result<void>> VirtualDevice::State::write(crypto::Bytes bytes) {
  proto::AsioByteStream<TlsStream> out(*stream);
  auto wrote = co_await proto::write_all(out, bytes);
  if (!wrote) co_return Error::io("write: " + wrote.error().text);
  co_return Result<void>();
}

VirtualDevice::VirtualDevice(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<VirtualDevice>> VirtualDevice::connect(Options options) {
  auto state = std::make_unique<State>(std::move(options));
  State& s = *state;
  // The pin is checked after the handshake; the chain itself means nothing here.
  s.ctx.set_verify_mode(asio::ssl::verify_none);
  SSL_CTX* native = s.ctx.native_handle();
  // Set before the stream is created, because a TLS session copies these limits from its context.
  // k13Only gives 1.3 to 1.3, k12Only 1.2 to 1.2 and kBoth 1.2 to 1.3.
  SSL_CTX_set_min_proto_version(native, s.options.tls == RelayTls::k13Only ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, s.options.tls == RelayTls::k12Only ? TLS1_2_VERSION : TLS1_3_VERSION);
  s.stream.emplace(s.io, s.ctx);
  s.guard.emplace(s.io.get_executor());
  s.thread = std::thread([&s] { s.io.run(); });
  // Owned by the device before the first step, so that an early return runs the destructor, which
  // joins the thread; destroying a joinable std::thread would end the process.
  std::unique_ptr<VirtualDevice> device(new VirtualDevice(std::move(state)));

  auto opened = s.run(s.open(), s.options.limit);
  if (!opened) return opened.error();
  {
    std::lock_guard lock(s.mu);
    s.reading = true;
  }
  // The handler also runs after a normal end, so it keeps a reason the loop has set. It matters
  // when the loop leaves by an exception: waiters would otherwise sleep until their limits.
  asio::co_spawn(s.io, s.read_loop(), [&s](std::exception_ptr) {
    std::lock_guard lock(s.mu);
    s.ended = true;
    if (s.reason.empty()) s.reason = "closed";
    s.cv.notify_all();
  });
  return device;
}

Result<std::unique_ptr<VirtualDevice>> VirtualDevice::connect_as(const TestRelay& relay, const std::string& device_id,
                                                             const std::string& secret) {
  Options options;
  options.port = relay.port();
  options.pin = relay.fingerprint();
  auto device = connect(std::move(options));
  if (!device) return device.error();
  // The default secret depends only on the id, so a second login as the same device repeats the
  // secret the relay fixed at the first one.
  auto answer = (*device)->log_in(device_id, secret.empty() ? "secret-of-" + device_id : secret);
  if (!answer) return answer.error();
  if (!std::holds_alternative<msg::RelayWelcome>(answer->message)) {
    return Error::conflict("login answered with " + std::string(msg::message_tag(answer->message)));
  }
  return device;
}

VirtualDevice::~VirtualDevice() {
  close();
  State& s = *state_;
  {
    std::unique_lock lock(s.mu);
    // Lets the reader see the closed socket and finish before io.stop() abandons pending work;
    // after the grace period the teardown goes on regardless.
    if (s.reading) s.cv.wait_for(lock, kCloseGrace, [&] { return s.ended; });
  }
  s.guard.reset();
  s.io.stop();
  if (s.thread.joinable()) s.thread.join();
  s.stream.reset();
}

// Returns before the socket is closed; wait_closed() tells when the reader has noticed. No TLS
// closing message is sent, and a repeated call does nothing since errors are ignored.
void VirtualDevice::close() {
  State& s = *state_;
  asio::post(s.io, [&s] {
    std::error_code ec;
    s.stream->lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
    s.stream->lowest_layer().close(ec);
  });
}

Result<proto::Frame> VirtualDevice::log_in(const std::string& device_id, const std::string& secret,
                                           std::uint32_t version) {
  auto sent = send(proto::Frame{msg::RelayLogin{device_id, secret, version}, {}});
  if (!sent) return sent.error();
  // Takes the oldest frame of any kind, so a refusal is returned as an answer too. Frames held for
  // the device that follow the welcome stay in the inbox.
  auto answer = next({}, state_->options.limit);
  if (!answer) return Error::timeout("no answer to the login");
  return std::move(*answer);
}

Result<void> VirtualDevice::send(const proto::Frame& frame) {
  auto bytes = proto::encode_frame(frame);
  if (!bytes) return Error::invalid_argument(bytes.error().display());
  return send_raw(*bytes);
}

Result<void> VirtualDevice::send_raw(crypto::ByteView bytes) {
  return state_->run(state_->write(crypto::Bytes(bytes.begin(), bytes.end())), state_->options.limit);
}

// The encoded inner frame travels as the payload of the outer one. Returns the new request id
// without waiting for a relay_status, so success means only that the bytes were written.
Result<std::string> VirtualDevice::relay_send(const std::string& to, const proto::Frame& inner, bool queue,
                                              std::optional<std::string> reply_to) {
  auto payload = proto::encode_frame(inner);
  if (!payload) return Error::invalid_argument(payload.error().display());
  std::string id = crypto::new_uuid_v4();
  auto sent = send(proto::Frame{msg::RelaySend{to, id, std::move(reply_to), queue}, std::move(*payload)});
  if (!sent) return sent.error();
  return id;
}

Result<proto::Frame> VirtualDevice::ask(msg::Message request, std::chrono::milliseconds limit) {
  const auto id = message_id(request);
  if (!id) return Error::invalid_argument("request without an id");
  const std::string_view kind = msg::message_tag(request);
  auto sent = send(proto::Frame{std::move(request), {}});
  if (!sent) return sent.error();
  // The answer must carry the request's id under another kind; other frames stay in the inbox for
  // later calls. `limit` covers this wait alone, as the send before it has the device's own limit.
  auto answer = next_matching(
      [&](const proto::Frame& f) { return msg::message_tag(f.message) != kind && message_id(f.message) == id; },
      limit);
  if (!answer) return Error::timeout("no answer to " + std::string(kind));
  return std::move(*answer);
}

std::optional<proto::Frame> VirtualDevice::next(std::string_view kind, std::chrono::milliseconds limit) {
  return next_matching([&](const proto::Frame& f) { return kind.empty() || msg::message_tag(f.message) == kind; },
                       limit);
}

// Removes and returns the oldest match, leaving the rest in order. `match` runs with the mutex
// held, so it must not call back into the device.
std::optional<proto::Frame> VirtualDevice::next_matching(const std::function<bool(const proto::Frame&)>& match,
                                                         std::chrono::milliseconds limit) {
  State& s = *state_;
  std::optional<proto::Frame> found;
  std::unique_lock lock(s.mu);
  s.cv.wait_for(lock, limit, [&] {
    // The inbox is searched before `ended` is looked at, so frames that arrived before the
    // connection closed can still be taken afterwards.
    for (auto it = s.inbox.begin(); it != s.inbox.end(); ++it) {
      if (match(*it)) {
        found = std::move(*it);
        s.inbox.erase(it);
        return true;
      }
    }
    return s.ended;  // nothing more will come
  });
  return found;
}

// Counts every frame that ever arrived, including those already taken, so it does not tell what is
// left in the inbox.
std::size_t VirtualDevice::received(std::string_view kind) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->kinds.find(kind);
  return it == state_->kinds.end() ? 0 : it->second;
}

bool VirtualDevice::wait_closed(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->ended; });
}

// Empty while the reader is still running.
std::string VirtualDevice::end_reason() const {
  std::lock_guard lock(state_->mu);
  return state_->reason;
}

}  // namespace qf::test
