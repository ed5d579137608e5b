// One relay connection: connect, secure, log in, go live, read and
// dispatch; and its writer.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include "app/relay/frame_pace.h"
#include "app/relay/in_flight.h"
#include "app/relay/keepalive.h"
#include "app/relay/pinned.h"
#include "app/relay/queue.h"
#include "app/relay/relay.h"
#include "app/transport/sockets.h"
#include "core/async/await_on.h"
#include "core/async/deadline.h"
#include "core/log/log.h"
#include "core/protocol/frame_stream.h"

namespace qf::app::relay {
namespace {

using asio::experimental::as_tuple;
using SslStream = asio::ssl::stream<asio::ip::tcp::socket>;

// The secured stream and what it is read and written through. The writer
// shares it, so it lives until both the connection and the writer are done.
// The context and its verifier must outlive the stream.
struct Link {
  Link(std::shared_ptr<Pinned> pin, std::unique_ptr<asio::ssl::context> context, asio::ip::tcp::socket socket)
      : pinned(std::move(pin)), ctx(std::move(context)), stream(std::move(socket), *ctx), io(stream), reader(io) {}
  std::shared_ptr<Pinned> pinned;
  std::unique_ptr<asio::ssl::context> ctx;
  SslStream stream;
  proto::AsioByteStream<SslStream> io;  // the writing half
  proto::BufferedReader reader;         // the reading half, 8 KiB buffered
};

// What the writer and the read loop share. Both run on the connection's
// strand, so the fields need no lock.
struct WriterEnd {
  WriterEnd(asio::any_io_executor ex, std::chrono::milliseconds keepalive)
      : wake(ex, asio::steady_timer::time_point::max()), keepalive(keepalive) {}
  // Set when the writer died, with the wake that tells the read loop.
  std::optional<std::string> reason;
  asio::steady_timer wake;
  // Fed by the read loop with every frame received.
  KeepAliveRule keepalive;
};

// The only writer of the stream: frames in queue order, a keep-alive ack
// when one is due (keepalive.h), each write bounded. On a write failure it
// records the reason and wakes the read loop; however it ends, it closes the
// queue so that later sends fail at once.
asio::awaitable<void> relay_writer_task(std::shared_ptr<OutboundQueue> queue, std::shared_ptr<Link> link,
                                        std::shared_ptr<WriterEnd> end, Timings timings) {
  struct CloseQueue {
    std::shared_ptr<OutboundQueue> queue;
    ~CloseQueue() { queue->close(); }
  } close_queue{queue};
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Let go once the frame is written and gone (declared first, so it
    // ends after the frame at the end of this turn of the loop).
    std::shared_ptr<void> hold;
    WrittenHook tell_written;
    proto::Frame frame;
    if (end->keepalive.due_at(now)) {
      frame = proto::Frame{msg::Ack{true, std::nullopt}, {}};
      end->keepalive.sent(now);
    } else {
      const auto idle = std::chrono::ceil<std::chrono::milliseconds>(end->keepalive.due() - now);
      auto next = co_await queue->next(idle);
      if (next.kind == OutboundQueue::Next::Kind::kEnded) co_return;
      // Idle: the due time is looked at again, as a frame may have come in.
      if (next.kind == OutboundQueue::Next::Kind::kIdle) continue;
      frame = std::move(next.frame);
      hold = std::move(next.hold);
      tell_written = std::move(next.written);
    }
    auto written = co_await async::with_deadline(proto::write_frame(link->io, frame), timings.relay_write_limit);
    std::optional<std::string> failed;
    if (!written) {
      failed = std::string(kRelaySilent);
    } else if (!*written) {
      failed = written->error().display();
    }
    if (failed) {
      end->reason = std::move(failed);
      end->wake.cancel();
      co_return;
    }
    if (tell_written) tell_written();
  }
}

RelaySender copy_sender(const RelaySender& sender) { return sender; }

// Takes the slot waiting under `id`, if any.
RelayReplySlot take_slot(AppState& state, const std::string& id) {
  auto pending = relay_state(state).relay_pending.lock();
  auto it = pending->find(id);
  if (it == pending->end()) return nullptr;
  RelayReplySlot slot = std::move(it->second);
  pending->erase(it);
  return slot;
}

// Takes the slot waiting under `id` when a relayed answer from `from` may
// fill it. Request ids are random but not secret, so an answer from another
// device is dropped like one to an unknown id, and the slot keeps waiting
// for its own.
RelayReplySlot take_slot_answered_by(AppState& state, const std::string& id, const std::string& from) {
  auto pending = relay_state(state).relay_pending.lock();
  auto it = pending->find(id);
  if (it == pending->end() || !it->second || !it->second->answered_by(from)) return nullptr;
  RelayReplySlot slot = std::move(it->second);
  pending->erase(it);
  return slot;
}

// The rooms the registered owners keep open now, in registration order.
std::vector<std::string> rooms_to_reopen(AppState& state) {
  const auto owners = relay_state(state).reopened_rooms.snapshot();
  std::vector<std::string> rooms;
  for (const auto& [owner, room] : owners) {
    if (auto open = room ? room(state) : std::nullopt) rooms.push_back(std::move(*open));
  }
  return rooms;
}

// How the connection tells its room task to end.
struct RoomTaskEnd {
  std::atomic<bool> ended{false};
};

// Writes the room frames that found the queue full, in order, waiting for
// room; ends with the connection (its end flag and a wake, or the queue's
// close while it waits for room). A frame leaves the backlog only once it is
// queued, so that a room message posted meanwhile queues behind it.
asio::awaitable<void> relay_room_task(AppState& state, RelaySender own, std::shared_ptr<RoomTaskEnd> end,
                                      std::chrono::milliseconds recheck) {
  auto& data = relay_state(state);
  while (!end->ended.load()) {
    std::optional<proto::Frame> next;
    {
      auto backlog = data.room_backlog.lock();
      if (!backlog->empty()) next = backlog->front();
    }
    if (!next) {
      co_await data.room_wake.async_wait(recheck);
      // A shutdown's cancellation ends the task here, quietly.
      auto cancel = co_await asio::this_coro::cancellation_state;
      if (cancel.cancelled() != asio::cancellation_type::none) co_return;
      continue;
    }
    const bool sent = co_await own->send(std::move(*next));
    if (!sent) co_return;
    auto backlog = data.room_backlog.lock();
    if (!backlog->empty()) backlog->pop_front();
  }
}

template <class M>
const std::string* reply_id(const msg::Message& m) {
  const auto* message = std::get_if<M>(&m);
  return message ? &message->id : nullptr;
}

// The id under which a frame of the relay's own reply kinds answers.
const std::string* own_reply_id(const msg::Message& m) {
  if (const auto* id = reply_id<msg::RelayPairPeer>(m)) return id;
  if (const auto* id = reply_id<msg::RelayTurnCreds>(m)) return id;
  if (const auto* id = reply_id<msg::RelayUpdateInfo>(m)) return id;
  if (const auto* id = reply_id<msg::RelayUpdateData>(m)) return id;
  if (const auto* id = reply_id<msg::RelayNickInfo>(m)) return id;
  return nullptr;
}

// One delivered message being handled, from its arrival to the end of its
// task; the last one to end wakes whoever waits for the deliveries to settle.
class DeliveryCount {
 public:
  explicit DeliveryCount(RelayState& data) : data_(&data) { data_->deliveries.fetch_add(1); }
  DeliveryCount(DeliveryCount&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
  DeliveryCount(const DeliveryCount&) = delete;
  DeliveryCount& operator=(const DeliveryCount&) = delete;
  DeliveryCount& operator=(DeliveryCount&&) = delete;
  ~DeliveryCount() {
    if (data_ != nullptr && data_->deliveries.fetch_sub(1) == 1) data_->deliveries_done.wake_all();
  }

 private:
  RelayState* data_;
};

// Runs `task`, keeping what it throws in `thrown` instead: the race below
// would otherwise wait on for the connection's end, as a failed branch
// loses it.
asio::awaitable<void> keep_thrown(asio::awaitable<void> task, std::exception_ptr& thrown) {
  try {
    co_await std::move(task);
  } catch (...) {
    thrown = std::current_exception();
  }
}

// The count and the place live in the coroutine's frame: they end when the
// delivery does, and the delivery ends with its connection (its answer
// could leave on that connection only). A delivery cut short so ends
// quietly; one that failed on its own fails its task as it would alone.
asio::awaitable<void> counted_delivery([[maybe_unused]] DeliveryCount count,
                                       [[maybe_unused]] DeliveriesInFlight::Place place,
                                       std::shared_ptr<DeliveriesInFlight> in_flight, asio::awaitable<void> task) {
  using namespace asio::experimental::awaitable_operators;
  std::exception_ptr thrown;
  const auto first = co_await (keep_thrown(std::move(task), thrown) || in_flight->ended());
  if (first.index() == 0 && thrown) std::rethrow_exception(thrown);
}

// A message another device sent, without a reply reference: what its
// delivery holds while it is handled.
bool is_new_delivery(const proto::Frame& frame) {
  const auto* deliver = std::get_if<msg::RelayDeliver>(&frame.message);
  return deliver != nullptr && !deliver->reply_to;
}

std::uint64_t delivery_bytes(const proto::Frame& frame) {
  const auto& deliver = std::get<msg::RelayDeliver>(frame.message);
  return frame.payload.size() + deliver.from.size() + deliver.id.size();
}

// Starts the delivery's task in its place: a task of its own, so that a
// slow handler never holds up the reading. It counts as being handled
// until its task ends, or is dropped unrun.
void start_delivery(AppHandle app, const RelaySender& own, std::shared_ptr<DeliveriesInFlight> in_flight,
                    DeliveriesInFlight::Place place, proto::Frame frame) {
  auto& deliver = std::get<msg::RelayDeliver>(frame.message);
  app.runtime.spawn("relay delivery",
                    counted_delivery(DeliveryCount(relay_state(app.state)), std::move(place), std::move(in_flight),
                                     relay_deliver_task(app, copy_sender(own), std::move(deliver.from),
                                                        std::move(deliver.id), std::move(frame.payload))));
}

// Every frame but a new delivery (is_new_delivery), which the read loop
// starts in a place of its own.
void dispatch(AppHandle app, proto::Frame frame) {
  auto& data = relay_state(app.state);
  if (std::holds_alternative<msg::Ack>(frame.message)) {
    data.ack_seen.store(true, std::memory_order_relaxed);
    return;
  }
  if (auto* deliver = std::get_if<msg::RelayDeliver>(&frame.message)) {
    if (!deliver->reply_to) return;
    // An answer nobody waits for (late, unknown, from the wrong device) is
    // dropped, never handled as a new message.
    auto slot = take_slot_answered_by(app.state, *deliver->reply_to, deliver->from);
    if (!slot) return;
    auto inner = proto::decode_frame_in_place(frame.payload);
    if (inner) {
      slot->complete(std::move(*inner));
    } else {
      slot->complete(inner.error().display());
    }
    return;
  }
  if (auto* status = std::get_if<msg::RelayStatus>(&frame.message)) {
    auto slot = take_slot(app.state, status->id);
    if (!slot) return;
    if (status->queued) {
      slot->complete(transport::RelayQueued{});
    } else {
      slot->complete(status->error.value_or(std::string(transport::kRelayNotDelivered)));
    }
    return;
  }
  if (const auto* id = own_reply_id(frame.message)) {
    auto slot = take_slot(app.state, *id);
    if (slot) slot->complete(std::move(frame));
  }
}

}  // namespace

asio::awaitable<void> deliveries_settled(AppState& state, std::chrono::milliseconds limit) {
  auto& data = relay_state(state);
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Registered before the look, so that the last delivery ending in
    // between still wakes this wait.
    auto waiter = data.deliveries_done.register_waiter();
    if (data.deliveries.load() == 0) co_return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) co_return;
    const bool woken = co_await waiter.async_wait(left);
    if (!woken) co_return;
  }
}

