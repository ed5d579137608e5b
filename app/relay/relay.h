// The relay client: one TLS connection to the relay server, trusted by its
// pinned certificate fingerprint, logged in with this device's relay
// secret, kept alive with acks and re-made with back-off when it ends.
//
// relay_supervisor is the one long-lived task (started by setup). Each
// cycle it reads the relay settings; when the relay is on it runs one
// relay_session to its end, then takes the outbound sender out of
// RelayState::relay_tx, fails every waiting reply slot with "связь с
// сервером прервалась", shows the end reason as the status error (only
// while the relay stays on) and waits 2, 4, 8 … 60 s, or until
// relay_notify is signalled. While the relay is off it looks again every
// 30 s or when signalled.
//
// A session connects, secures the stream (pinned.h), logs in, installs a
// fresh outbound queue in relay_tx (queue.h), re-opens the pairing rooms
// the device keeps open (reopen_after_login), starts the writer (the only
// writer of the stream: frames in queue order, a keep-alive ack right after
// the login and then after 20 s without a frame received, keepalive.h), and
// then reads and dispatches the relay's frames until the
// link fails, the relay falls silent (between frames, or inside one whose
// bytes stop moving: frame_pace.h), the writer dies or the relay is
// switched off. Replies go to their slots in relay_pending (a relayed answer
// only when it comes from the device the request went to); each delivered
// message without a reply reference gets a task of its own
// (relay_deliver_task) that hands it to the device's inbox by the relay way
// and sends its answer back on the same connection.
//
// What the relay can make the device hold, whatever it sends: one frame
// being read (within the wire's limits), and the deliveries being handled,
// at most kMaxDeliveriesInFlight at once holding at most
// kDeliveryBytesInFlight together (a larger one only alone). With no place
// for a delivery the connection stops reading for up to
// Timings::relay_delivery_wait, holding that one frame, until a delivery
// ends; past it, it reads on and drops unanswered each delivery that finds
// no place: its sender hears nothing, as from a device that is away, and
// goes on as it would then (a chat item is caught up later). The
// deliveries a connection leaves end with it: their answers could only
// leave on it.
//
// Requests: relay_request (to another device, answered by that device),
// ask_relay (to the relay itself), relay_pair_join (who opened a pairing
// room) and relay_post (no answer). Each waits for room in the outbound
// queue, then on a reply slot for its time limit, and removes the slot on
// every way out, including its own cancellation. Room open and close go
// through post_room_message: never lost to a full queue, never blocking.
//
// Three things are called "relay status" and are kept apart: the status
// record the interface shows (app::RelayStatus, written by
// set_relay_status), the relay's wire answer msg::RelayStatus (handled in
// the dispatch) and the field RelayState::relay_status that holds the record.
//
// The interface command's body (the relay switch) is declared in
// relay_commands.h.
//
// The relay secret appears in no log line, event or status; the login frame
// is never logged. Texts that come from the relay are logged with control
// characters escaped.
//
// Thread safety: everything here may be called from any thread; each part
// of RelayState is taken under its own lock, one at a time, never across a
// wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "app/relay/queue.h"
#include "app/runtime/runtime.h"
#include "app/state/app_state.h"
#include "app/transport/relay_road.h"
#include "core/protocol/frame.h"
#include "core/result.h"

