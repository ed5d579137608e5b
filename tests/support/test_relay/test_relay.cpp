/*
 * Serves TLS connections on one background thread, passes each frame it reads to RelayCore and
 * writes the returned Outbox to the sessions it names. accept_loop() makes a RelaySession per
 * connection; its run() shakes hands, then reads, writes and keeps alive side by side until one of
 * the three ends. The public methods run on the callers' threads: they read or change state under
 * Impl::mu, and work on a socket or timer is posted to the relay's thread. Waiting calls sleep on
 * Impl::changed, which is notified about new connections, recorded frames, parked readers and
 * ended sessions. start() builds certificates and the listener before the thread runs; stop()
 * takes it all down in a fixed order.
 */
#include "support/test_relay/test_relay.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include "core/async/deadline.h"
#include "core/log/log.h"
#include "core/protocol/frame_stream.h"
#include "support/test_relay/relay_core.h"
#include "support/test_tls.h"

namespace qf::test {
namespace {

using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using relay::Outbox;
using relay::SessionId;
// Makes co_await return the error code in a tuple instead of throwing, so a cancelled timer is an
// ordinary wake-up for the loops below.
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

// Large payloads are kept shortened in the record; payload_size keeps the
// real length. The record itself keeps the newest frames only, within a
// count and a total of kept payload bytes.
constexpr std::size_t kRecordedPayloadCap = 64u << 20;
constexpr std::size_t kRecordedFrames = 100000;
constexpr std::size_t kRecordedBytes = 256u << 20;
// How long stop() lets sessions wind down before it stops the thread.
constexpr auto kStopGrace = std::chrono::milliseconds(400);
// A failing accept (out of descriptors) is retried after this pause.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

spdlog::logger& logger() { return log::get("test_relay"); }

}  // namespace

// One accepted connection. Lives on the relay's thread only.
class RelaySession : public std::enable_shared_from_this<RelaySession> {
 public:
  // stream_ is built from *ctx_, so ctx_ has to stay declared before it. The timers share the
  // stream's executor, which keeps their handlers on the relay's thread.
  RelaySession(TestRelay::Impl& relay, SessionId id, tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx,
               AcceptFault fault)
      : relay_(relay),
        id_(id),
        ctx_(std::move(ctx)),
        stream_(std::move(socket), *ctx_),
        fault_(fault),
        wake_(stream_.get_executor()),
        resume_(stream_.get_executor()),
        keep_alive_(stream_.get_executor()) {}

  SessionId id() const { return id_; }
  asio::awaitable<void> run();

  // Queues bytes (a whole frame, or anything a test injects); with `close`
  // the session closes once they are written.
  void enqueue(crypto::Bytes bytes, bool close) {
    // Late frames, such as delayed ones, may arrive after the close and are dropped here.
    if (closed_) return;
    outbox_.push_back(Item{std::move(bytes), close});
    unwritten_.store(outbox_.size());
    // Cancelling ends the writer's wait. If the writer is busy instead, this does nothing and it
    // finds the item on its next round.
    wake_.cancel();
  }

  // Frames queued and not yet taken by the writer; read from any thread.
  std::size_t unwritten() const { return unwritten_.load(); }

  // Idempotent. Closing the socket aborts pending reads and writes, and cancelling the timers
  // wakes the waiting loops so they see closed_. No TLS shutdown is sent and whatever is still in
  // outbox_ is lost.
  void close() {
    if (closed_) return;
    closed_ = true;
    std::error_code ec;
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
    stream_.lowest_layer().close(ec);
    wake_.cancel();
    resume_.cancel();
    keep_alive_.cancel();
  }

  // Ends a wait so the session re-reads a switch.
  void poke() {
    resume_.cancel();
    keep_alive_.cancel();
  }

 private:
  struct Item {
    crypto::Bytes bytes;
    bool close = false;
  };

  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  asio::awaitable<void> keep_alive_loop();