void reopen_after_login(AppState& state, std::string owner, OpenRoom room) {
  auto owners = relay_state(state).reopened_rooms.lock();
  for (auto& [name, reader] : *owners) {
    if (name == owner) {
      reader = std::move(room);
      return;
    }
  }
  owners->emplace_back(std::move(owner), std::move(room));
}

asio::awaitable<Result<asio::ip::tcp::socket, std::string>> tcp_connect(asio::any_io_executor executor,
                                                                        std::string address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return Unexpected{std::string("invalid socket address")};
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  std::vector<asio::ip::tcp::endpoint> endpoints;
  std::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    unsigned long number = 0;
    try {
      number = std::stoul(port);
    } catch (...) {
      number = 65536;
    }
    if (number > 65535) co_return Unexpected{std::string("invalid port")};
    endpoints.emplace_back(literal, static_cast<unsigned short>(number));
  } else {
    asio::ip::tcp::resolver resolver(executor);
    auto [rec, results] = co_await resolver.async_resolve(host, port, as_tuple(asio::use_awaitable));
    if (rec) co_return Unexpected{transport::socket_error_text(rec)};
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) co_return Unexpected{std::string(kNoAddress)};
  std::error_code last;
  for (const auto& endpoint : endpoints) {
    asio::ip::tcp::socket socket(executor);
    auto [cec] = co_await socket.async_connect(endpoint, as_tuple(asio::use_awaitable));
    if (!cec) co_return std::move(socket);
    last = cec;
  }
  co_return Unexpected{transport::socket_error_text(last)};
}