namespace qf::app::relay {

// End reasons of a connection (besides the transport's own texts).
inline constexpr std::string_view kNoConnectAnswer = "сервер не отвечает";
inline constexpr std::string_view kUnreachablePrefix = "сервер недоступен: ";
inline constexpr std::string_view kTlsNoAnswer = "TLS: нет ответа";
inline constexpr std::string_view kLoginNoAnswer = "сервер не ответил на вход";
inline constexpr std::string_view kLoginRefused = "вход отклонён";
inline constexpr std::string_view kUnexpectedReply = "unexpected reply";
inline constexpr std::string_view kRelayClosed = "сервер закрыл соединение";
inline constexpr std::string_view kRelaySilent = "сервер замолчал";
inline constexpr std::string_view kSwitchedOff = "выключено в настройках";
// The program is quitting: logged, never shown (nobody sees the status then).
inline constexpr std::string_view kQuitting = "quitting";
inline constexpr std::string_view kNoAddress = "could not resolve to any address";

// Makes a TCP connection to "host:port" (a literal address is used as it
// is; a name is resolved and its addresses tried in turn). The error is the
// text shown after "сервер недоступен: ". The caller bounds it in time.
using Connector = std::function<asio::awaitable<Result<asio::ip::tcp::socket, std::string>>(
    asio::any_io_executor executor, std::string address)>;
asio::awaitable<Result<asio::ip::tcp::socket, std::string>> tcp_connect(asio::any_io_executor executor,
                                                                        std::string address);

// Test seams; the product uses the defaults. Set before the supervisor
// starts.
struct RelaySeams {
  Connector connect = tcp_connect;
  // The monotonic clock that measures a connection for the back-off.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // The supervisor's idle and back-off waits: true when relay_notify woke
  // it. The default waits on the signal with the time as its limit.
  std::function<asio::awaitable<bool>(WakeSignal&, std::chrono::milliseconds)> wait;
};

// The pairing room a module keeps open on the relay (the open invitation's,
// the open link offer's), or none.
using OpenRoom = std::function<std::optional<std::string>(AppState& state)>;

// What the interface shows of the relay connection.
struct RelayStatus {
  std::string addr;
  std::optional<std::string> error;
  bool enabled = false;
  bool connected = false;