  TestRelay::Impl& relay_;
  SessionId id_;
  std::shared_ptr<asio::ssl::context> ctx_;
  TlsStream stream_;
  AcceptFault fault_;
  asio::steady_timer wake_;        // wakes the writer
  asio::steady_timer resume_;      // wakes a reader that was told to stop reading
  asio::steady_timer keep_alive_;  // the relay's keep-alive period
  // Touched on the relay's thread only, so it needs no lock; unwritten_ mirrors its size for other
  // threads.
  std::deque<Item> outbox_;
  std::atomic<std::size_t> unwritten_{0};
  bool closed_ = false;
};

// Sessions, coroutines and posted handlers keep plain pointers or references to this object, so it
// must stay at one address until stop() has joined the thread.
struct TestRelay::Impl {
  explicit Impl(TestRelayOptions options) : core(std::move(options)) {}

  // Runs an outbox: writes now or after its delay, closes sessions.
  void apply(Outbox out);
  // The caller holds mu, as it must for live_session() and, once the thread runs, context_for().
  // reading(), set_parked(), ack_interval() and apply() lock mu themselves and must be called
  // without it.
  void record(SessionId session, const std::string& device, const proto::Frame& frame);
  std::shared_ptr<RelaySession> live_session(const std::string& device) const;
  bool reading(SessionId session) const;
  // Whether the session's reader waits at the stop set_reading() gives.
  void set_parked(SessionId session, bool parked);
  std::chrono::milliseconds ack_interval() const;
  asio::awaitable<void> accept_loop();
  void session_ended(SessionId id, std::exception_ptr e);
  std::shared_ptr<asio::ssl::context> context_for(RelayCert cert, RelayTls tls);
  // Runs `f` on the relay's thread with every live session; false once stopped.
  bool on_sessions(std::function<void(RelaySession&)> f);
  bool post_to(const std::string& device, crypto::Bytes bytes, bool close);

  // Not recursive. Guards the core and the switches, maps and counters below it.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  relay::RelayCore core;
  std::map<RelayCert, TlsIdentity> certs;
  std::map<std::pair<RelayCert, RelayTls>, std::shared_ptr<asio::ssl::context>> contexts;
  RelayCert cert = RelayCert::kGood;
  RelayTls tls = RelayTls::kBoth;
  AcceptFault accept_fault = AcceptFault::kNone;
  // Keyed by device rather than session, so the switch survives a reconnect and can be set before
  // the device logs in.
  std::set<std::string> not_reading;
  std::set<std::string> parked;  // devices whose reader waits at that stop
  std::map<SessionId, std::shared_ptr<RelaySession>> sessions;
  SessionId next_session = 0;
  std::size_t accepted = 0;
  std::size_t running = 0;  // session coroutines not yet finished
  std::deque<RecordedFrame> recorded;
  std::size_t recorded_bytes = 0;  // payload bytes kept in `recorded`
  std::uint64_t next_seq = 0;
  bool stopped = false;