namespace {

// Connects, secures the stream with the pinned certificate and logs in: the
// link ready for the session, or the end reason.
asio::awaitable<Result<std::shared_ptr<Link>, std::string>> connect_and_log_in(AppHandle app, std::string address,
                                                                              std::string fingerprint,
                                                                              std::string secret) {
  const Timings timings = app.options.timings;
  const Connector connect = relay_state(app.state).seams.lock()->connect;
  auto& log = log::get("relay");
  // The connection's strand (see relay_session).
  auto executor = co_await asio::this_coro::executor;

  // Connect and secure.
  auto connecting = connect(executor, address);
  auto connected = co_await async::with_deadline(std::move(connecting), timings.relay_connect_limit);
  if (!connected) co_return Unexpected<std::string>{std::string(kNoConnectAnswer)};
  if (!*connected) co_return Unexpected<std::string>{std::string(kUnreachablePrefix) + connected->error()};
  asio::ip::tcp::socket socket = std::move(**connected);
  std::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);

  auto pinned = std::make_shared<Pinned>(std::move(fingerprint));
  auto context = pinned_client_context(pinned);
  if (!context) co_return Unexpected<std::string>{context.error().detail()};
  auto link = std::make_shared<Link>(pinned, std::move(*context), std::move(socket));
  SSL_set_tlsext_host_name(link->stream.native_handle(), std::string(kRelayServerName).c_str());
  auto handshake = co_await async::with_deadline(
      link->stream.async_handshake(asio::ssl::stream_base::client, as_tuple(asio::use_awaitable)),
      timings.relay_tls_limit);
  if (!handshake) co_return Unexpected<std::string>{std::string(kTlsNoAnswer)};
  if (auto [ec] = *handshake; ec) {
    if (pinned->refused.load()) co_return Unexpected<std::string>{"TLS: " + std::string(kPinMismatch)};
    co_return Unexpected<std::string>{"TLS: " + ec.message()};
  }

