// Calls: the native side of the page's voice and video calls.
//
// The media run in the page; this module only carries the page's signals
// from one device of a group to one other member device, checks and hands
// on the signals that arrive, keeps the last incoming ring for a page that
// asks late, asks the relay for ICE servers and keeps the call diagnostics
// log ("call-diag.log" in the data folder, one rotation step).
//
// Sending: call_signal seals one call message for the first member device
// of the group whose id is the signal's "to" and waits for its ack.
// Receiving: handle_call_signal, registered for call messages inside group
// envelopes by install, checks kind, call id and data (in that order), then
// updates the pending ring; a ring is written to the diagnostics log, and
// brings the main window forward and tells the pet only when it is a new
// call while no call is under way, and that member's rings did not raise
// the window in the last kRingRaiseGap; every accepted signal reaches the
// window "main" as the event "call-signal" (where a ring that raised
// nothing rings without taking the focus).
//
// The call under way: the one the page is busy with, as far as the signals
// both ways show it. A new ring that comes while no call is under way makes
// it, whether it raises the window or not; so does a ring this device sent,
// or an accept it sent for another call. Its peer's accept answers it; a
// hangup, decline or busy of it, sent or received from its peer, ends it;
// so does a time without its signals: kUnansweredCallLife until it is
// answered, then kAnsweredCallLife.
//
// The interface commands' bodies are declared in call_commands.h.
//
// Thread safety: every function may run on any thread. The pending ring has
// its own lock, held only for one update or one take; the diagnostics log
// takes no lock (each line is one append through its own handle).
//
// Errors: "bad call signal" (a signal that fails a check; nothing else
// happens), "участник не найден" (no such member to call), the group send
// path's texts, the shell's emit error. call_ice_servers and
// append_call_diag never fail towards their caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/runtime/runtime.h"
#include "app/state/app_state.h"
#include "core/protocol/frame.h"
#include "core/result.h"
#include "core/time/clock.h"

namespace qf::app::calls {

inline constexpr std::string_view kBadCallSignal = "bad call signal";
inline constexpr std::string_view kMemberNotFound = "участник не найден";
// A call id and a signal's data are the page's own texts; the limits keep a
// member from filling the page (and the pending ring) with megabytes.
inline constexpr std::size_t kMaxCallIdBytes = 64;
inline constexpr std::size_t kMaxCallDataBytes = 200'000;

// One member's rings raise the main window at most once in this long: a
// member who calls again and again cannot keep taking the focus.
inline constexpr std::chrono::milliseconds kRingRaiseGap{30'000};
// A call nobody answered stops counting as under way this long after its
// last signal: longer than a page rings (its caller gives up at 45 s, the
// one called misses it at 50 s), whose end may send nothing.
inline constexpr std::chrono::milliseconds kUnansweredCallLife{60'000};
// An answered call ends with a signal; one whose end never came (its page
// reloaded, the signal lost) stops counting this long after its last one.
inline constexpr std::chrono::milliseconds kAnsweredCallLife{4 * 3'600'000};
// Call ids that rang are remembered, so a ring repeated raises nothing; and
// members' last raises. Past these many the oldest are forgotten (anyone
// with a group's key can make up ids and members).
inline constexpr std::size_t kMaxRungCalls = 64;
inline constexpr std::size_t kMaxRaisingMembers = 64;

// The diagnostics log: its files in the data folder, the size above which
// it is rotated before the next line, and the longest text of one line.
inline constexpr std::string_view kDiagFile = "call-diag.log";
inline constexpr std::string_view kDiagOldFile = "call-diag.old.log";
inline constexpr std::uintmax_t kDiagRotateBytes = 262'144;
inline constexpr std::size_t kDiagMaxChars = 600;

// True for the kinds the page speaks, compared byte for byte.
bool is_call_kind(std::string_view kind);

// One signal as the page receives it ("call-signal", take_pending_ring).
struct CallSignalEvent {
  std::string group;
  std::string from;
  std::string from_name;
  std::string call_id;
  std::string kind;
  std::string data;
  friend bool operator==(const CallSignalEvent&, const CallSignalEvent&) = default;
};

// {"group","from","from_name","call_id","kind","data"}, in that order.
std::string serialize_call_signal_event(const CallSignalEvent& event);

// The monotonic clock the pending ring is aged by; tests set their own.
using MonoClock = std::function<std::chrono::steady_clock::time_point()>;
void set_ring_clock(AppState& state, MonoClock clock);

// Checks one incoming signal and acts on it (see the header comment).
// `sender_name` is the name the sender gave, cleaned and cut as the peer
// table keeps names; the alias the user set for it wins. The steps before
// the event are not undone when it cannot be emitted: the emit error is
// then the result.
TextResult<void> handle_call_signal(AppHandle app, std::string_view group_id, std::string_view sender_id,
                                    std::string_view sender_name, std::string_view call_id, std::string_view kind,
                                    std::string_view data);

// Registers call messages inside group envelopes in app.net's inbox: each
// goes to handle_call_signal with the envelope's group. Once, before
// services start.
void install(AppHandle app);

// Makes this device's pending-ring slot; called by install.
void make_ring_state(AppState& state);

// Empties the pending-ring slot; answers its ring when it arrived less than
// `life` ago.
std::optional<CallSignalEvent> take_pending_ring(AppState& state, std::chrono::milliseconds life);

// Sends one signal to one member device of one group and waits for its ack.
// The call under way follows it: an end at once, whether or not it gets
// through (the page's call is over either way), any other kind once it did.
asio::awaitable<TextResult<void>> call_signal(AppHandle app, std::string group, std::string to,
                                              std::string call_id, std::string kind, std::string data);

// The ICE servers for a new peer connection, as a JSON array: [] or one
// {"urls", "username"?, "credential"?} from the relay's TURN credentials,
// waited for at most Timings::call_ice_limit. Every failure is logged
// ("no TURN credentials: …", never the credential) and answers [].
asio::awaitable<std::string> call_ice_servers(AppHandle app);

// The relay's answer as the page gets it, from the reply frame or the
// request's failure text; the error is the text to log.
Result<std::string, std::string> ice_servers_from_reply(const Result<proto::Frame, std::string>& reply);

// Appends "HH:MM:SS.mmmZ <text, first 600 characters>\n" to the log (after
// rotating a log above 262,144 bytes) and writes the text to the program's
// log. Never fails towards its caller: a line that cannot be written is lost.
void append_call_diag(AppState& state, std::string_view text);

// The diagnostics line for `text` at `now`, line feed included.
std::string call_diag_line(UnixMillis now, std::string_view text);

}  // namespace qf::app::calls