  // Optional so that stop() can destroy the context while this object lives on to answer calls
  // such as port() and frames().
  std::optional<asio::io_context> io{std::in_place, 1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::optional<tcp::acceptor> acceptor;
  // Written once in start() before the thread exists, hence read without the lock, also after
  // stop().
  tcp::endpoint endpoint;
  std::thread thread;
};

// ---- Session ----

asio::awaitable<void> RelaySession::run() {
  using namespace asio::experimental::awaitable_operators;
  // Kept in the coroutine frame so `this` stays valid as long as the frame exists. Until the
  // coroutine first runs, the entry in the sessions map holds the session.
  auto self = shared_from_this();
  if (fault_ == AcceptFault::kCloseAtOnce) {
    close();
    co_return;
  }
  if (fault_ == AcceptFault::kNoTls) {
    // Holds the connection without a byte of TLS until stop() or the hold ends.
    wake_.expires_after(relay_.core.options.no_tls_hold);
    // Ends when the hold runs out or when close() cancels wake_, so stop() need not wait for a
    // long hold.
    co_await wake_.async_wait(kAwait);
    close();
    co_return;
  }
  auto shaken = co_await async::with_deadline(
      [this]() -> asio::awaitable<std::error_code> {
        auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kAwait);
        co_return ec;
      }(),
      relay_.core.options.handshake_limit);
  // Two layers: `shaken` is empty when the deadline passed, and otherwise holds the handshake's
  // own error code, which tests true on failure.
  if (!shaken || *shaken) {
    logger().debug("test relay: session {} handshake failed: {}", id_,
                   shaken ? shaken->message() : shaken.error().detail());
    close();
    co_return;
  }
  // The first loop to finish cancels the other two. A peer that hangs up thus ends the writer as
  // well, and frames still queued are not written.
  co_await (read_loop() || write_loop() || keep_alive_loop());
  close();
}

asio::awaitable<void> RelaySession::read_loop() {
  // Only the time limits are read through this reference, and no setter below changes them.
  // ack_interval does change while running and is therefore read under the lock.
  const TestRelayOptions& opts = relay_.core.options;
  proto::AsioByteStream<TlsStream> raw(stream_);
  proto::BufferedReader in(raw);

  // The first frame has a limit of its own, covering the whole read, so a client that shakes hands
  // but never logs in is let go.
  auto first = co_await async::with_deadline(proto::read_frame(in), opts.login_limit);
  if (!first || !*first) co_return;
  {
    Outbox out;
    std::string device;
    {
      // Login and record share one critical section: a waiter woken by record() already sees the
      // login's effect in the core. The device is looked up after login(), which is what can give
      // the session one.
      std::lock_guard lock(relay_.mu);
      out = relay_.core.login(id_, **first);
      device = relay_.core.device_of(id_);
      relay_.record(id_, device, **first);
    }
    // Outside the locked block because apply() locks mu again for each target.
    relay_.apply(std::move(out));
  }

  while (!closed_) {
    // The switch is checked between frames only: a reader already in wait_input() takes one more
    // frame before it parks. It is a loop because poke() reaches all sessions and the timer also
    // expires hourly, so waking up does not mean that reading is allowed again.
    while (!closed_ && !relay_.reading(id_)) {
      relay_.set_parked(id_, true);
      resume_.expires_after(std::chrono::hours(1));
      co_await resume_.async_wait(kAwait);
      relay_.set_parked(id_, false);
    }
    if (closed_) break;
    // idle_limit covers the silence before a frame and frame_limit the frame itself once input is
    // there, so a quiet connection and a stalled frame can have different limits.
    auto input = co_await async::with_deadline(in.wait_input(), opts.idle_limit);
    if (!input || !*input || !**input) break;  // silent too long, read error, or closed
    auto frame = co_await async::with_deadline(proto::read_frame(in), opts.frame_limit);
    if (!frame || !*frame) {
      logger().debug("test relay: session {} ends: {}", id_,
                     frame ? frame->error().display() : frame.error().detail());
      break;
    }
    Outbox out;
    {
      std::lock_guard lock(relay_.mu);
      // After a scripted login without answer the session is read and
      // recorded, but nothing it sends is acted on.
      if (relay_.core.logged_in(id_)) out = relay_.core.handle(id_, **frame);
      relay_.record(id_, relay_.core.device_of(id_), **frame);
    }
    relay_.apply(std::move(out));
  }
}

asio::awaitable<void> RelaySession::write_loop() {
  proto::AsioByteStream<TlsStream> out(stream_);
  while (!closed_) {
    if (outbox_.empty()) {
      // Never expires by itself; only enqueue() or close() ends it by cancelling. No wake-up gets
      // lost between the empty check and the wait, since both run on the relay's thread with no
      // suspension in between.
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(kAwait);
      continue;
    }
    Item item = std::move(outbox_.front());
    outbox_.pop_front();
    // Updated before the write, so the item being written no longer counts as unwritten.
    unwritten_.store(outbox_.size());
    // Empty bytes are a bare close: nothing is written and item.close ends the loop.
    if (!item.bytes.empty()) {
      auto wrote = co_await async::with_deadline(proto::write_all(out, item.bytes), relay_.core.options.write_limit);
      if (!wrote || !*wrote) break;
    }
    if (item.close) break;
  }
  // Sets closed_ for the other loops, whether the writer stopped on a requested close, an error or
  // a write that took too long.
  close();
}

asio::awaitable<void> RelaySession::keep_alive_loop() {
  while (!closed_) {
    // Read anew each round. If the interval goes from 0 to 1000 ms, poke() cancels the 250 ms
    // wait, the error takes the `continue`, and a full 1000 ms passes before the first keep-alive.
    const auto interval = relay_.ack_interval();
    // Off: look again now and then, so switching it on takes effect.
    keep_alive_.expires_after(interval.count() > 0 ? interval : std::chrono::milliseconds(250));
    auto [ec] = co_await keep_alive_.async_wait(kAwait);
    if (closed_) break;
    if (ec || interval.count() <= 0) continue;  // poked: the interval changed
    Outbox out;
    {
      std::lock_guard lock(relay_.mu);
      out = relay_.core.keep_alive(id_);
    }
    relay_.apply(std::move(out));
  }
}

// ---- Relay ----

void TestRelay::Impl::apply(Outbox out) {
  // Must run on the relay's thread, since enqueue() touches the session's queue and timer without
  // a lock.
  for (auto& o : out) {
    std::shared_ptr<RelaySession> target;
    {
      std::lock_guard lock(mu);
      if (auto it = sessions.find(o.session); it != sessions.end()) target = it->second;
    }
    // The session may have ended since the core produced this entry; its bytes are then dropped.
    if (!target) continue;
    if (o.delay.count() <= 0) {
      target->enqueue(std::move(o.bytes), o.close);
      continue;
    }
    // Only this entry is held back, not the ones after it: with delays of 200 ms and 0 for the
    // same session, the second is queued first.
    asio::co_spawn(
        *io,
        [](std::shared_ptr<RelaySession> s, relay::Outgoing o) -> asio::awaitable<void> {
          // The session and the entry come in as parameters because those are stored in the
          // coroutine frame. Captures would die with the temporary lambda at the end of the
          // co_spawn statement, before the timer fires.
          asio::steady_timer timer(co_await asio::this_coro::executor, o.delay);
          co_await timer.async_wait(kAwait);
          s->enqueue(std::move(o.bytes), o.close);
        }(std::move(target), std::move(o)),
        [](std::exception_ptr) {});
  }
}

void TestRelay::Impl::record(SessionId session, const std::string& device, const proto::Frame& frame) {
  RecordedFrame r;
  // Numbers keep rising when old frames are dropped, so a value from mark() stays valid.
  r.seq = next_seq++;
  r.session = session;
  r.device = device;
  r.kind = std::string(msg::message_tag(frame.message));
  r.payload_size = frame.payload.size();
  r.frame.message = frame.message;
  r.frame.payload = qf::crypto::Bytes(frame.payload.begin(),
                                      frame.payload.begin() + std::min(frame.payload.size(), kRecordedPayloadCap));
  recorded_bytes += r.frame.payload.size();
  // Called with mu held: a callback that calls a locking TestRelay method would deadlock.
  if (core.options.on_record) core.options.on_record(r);
  recorded.push_back(std::move(r));
  // Drops the oldest frames first but always keeps the newest. Four payloads at the 64 MiB cap
  // make exactly 256 MiB and stay; a fifth pushes out the first.
  while (recorded.size() > 1 && (recorded.size() > kRecordedFrames || recorded_bytes > kRecordedBytes)) {
    recorded_bytes -= recorded.front().frame.payload.size();
    recorded.pop_front();
  }
  changed.notify_all();
}

std::shared_ptr<RelaySession> TestRelay::Impl::live_session(const std::string& device) const {
  auto id = core.session_of(device);
  if (!id) return nullptr;
  auto it = sessions.find(*id);
  return it == sessions.end() ? nullptr : it->second;
}

bool TestRelay::Impl::reading(SessionId session) const {
  std::lock_guard lock(mu);
  return !not_reading.contains(core.device_of(session));
}

void TestRelay::Impl::set_parked(SessionId session, bool parked) {
  {
    std::lock_guard lock(mu);
    const std::string device = core.device_of(session);
    if (parked) {
      // `this->` is needed because the parameter hides the set of the same name.
      this->parked.insert(device);
    } else {
      this->parked.erase(device);
    }
  }
  changed.notify_all();
}

std::chrono::milliseconds TestRelay::Impl::ack_interval() const {
  std::lock_guard lock(mu);
  return core.options.ack_interval;
}

std::shared_ptr<asio::ssl::context> TestRelay::Impl::context_for(RelayCert which, RelayTls versions) {
  // One context per certificate and version pair, built on first use and shared by later sessions.
  // If building throws, the slot stays null and the next call tries again.
  auto& slot = contexts[{which, versions}];
  if (slot) return slot;
  slot = std::make_shared<asio::ssl::context>(server_context(certs.at(which)));
  SSL_CTX* native = slot->native_handle();
  // k13Only gives 1.3 to 1.3, k12Only gives 1.2 to 1.2, and any other value leaves the range 1.2
  // to 1.3.
  const int low = versions == RelayTls::k13Only ? TLS1_3_VERSION : TLS1_2_VERSION;
  const int high = versions == RelayTls::k12Only ? TLS1_2_VERSION : TLS1_3_VERSION;
  SSL_CTX_set_min_proto_version(native, low);
  SSL_CTX_set_max_proto_version(native, high);
  return slot;
}

asio::awaitable<void> TestRelay::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kAwait);
    // The normal way out: stop() closes the acceptor, which aborts the pending accept.
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) {
      logger().warn("test relay: accept failed: {}", ec.message());
      asio::steady_timer pause(co_await asio::this_coro::executor, kAcceptRetry);
      co_await pause.async_wait(kAwait);
      continue;
    }
    std::error_code ignored;
    // Sends small frames at once instead of letting TCP gather them; a failure here does not
    // matter to the protocol.
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<RelaySession> session;
    {
      std::lock_guard lock(mu);
      // Checked under the lock that also registers the session. A session added before stop() sets
      // the flag is in the map by the time stop()'s posted handler closes them all.
      if (stopped) co_return;
      // Ids start at 1, so the default 0 in Outgoing names no accepted session.
      const SessionId id = ++next_session;
      ++accepted;
      changed.notify_all();
      // Certificate, TLS versions and fault are fixed here, so changing them affects later
      // connections only.
      session = std::make_shared<RelaySession>(*this, id, std::move(socket), context_for(cert, tls), accept_fault);
      sessions[id] = session;
      // Paired with the decrement in session_ended(), which co_spawn calls however run() ends;
      // stop() waits for this to reach 0.
      ++running;
    }
    asio::co_spawn(*io, session->run(),
                   [this, id = session->id()](std::exception_ptr e) { session_ended(id, e); });
  }
}