  // Log in. The frame carries the secret: it is written, never logged.
  // Named, not a temporary inside co_await: g++ 12 may destroy such a
  // temporary twice.
  proto::Frame login_frame{msg::RelayLogin{app.state.me.id, secret, 1}, {}};
  auto login = co_await proto::write_frame(link->io, login_frame);
  login_frame = proto::Frame{};
  secret.clear();
  if (!login) co_return Unexpected<std::string>{login.error().display()};
  auto answer = co_await async::with_deadline(proto::read_frame(link->reader), timings.relay_login_limit);
  if (!answer) co_return Unexpected<std::string>{std::string(kLoginNoAnswer)};
  if (!*answer) co_return Unexpected<std::string>{answer->error().display()};
  if (auto* welcome = std::get_if<msg::RelayWelcome>(&(*answer)->message)) {
    if (welcome->queued != 0) log.info("relay: {} messages waited for us", welcome->queued);
  } else if (auto* ack = std::get_if<msg::Ack>(&(*answer)->message)) {
    co_return Unexpected<std::string>{ack->error.value_or(std::string(kLoginRefused))};
  } else {
    co_return Unexpected<std::string>{std::string(kUnexpectedReply)};
  }

  co_return link;
}

// What a live session runs beside its read loop: the writer (and how to
// stop it) and the room task.
struct LiveTasks {
  std::shared_ptr<WriterEnd> writer_end;
  std::shared_ptr<asio::cancellation_signal> abort_writer;
  std::shared_ptr<RoomTaskEnd> room_end;
};