  friend bool operator==(const RelayStatus&, const RelayStatus&) = default;
};

// What the relay client keeps per device (AppState::module_state), reached
// through relay_state. The outbound and pending parts are taken one after
// the other, never nested.
struct RelayState {
  Guarded<RelayStatus> relay_status;
  WakeSignal relay_notify;  // the relay switch changed
  Guarded<std::optional<RelaySender>> relay_tx;  // present exactly while connected
  Guarded<std::map<std::string, RelayReplySlot>> relay_pending;  // request id -> reply slot
  // An ack has ever arrived from the relay: from then on a connection may
  // stay silent for the shorter time. Never set back.
  std::atomic<bool> ack_seen{false};
  Guarded<RelaySeams> seams;
  // Room open and close frames that found the outbound queue full, in
  // order, and the signal that wakes the connection's room task for them.
  Guarded<std::deque<proto::Frame>> room_backlog;
  WakeSignal room_wake;
  // The owners of rooms to open after each login, in registration order.
  Guarded<std::vector<std::pair<std::string, OpenRoom>>> reopened_rooms;
  // Logins so far (RelayRoad::logins).
  std::atomic<std::uint64_t> logins{0};
  // Delivered messages still being handled, and the signal given each time
  // the count comes back to zero.
  std::atomic<std::size_t> deliveries{0};
  BroadcastSignal deliveries_done;
};

// This device's relay state.
RelayState& relay_state(AppState& state);

// Waits until no delivered message is being handled, or `limit` passed.
asio::awaitable<void> deliveries_settled(AppState& state, std::chrono::milliseconds limit);

// Deliveries one connection handles at once, and the bytes (payload, sender
// and id) they may hold together; a delivery larger than that is handled
// only alone. Handlers take milliseconds (a picture a few seconds), so a
// burst of honest deliveries (the ones the relay kept, handed over at a
// login) waits for places rather than finding none.
inline constexpr std::size_t kMaxDeliveriesInFlight = 16;
inline constexpr std::uint64_t kDeliveryBytesInFlight = std::uint64_t{8} << 20;

// Room frames that may wait for room in the queue; a user cannot open and
// close rooms faster than the connection writes them, so more means a stuck
// connection and the surplus is dropped.
inline constexpr std::size_t kRoomBacklogLimit = 16;

// After each login the relay opens again the room of every registered
// owner, in the order the owners were first registered; registering an
// owner again replaces its reader. Modules register at install.
void reopen_after_login(AppState& state, std::string owner, OpenRoom room);

// ---- Link state ----

// True while a connection is logged in (relay_tx holds a sender).
bool relay_connected(AppState& state);

// Replaces the status; emits "state-changed" when enabled, connected or
// error changed (the address alone is not a change).
void set_relay_status(AppState& state, Shell& shell, bool enabled, bool connected, std::string addr,
                      std::optional<std::string> error);

// ---- Tasks ----

// The supervisor; never returns (ends only by the runtime's cancellation).
asio::awaitable<void> relay_supervisor(AppHandle app);

// One connection from TCP connect to teardown; always ends with a reason.
asio::awaitable<std::string> relay_session(AppHandle app, std::string address, std::string fingerprint,
                                           std::string secret);

// Delivers one message another device sent through the relay (`from`: the
// sender as the relay names it, its logged-in id; `payload`: the whole
// encoded inner frame) and sends the answer to it through `sender`, the
// queue of the connection it came on: relay_send {to: from, id: new,
// reply_to: id, queue: false}. The inner frame goes to app.net's inbox by
// the relay way, its origin carrying that way back (transport::RelayAnswer),
// so that a handler may send its answer itself and learn whether the link
// wrote it. Silent: bytes that are no frame, a handler that answers
// nothing, an answer that cannot be encoded and a connection that ended
// send nothing, and the asking device's request runs into its own time
// limit.
asio::awaitable<void> relay_deliver_task(AppHandle app, RelaySender sender, std::string from, std::string id,
                                         proto::Payload payload);

// ---- Requests ----

// Sends `inner` to another device through the relay and waits up to `limit`
// (from the moment it was queued) for that device's answer. Outcomes: the
// answer frame; RelayQueued when the relay keeps the message for a device
// that is away (`queue`); or "нет связи с сервером" (not connected, or the
// queue closed), the encoding error's text, "связь с сервером прервалась"
// (the connection ended), "сервер не ответил" (time), the relay's error
// text or "не доставлено", the answer's decoding error text. `hold` goes
// with the frame and is let go once the connection's writer has written it
// (or it is dropped); the request keeps no copy of the frame meanwhile.
asio::awaitable<transport::RelayOutcome> relay_request(AppState& state, std::string device_id, proto::Frame inner,
                                                       bool queue, std::chrono::milliseconds limit,
                                                       std::shared_ptr<void> hold = nullptr);

// Asks the relay itself: `build` makes the request from the fresh request
// id; waits up to `limit` for the relay's answer frame (the caller checks
// its kind). "нет связи с сервером" as above; the relay's error text or "не
// доставлено"; "связь с сервером прервалась" when the connection ended; and
// "сервер не ответил" for the time limit, a queued answer or a closed slot.
using RequestBuilder = std::function<msg::Message(const std::string& request_id)>;
asio::awaitable<Result<proto::Frame, std::string>> ask_relay(AppState& state, RequestBuilder build,
                                                             std::chrono::milliseconds limit);

// Puts `message` (empty payload) on the outbound queue if there is room
// right now; otherwise, or when not connected, it is dropped. Never waits.
void relay_post(AppState& state, msg::Message message);

// For pairing-room open and close, which must not be lost: queued at once
// when the queue has room and nothing waits before it, else kept in order in
// the room backlog, which the connection's room task writes as room frees
// up. Dropped when not connected (the next login opens the rooms that are
// still open) and when the connection ends first. Never waits.
void post_room_message(AppState& state, msg::Message message);

// The device that opened pairing room `room`: sends relay_pair_join and
// waits up to `limit` for relay_pair_peer. "нет связи с сервером" when not
// connected; "приглашение не найдено" when the relay names nobody; the
// relay's error text; "сервер не ответил" for everything else (time, a
// status answer, the connection's end).
asio::awaitable<Result<std::string, std::string>> relay_pair_join(AppState& state, std::string room,
                                                                  std::chrono::milliseconds limit);

// The relay road other modules use (TransportHost::relay), kept per device
// and made on the first call, with that call's time limits for requests and
// room joins.
transport::RelayRoad& relay_road(AppState& state, const Timings& timings);

}  // namespace qf::app::relay