void TestRelay::Impl::session_ended(SessionId id, std::exception_ptr e) {
  if (e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      logger().error("test relay: session {} failed: {}", id, ex.what());
    }
  }
  std::lock_guard lock(mu);
  // The core forgets the session in the same critical section that removes it from the map, so a
  // waiter never sees one without the other.
  core.ended(id);
  sessions.erase(id);
  --running;
  changed.notify_all();
}

bool TestRelay::Impl::on_sessions(std::function<void(RelaySession&)> f) {
  std::lock_guard lock(mu);
  // stop() sets this flag under mu before it destroys the context, so passing the check while
  // holding mu means *io still exists.
  if (stopped) return false;
  asio::post(*io, [this, f = std::move(f)] {
    // Copied so that `f` runs without mu and the sessions stay alive meanwhile.
    std::vector<std::shared_ptr<RelaySession>> all;
    {
      std::lock_guard inner(mu);
      for (auto& [id, s] : sessions) all.push_back(s);
    }
    for (auto& s : all) f(*s);
  });
  return true;
}

// True means queued on the relay's thread, not written. Calls made one after another keep their
// order.
bool TestRelay::Impl::post_to(const std::string& device, crypto::Bytes bytes, bool close) {
  std::lock_guard lock(mu);
  if (stopped) return false;
  auto s = live_session(device);
  if (!s) return false;
  asio::post(*io, [s, bytes = std::move(bytes), close]() mutable { s->enqueue(std::move(bytes), close); });
  return true;
}