// Goes live on a logged-in link whose sender `own` is in relay_tx: counts
// the login, shows the status connected, opens again the rooms still open
// and starts the writer on `queue` and the room task.
asio::awaitable<LiveTasks> go_live(AppHandle app, std::string address, std::shared_ptr<Link> link,
                                   const RelaySender& own, std::shared_ptr<OutboundQueue> queue) {
  const Timings timings = app.options.timings;
  auto& data = relay_state(app.state);
  auto& log = log::get("relay");
  auto executor = co_await asio::this_coro::executor;
  const storage::Config config = app.state.config.snapshot();
  // Logged before the status shows it, so whoever sees the status connected
  // finds the line too.
  data.logins.fetch_add(1);
  log.info("relay: connected to {}", address);
  set_relay_status(app.state, app.shell, config.relay_enabled, true, config.relay_addr, std::nullopt);
  app.state.state_notify.wake_one();
  for (auto& room : rooms_to_reopen(app.state)) {
    proto::Frame open{msg::RelayPairOpen{std::move(room)}, {}};
    co_await own->send(std::move(open));
  }
  auto writer_end = std::make_shared<WriterEnd>(executor, timings.relay_keepalive);
  // The signal lives as long as the writer (its completion holds it): the
  // writer's operations still touch its slot after the connection returned.
  auto abort_writer = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(executor, relay_writer_task(queue, link, writer_end, timings),
                 asio::bind_cancellation_slot(abort_writer->slot(), [abort_writer](std::exception_ptr) {}));
  // The room task lives as long as the connection; as a task of the
  // runtime, a shutdown ends it too.
  auto room_end = std::make_shared<RoomTaskEnd>();
  app.runtime.spawn("relay rooms", relay_room_task(app.state, own, room_end, timings.relay_keepalive));

  co_return LiveTasks{writer_end, abort_writer, room_end};
}

