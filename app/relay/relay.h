// The relay client: one TLS connection to the relay server, trusted by its
// pinned certificate fingerprint, logged in with this device's relay
// secret, kept alive with acks and re-made with back-off when it ends.
//
// relay_supervisor is the one long-lived task (started by setup). Each
// cycle it reads the relay settings; when the relay is on it runs one
// relay_session to its end, then takes the outbound sender out of
// AppState.relay.relay_tx, fails every waiting reply slot with "связь с
// сервером прервалась", shows the end reason as the status error (only
// while the relay stays on) and waits 2, 4, 8 … 60 s, or until
// relay_notify is signalled. While the relay is off it looks again every
// 30 s or when signalled.
//
// A session connects, secures the stream (pinned.h), logs in, installs a
// fresh outbound queue in relay_tx (queue.h), re-opens the pairing rooms
// the device keeps open, starts the writer (the only writer of the stream:
// frames in queue order, a keep-alive ack after 20 s without one), and then
// reads and dispatches the relay's frames until the link fails, the relay
// falls silent, the writer dies or the relay is switched off. Replies go
// to their slots in relay_pending; delivered messages without a reply
// reference go to the delivery hook.
//
// Three things are called "relay status" and are kept apart: the status
// record the interface shows (app::RelayStatus, written by
// set_relay_status), the relay's wire answer msg::RelayStatus (handled in
// the dispatch) and the state field relay_status that holds the record.
//
// The relay secret appears in no log line, event or status; the login frame
// is never logged. Texts that come from the relay are logged with control
// characters escaped.
//
// Thread safety: everything here may be called from any thread; each part
// of RelayLink is taken under its own lock, one at a time, never across a
// wait.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "app/commands/commands.h"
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

// What the relay client keeps per device (AppState::module_data).
struct RelayData {
  // An ack has ever arrived from the relay: from then on a connection may
  // stay silent for the shorter time. Never set back.
  std::atomic<bool> ack_seen{false};
  Guarded<RelaySeams> seams;
};

// A message another device sent through the relay, not an answer to one of
// ours: `sender` is a handle of the connection's queue for the answer.
using DeliveryHook = std::function<void(AppHandle app, RelaySender sender, msg::RelayDeliver message,
                                        crypto::Bytes payload)>;

// What the relay client needs from the modules above it.
struct SessionHooks {
  // The pairing rooms to open again after each login, in order (the
  // device-link room first, then the invitation room).
  std::function<std::vector<std::string>(AppHandle app)> rooms_to_reopen;
  // Empty: such deliveries are dropped.
  DeliveryHook deliver;
};

// ---- Link state ----

// True while a connection is logged in (relay_tx holds a sender).
bool relay_connected(AppState& state);

// Replaces the status; emits "state-changed" when enabled, connected or
// error changed (the address alone is not a change).
void set_relay_status(AppState& state, Shell& shell, bool enabled, bool connected, std::string addr,
                      std::optional<std::string> error);

// The command set_relay_enabled {"enabled": bool}: saves the switch, shows
// it (clearing the error when switched off), wakes the relay task, emits
// "state-changed" and answers null.
commands::CommandOutcome set_relay_enabled_command(commands::CommandEnv& env, const commands::Args& args);

// ---- Tasks ----

// The supervisor; never returns (ends only by the runtime's cancellation).
asio::awaitable<void> relay_supervisor(AppHandle app, SessionHooks hooks);

// One connection from TCP connect to teardown; always ends with a reason.
asio::awaitable<std::string> relay_session(AppHandle app, std::string address, std::string fingerprint,
                                           std::string secret, SessionHooks hooks);

// The relay road other modules use (TransportHost::relay), kept per device.
transport::RelayRoad& relay_road(AppState& state);

// `text` with bytes below 0x20 and 0x7f written as \xNN, for log lines that
// carry a text the relay sent.
std::string escape_for_log(std::string_view text);

}  // namespace qf::app::relay