// ---- Face ----

TestRelay::TestRelay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestRelay::~TestRelay() { stop(); }

Result<std::unique_ptr<TestRelay>> TestRelay::start(TestRelayOptions options) {
  auto impl = std::make_unique<Impl>(options);
  impl->cert = options.certificate;
  impl->tls = options.tls;
  // The certificate helpers report failure by throwing; start() turns that into an Error.
  try {
    // The good key serves the good leaf, its re-issue and the chain variant.
    const std::string key = make_key_pem();
    impl->certs[RelayCert::kGood] = make_certificate(key, CertSpec{.serial = 1});
    impl->certs[RelayCert::kReissued] = make_certificate(key, CertSpec{.serial = 2});
    impl->certs[RelayCert::kUnrelated] = make_self_signed();
    // Both bounds are negative, -172800 and -86400, so the validity has ended before the relay
    // starts.
    impl->certs[RelayCert::kExpired] =
        make_certificate(make_key_pem(), CertSpec{.serial = 3, .not_before = -2 * 86400, .not_after = -86400});
    // Same leaf, key and fingerprint as kGood; only the chain sent along with it differs.
    TlsIdentity chained = impl->certs[RelayCert::kGood];
    chained.chain_pem =
        make_certificate(make_key_pem(), CertSpec{.common_name = "Unrelated Test Authority", .serial = 4, .ca = true})
            .cert_pem;
    impl->certs[RelayCert::kWithIntermediate] = chained;
    // Built up front so a bad certificate fails start() rather than a later accept. Other TLS
    // versions get their contexts on first use.
    for (RelayCert c : {RelayCert::kGood, RelayCert::kUnrelated, RelayCert::kExpired, RelayCert::kReissued,
                        RelayCert::kWithIntermediate}) {
      impl->context_for(c, impl->tls);
    }
  } catch (const std::exception& e) {
    return Error::internal(std::string("test relay certificates: ") + e.what());
  }

  std::error_code ec;
  const auto address = asio::ip::make_address(options.bind_address, ec);
  if (ec) return Error::invalid_argument("test relay address: " + options.bind_address);
  impl->acceptor.emplace(*impl->io);
  // With port 0 the system picks a free one, which local_endpoint() reads back below.
  const tcp::endpoint wanted(address, options.port);
  impl->acceptor->open(wanted.protocol(), ec);
  if (!ec) impl->acceptor->bind(wanted, ec);
  if (!ec) impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) impl->endpoint = impl->acceptor->local_endpoint(ec);
  if (ec) return Error::io("test relay: cannot listen on " + options.bind_address + ": " + ec.message());

  // Keeps run() from returning when there is momentarily nothing to do.
  impl->guard.emplace(impl->io->get_executor());
  Impl* raw = impl.get();
  // Spawned before the thread starts; the coroutine first runs once run() does.
  asio::co_spawn(*impl->io, raw->accept_loop(), [](std::exception_ptr e) {
    if (e) logger().error("test relay: accept loop failed");
  });
  impl->thread = std::thread([raw] { raw->io->run(); });
  return std::unique_ptr<TestRelay>(new TestRelay(std::move(impl)));
}