// True once the session's task was cancelled (a quit): whatever the step
// that was cancelled reports then, the session ends with its own reason.
// The state is read in the session's own frame: a nested coroutine awaited
// after the cancellation would throw instead.
bool quitting(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// The relay's stream while one frame is read from it: every byte that
// arrives counts towards the frame's pace.
class PacedFrameStream final : public proto::ByteStream {
 public:
  PacedFrameStream(proto::ByteStream& inner, FramePace& pace) : inner_(inner), pace_(pace) {}

  asio::awaitable<Result<size_t, proto::IoError>> read_some(std::span<uint8_t> buf) override {
    auto got = co_await inner_.read_some(buf);
    if (got && *got > 0) pace_.arrived(FramePace::Clock::now(), *got);
    co_return got;
  }
  asio::awaitable<Result<size_t, proto::IoError>> write_some(std::span<const uint8_t> buf) override {
    return inner_.write_some(buf);
  }

 private:
  proto::ByteStream& inner_;
  FramePace& pace_;
};

// Returns once the frame's bytes have stalled (frame_pace.h), or when it is
// cancelled because the frame came whole first.
asio::awaitable<void> watch_frame_pace(const FramePace& pace) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto deadline = pace.deadline();
    if (FramePace::Clock::now() >= deadline) co_return;
    // Each byte that arrives moves the deadline on: the timer is set anew
    // when it ran out, to where the deadline is by then.
    timer.expires_at(deadline);
    auto [ec] = co_await timer.async_wait(as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<void> read_frame_into(proto::ByteStream& stream, std::optional<proto::FrameResult<proto::Frame>>& out) {
  out.emplace(co_await proto::read_frame(stream));
}

// One whole frame from the relay, its bytes kept moving at `pace`: none
// when they stalled.
asio::awaitable<std::optional<proto::FrameResult<proto::Frame>>> read_moving_frame(proto::ByteStream& in,
                                                                                    FramePace pace) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<proto::FrameResult<proto::Frame>> frame;
  PacedFrameStream paced(in, pace);
  const auto first = co_await (read_frame_into(paced, frame) || watch_frame_pace(pace));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(frame);
}

// What a wait for a delivery's place found: the place, none (the wait ran
// out), or a quit.
struct PlaceWait {
  std::optional<DeliveriesInFlight::Place> place;
  bool quit = false;
};

// A place for a new delivery of `bytes`: at once when there is one, else
// once a delivery being handled ends, waiting until `until` at most while
// nothing more is read.
asio::awaitable<PlaceWait> place_for(DeliveriesInFlight& in_flight, std::uint64_t bytes,
                                     std::chrono::steady_clock::time_point until) {
  PlaceWait out;
  for (;;) {
    auto place = in_flight.take(bytes);
    if (place) {
      out.place.emplace(std::move(*place));
      co_return out;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) co_return out;
    co_await in_flight.freed(left);
    // The session's own cancellation state: a nested coroutine shares it.
    const auto cancel = co_await asio::this_coro::cancellation_state;
    out.quit = quitting(cancel);
    if (out.quit) co_return out;
  }
}

// Since when the read loop has found no place for a new delivery (its
// waits for one count from there), and how many it dropped since.
struct NoPlace {
  std::optional<std::chrono::steady_clock::time_point> since;
  std::uint64_t dropped = 0;
};

// Reads and dispatches the relay's frames until an end reason arises: the
// writer's, the link's, the relay's silence (between frames or inside one),
// the switch turned off, or a quit. New deliveries start in the places of
// `in_flight`.
asio::awaitable<std::string> read_until_end(AppHandle app, std::shared_ptr<Link> link, const RelaySender& own,
                                            std::shared_ptr<WriterEnd> writer_end,
                                            std::shared_ptr<DeliveriesInFlight> in_flight) {
  using namespace asio::experimental::awaitable_operators;
  const Timings timings = app.options.timings;
  auto& data = relay_state(app.state);
  auto& log = log::get("relay");
  NoPlace no_place;
  std::string reason;
  for (;;) {
    if (writer_end->reason) {
      reason = *writer_end->reason;
      break;
    }
    const auto silence =
        data.ack_seen.load(std::memory_order_relaxed) ? timings.relay_silence : timings.relay_silence_first;
    auto woke = co_await (link->reader.wait_input() || relay_state(app.state).relay_notify.async_wait(silence) ||
                          writer_end->wake.async_wait(as_tuple(asio::use_awaitable)));
    // A quit cancels the wait, which then looks like silence: the session
    // ends with its own reason instead.
    const auto cancel = co_await asio::this_coro::cancellation_state;
    const bool quit = quitting(cancel);
    if (quit) {
      reason = kQuitting;
      break;
    }
    if (woke.index() == 2) continue;  // the writer ended: its reason is read above
    if (woke.index() == 1) {
      if (!std::get<1>(woke)) {
        reason = kRelaySilent;
        break;
      }
      if (!app.state.config.lock()->relay_enabled) {
        reason = kSwitchedOff;
        break;
      }
      continue;
    }
    auto input = std::get<0>(std::move(woke));
    if (!input) {
      reason = input.error().text;
      break;
    }
    if (!*input) {
      reason = kRelayClosed;
      break;
    }
    FramePace pace(FramePace::Clock::now(), silence, timings.relay_frame_per_mib, timings.relay_frame_limit);
    auto frame = co_await read_moving_frame(link->reader, pace);
    const auto cancel_in_frame = co_await asio::this_coro::cancellation_state;
    const bool quit_in_frame = quitting(cancel_in_frame);
    if (quit_in_frame) {
      reason = kQuitting;
      break;
    }
    if (!frame) {
      reason = kRelaySilent;
      break;
    }
    if (!*frame) {
      reason = frame->error().display();
      break;
    }
    writer_end->keepalive.received(std::chrono::steady_clock::now());
    if (!is_new_delivery(**frame)) {
      dispatch(app, std::move(**frame));
      continue;
    }
    const std::uint64_t bytes = delivery_bytes(**frame);
    if (!no_place.since) no_place.since = std::chrono::steady_clock::now();
    auto waited = co_await place_for(*in_flight, bytes, *no_place.since + timings.relay_delivery_wait);
    if (waited.quit) {
      reason = kQuitting;
      break;
    }
    auto& place = waited.place;
    if (!place) {
      if (no_place.dropped++ == 0) {
        log.warn("relay: {} deliveries are being handled; new ones are dropped unanswered until one ends",
                 in_flight->count());
      }
      continue;
    }
    if (no_place.dropped != 0) log.warn("relay: {} deliveries dropped unanswered", no_place.dropped);
    no_place = NoPlace{};
    start_delivery(app, own, in_flight, std::move(*place), std::move(**frame));
  }
  co_return reason;
}

asio::awaitable<std::string> run_session(AppHandle app, std::string address, std::string fingerprint,
                                         std::string secret) {
  auto& data = relay_state(app.state);
  auto executor = co_await asio::this_coro::executor;
  auto logged_in = co_await connect_and_log_in(app, address, std::move(fingerprint), std::move(secret));
  if (!logged_in) co_return std::move(logged_in.error());
  std::shared_ptr<Link> link = std::move(*logged_in);

  // Go live. Room frames left from an earlier connection go: the rooms
  // still open are opened again below.
  data.room_backlog.lock()->clear();
  auto [own, queue] = make_outbound_queue(executor);
  RelaySender previous;
  {
    auto tx = relay_state(app.state).relay_tx.lock();
    if (tx->has_value()) previous = std::move(**tx);
    *tx = own;
  }
  previous.reset();
  // However the connection ends (also when shutdown destroys it), its sender
  // leaves relay_tx with it: the queue belongs to the runtime, and a sender
  // left in the state would outlive it.
  struct TakeSenderBack {
    AppState& state;
    const RelaySender& own;
    ~TakeSenderBack() {
      RelaySender taken;
      {
        auto tx = relay_state(state).relay_tx.lock();
        if (tx->has_value() && **tx == own) {
          taken = std::move(**tx);
          tx->reset();
        }
      }
    }
  } take_sender_back{app.state, own};
  LiveTasks live = co_await go_live(app, address, link, own, std::move(queue));
  auto writer_end = live.writer_end;

  // Teardown, however the session ends (a shutdown cancels it in the middle
  // of an await, which throws): the writer goes first, then the link itself;
  // the sender in relay_tx goes with this frame, the waiting slots are the
  // supervisor's to fail. A writer left waiting would keep the runtime busy
  // past its shutdown grace.
  struct Teardown {
    std::shared_ptr<asio::cancellation_signal> abort_writer;
    std::shared_ptr<RoomTaskEnd> room_end;
    RelayState& data;
    std::shared_ptr<Link> link;
    std::shared_ptr<DeliveriesInFlight> in_flight;
    ~Teardown() {
      abort_writer->emit(asio::cancellation_type::all);
      room_end->ended.store(true);
      data.room_wake.wake_one();
      in_flight->end();
      std::error_code ignored;
      link->stream.lowest_layer().close(ignored);
    }
  } teardown{live.abort_writer, live.room_end, data, link,
             std::make_shared<DeliveriesInFlight>(kMaxDeliveriesInFlight, kDeliveryBytesInFlight)};

  co_return co_await read_until_end(app, link, own, writer_end, teardown.in_flight);
}

}  // namespace

asio::awaitable<std::string> relay_session(AppHandle app, std::string address, std::string fingerprint,
                                           std::string secret) {
  // The connection and its writer run on one strand of their own, as
  // OpenSSL allows no read and write on one stream from two threads at once.
  auto strand = asio::make_strand(app.runtime.executor());
  co_return co_await async::await_on(
      strand, run_session(app, std::move(address), std::move(fingerprint), std::move(secret)));
}

}  // namespace qf::app::relay