void TestRelay::stop() {
  Impl& r = *impl_;
  {
    std::lock_guard lock(r.mu);
    // A second call returns here, so the destructor may follow an explicit stop().
    if (r.stopped) return;
    r.stopped = true;
    // Sockets may only be touched on the relay's thread, so the closing is posted. The captured
    // reference stays valid because the thread is joined before stop() returns.
    asio::post(*r.io, [&r] {
      std::error_code ec;
      r.acceptor->close(ec);
      std::vector<std::shared_ptr<RelaySession>> all;
      {
        std::lock_guard inner(r.mu);
        for (auto& [id, s] : r.sessions) all.push_back(s);
      }
      for (auto& s : all) s->close();
    });
  }
  {
    std::unique_lock lock(r.mu);
    // Closing wakes the session loops, so this normally ends well before the limit; a session
    // still running afterwards is cut off by io->stop().
    r.changed.wait_for(lock, kStopGrace, [&] { return r.running == 0; });
  }
  r.guard.reset();
  r.io->stop();
  if (r.thread.joinable()) r.thread.join();
  // Coroutine frames still queued hold sessions, whose sockets belong to the
  // io_context: the frames go first (with the context), then the map's
  // references, so no socket outlives its context.
  std::map<SessionId, std::shared_ptr<RelaySession>> left;
  {
    std::lock_guard lock(r.mu);
    // From here on live_session() finds nothing, so unwritten() gives nullopt after a stop.
    left.swap(r.sessions);
  }
  left.clear();
  // The acceptor belongs to the context and has to go before it.
  r.acceptor.reset();
  r.io.reset();
}

std::uint16_t TestRelay::port() const { return impl_->endpoint.port(); }

std::string TestRelay::address() const {
  return impl_->endpoint.address().to_string() + ":" + std::to_string(impl_->endpoint.port());
}

// The good certificate's fingerprint, whatever set_certificate() has chosen to serve.
std::string TestRelay::fingerprint() const { return fingerprint(RelayCert::kGood); }

// Needs no lock: certs is filled in start() and not changed afterwards.
std::string TestRelay::fingerprint(RelayCert variant) const { return impl_->certs.at(variant).fingerprint; }

std::string TestRelay::update_key() const {
  std::lock_guard lock(impl_->mu);
  return impl_->core.update_key();
}

void TestRelay::set_certificate(RelayCert variant) {
  std::lock_guard lock(impl_->mu);
  impl_->cert = variant;
}

void TestRelay::set_tls(RelayTls tls) {
  std::lock_guard lock(impl_->mu);
  impl_->tls = tls;
}

void TestRelay::set_accept_fault(AcceptFault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->accept_fault = fault;
}

// Replaces whatever is left of the previous script.
void TestRelay::script_logins(std::deque<LoginAnswer> answers) {
  std::lock_guard lock(impl_->mu);
  impl_->core.login_script = std::move(answers);
}

void TestRelay::set_ack_interval(std::chrono::milliseconds interval) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->core.options.ack_interval = interval;
  }
  // Called after the lock is released, since on_sessions() locks mu itself. The poke starts a new
  // keep-alive period with the new interval.
  impl_->on_sessions([](RelaySession& s) { s.poke(); });
}

void TestRelay::set_silent(const std::string& device, bool silent) {
  std::lock_guard lock(impl_->mu);
  if (silent) {
    impl_->core.silent_devices.insert(device);
  } else {
    impl_->core.silent_devices.erase(device);
  }
}

void TestRelay::set_reading(const std::string& device, bool reading) {
  {
    std::lock_guard lock(impl_->mu);
    if (reading) {
      impl_->not_reading.erase(device);
    } else {
      impl_->not_reading.insert(device);
    }
  }
  // Wakes every session's reader; those whose device is still switched off park again.
  impl_->on_sessions([](RelaySession& s) { s.poke(); });
}

void TestRelay::add_send_fault(SendFault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->core.add_send_fault(std::move(fault));
}

void TestRelay::clear_send_faults() {
  std::lock_guard lock(impl_->mu);
  impl_->core.clear_send_faults();
}

void TestRelay::set_offline_error(std::optional<std::string> error) {
  std::lock_guard lock(impl_->mu);
  impl_->core.options.offline_error = std::move(error);
}

void TestRelay::set_pair_answer(PairAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->core.pair_answer = std::move(answer);
}

void TestRelay::set_turn_answer(TurnAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->core.options.turn = std::move(answer);
}

void TestRelay::set_nick_switches(NickSwitches switches) {
  std::lock_guard lock(impl_->mu);
  impl_->core.nick_switches = std::move(switches);
}

void TestRelay::set_difficulty(NickDifficulty difficulty) {
  std::lock_guard lock(impl_->mu);
  impl_->core.options.difficulty = difficulty;
}

void TestRelay::set_nick_inactive(const std::string& nick, bool inactive) {
  std::lock_guard lock(impl_->mu);
  impl_->core.set_nick_inactive(nick, inactive);
}

void TestRelay::set_update_offer(const std::string& platform, UpdateOffer offer) {
  std::lock_guard lock(impl_->mu);
  impl_->core.set_update_offer(platform, std::move(offer));
}

void TestRelay::clear_update_offer(const std::string& platform) {
  std::lock_guard lock(impl_->mu);
  impl_->core.clear_update_offer(platform);
}

void TestRelay::set_update_fault(UpdateFault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->core.update_fault = fault;
}

void TestRelay::set_update_error(std::optional<std::string> error) {
  std::lock_guard lock(impl_->mu);
  impl_->core.update_error = std::move(error);
}

bool TestRelay::register_nick(const std::string& nick, const account::Seed& seed, std::vector<std::string> devices,
                              std::string vault, std::uint64_t at) {
  std::lock_guard lock(impl_->mu);
  return impl_->core.register_nick(nick, seed, std::move(devices), std::move(vault), at);
}

bool TestRelay::drop_nick(const std::string& nick) {
  std::lock_guard lock(impl_->mu);
  return impl_->core.drop_nick(nick);
}

std::optional<NickRecord> TestRelay::nick(const std::string& nick) const {
  std::lock_guard lock(impl_->mu);
  return impl_->core.nick(nick);
}

std::size_t TestRelay::queued_for(const std::string& device) const {
  std::lock_guard lock(impl_->mu);
  return impl_->core.queued_for(device);
}

std::optional<std::string> TestRelay::room_owner(const std::string& room) const {
  std::lock_guard lock(impl_->mu);
  return impl_->core.room_owner(room);
}

std::size_t TestRelay::accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

// `n` counts all connections since start(), including those that later fail the handshake, and not
// just those made during the wait.
bool TestRelay::wait_accepted(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->accepted >= n; });
}

bool TestRelay::online(const std::string& device) const {
  std::lock_guard lock(impl_->mu);
  return impl_->core.session_of(device).has_value();
}

// Waits for either state and returns at once if it already holds. Logins wake it through record(),
// endings through session_ended().
bool TestRelay::wait_online(const std::string& device, bool online, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->core.session_of(device).has_value() == online; });
}

// False when the frame cannot be encoded, the device has no live session or the relay is stopped.
// It bypasses the core, so a silent device still gets the frame.
bool TestRelay::send_to(const std::string& device, const proto::Frame& frame) {
  auto bytes = proto::encode_frame(frame);
  return bytes && impl_->post_to(device, std::move(*bytes), false);
}

bool TestRelay::send_raw(const std::string& device, crypto::Bytes bytes) {
  return impl_->post_to(device, std::move(bytes), false);
}

// Closes after the frames already queued have been written; cut_session() closes at once and loses
// them.
bool TestRelay::close_session(const std::string& device) { return impl_->post_to(device, {}, true); }

// nullopt means no live session. 0 means an empty queue, though the last frame may still be on its
// way out.
std::optional<std::size_t> TestRelay::unwritten(const std::string& device) const {
  std::lock_guard lock(impl_->mu);
  auto s = impl_->live_session(device);
  if (!s) return std::nullopt;
  return s->unwritten();
}

bool TestRelay::cut_session(const std::string& device) {
  std::lock_guard lock(impl_->mu);
  if (impl_->stopped) return false;
  auto s = impl_->live_session(device);
  if (!s) return false;
  asio::post(*impl_->io, [s] { s->close(); });
  return true;
}

// The number the next recorded frame will get. After frames 0 to 6 this is 7, and wait_frame()
// with `from` 7 ignores those seven.
std::uint64_t TestRelay::mark() const {
  std::lock_guard lock(impl_->mu);
  return impl_->next_seq;
}

bool TestRelay::wait_stopped_reading(const std::string& device, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->parked.contains(device); });
}

std::optional<RecordedFrame> TestRelay::wait_frame(const std::string& device, std::string_view kind,
                                                   std::chrono::milliseconds limit, std::uint64_t from) const {
  std::optional<RecordedFrame> found;
  std::unique_lock lock(impl_->mu);
  // Each wake-up searches the whole record again, oldest first, so a frame recorded before the
  // call also matches unless `from` excludes it. An empty `kind` matches any.
  impl_->changed.wait_for(lock, limit, [&] {
    for (const auto& r : impl_->recorded) {
      if (r.seq >= from && r.device == device && (kind.empty() || r.kind == kind)) {
        // Copied under the lock, because record() may drop the original later.
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<RecordedFrame> TestRelay::frames(const std::string& device, std::string_view kind) const {
  std::vector<RecordedFrame> out;
  std::lock_guard lock(impl_->mu);
  for (const auto& r : impl_->recorded) {
    if (r.device == device && (kind.empty() || r.kind == kind)) out.push_back(r);
  }
  return out;
}

// Counts the frames still kept, so ones dropped by the record's limits are not included.
std::size_t TestRelay::count(const std::string& device, std::string_view kind) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& r : impl_->recorded) n += (r.device == device && (kind.empty() || r.kind == kind)) ? 1 : 0;
  return n;
}

}  // namespace qf::test
