// The control channel: how AI agents on this computer reach the running
// application. A TCP listener on 127.0.0.1 takes one JSON request per line,
// {"token": text, "method": text, "params": any}, and answers each with one
// line, {"ok": true, "result": value} or {"error": text, "ok": false}, keys in
// ascending byte order, compact, followed by one LF. The token is made fresh
// at every start and published with the port in "control.json" in the data
// folder ({"port":N,"token":"…"}, mode 0600, replaced through a temporary
// sibling and removed again when the device stops), which the tool server
// and any other local client read.
//
// start_control_server binds options.control_port (else a port the system
// picks), writes "control.json", logs "agent control API on 127.0.0.1:{}"
// and runs the accept loop as a runtime task; every connection is a task of
// its own. Requests of one connection are answered strictly one after
// another, in order; connections run side by side. The listener is adopted
// by the runtime, so shutdown closes it and cancels every connection.
//
// Bounds for a client without the token (any program on this computer, and
// a page in the user's browser, whose cross-site POST needs no token):
// kMaxControlConnections connections at once. A line that starts like an
// HTTP request's head (control_line_start) ends its connection unanswered
// once its first bytes tell (at most kControlLineProbeBytes are read before
// that), so a page's request never gets past its first line (a local
// program that writes no HTTP can still fill a line). Until a connection
// has sent a request with the right token:
// - it has Timings::control_first_line_limit from its acceptance for all
//   of that, its lines, their replies and the pauses between together,
//   else it is closed: connections that stay silent, never read, or send a
//   line now and then keep their place of the cap no longer than that;
// - a line is read and checked without its parameters being built
//   (read_control_request), so it costs about its own bytes, and its reply
//   is short: a fault quotes at most kMaxFaultExcerptChars characters of a
//   text it received (control_fault_excerpt);
// - a line longer than kControlLineFreeBytes first takes its share
//   (kLongControlLineShare) of the listener's ControlLineBudget,
//   kMaxStrangerLineBytes for all such connections together, and gives it
//   back once its reply has been written; a line that finds no share left
//   waits, reading nothing, until another one gives its share back.
// Once a request has carried the right token, the connection waits as long
// as its methods do, and its lines of up to kMaxControlLineBytes take
// nothing from the budget. An agent sends the token on the first line of
// each connection: the limit covers only the sending of that line, and a
// long one may wait for a share. The closings for HTTP and for lateness
// are logged at warn at most once a minute per listener, with the count
// since. A connection's place of the cap is given back however its task
// ends, a method that throws included.
//
// Thread safety: every function may be called from any thread; the tasks run
// on the device's runtime. Nothing here holds a lock of the state; the token
// is copied into each task and never changes.
//
// Errors: start fails with Error::io when no port can be bound or read, or
// "control.json" cannot be written (then nothing listens). A bad request
// line gets "bad request: " plus the JSON reader's description (a text it
// quotes cut to its excerpt) and the connection stays open; a wrong token
// gets "bad token" before any method runs; a method's failure text is sent
// as it is. A read or write failure, a line that is not UTF-8 or a line
// longer than kMaxControlLineBytes ends the connection without a reply
// (debug log "control connection: {}"), and so do the closings above; so
// does a method that throws (a bug), whose exception the runtime logs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/runtime/runtime.h"
#include "app/state/signals.h"
#include "core/json/json.h"
#include "core/protocol/byte_stream.h"
#include "core/result.h"

namespace qf::app::control {

// The information file in the data folder.
inline constexpr std::string_view kControlInfoFile = "control.json";

// Reads go through a buffer of this size.
inline constexpr std::size_t kControlReadBuffer = 8192;

// A request line longer than this ends the connection. No request comes near
// it (the tool server's own input lines have the same bound), and it caps the
// memory one client can make a connection hold.
inline constexpr std::size_t kMaxControlLineBytes = 64u << 20;

// A word of ASCII letters longer than this does not start an HTTP request,
// so the start of a line is told after at most kControlLineProbeBytes
// (the word, a space and the path's first byte).
inline constexpr std::size_t kMaxHttpMethodLetters = 16;
inline constexpr std::size_t kControlLineProbeBytes = kMaxHttpMethodLetters + 2;

// A fault quotes at most this many characters of a text it received: the
// start of a string as long as its line must not come back whole.
inline constexpr std::size_t kMaxFaultExcerptChars = 64;

// The most connections served at once; further ones are closed unanswered
// until one ends. Far above what agents open (one per waiting call).
inline constexpr std::size_t kMaxControlConnections = 64;

// The line bytes that connections without the right token may hold at once,
// all of a listener's together: four lines of the greatest length, where
// 64 connections holding one each would be 4 GiB.
inline constexpr std::size_t kMaxStrangerLineBytes = 256u << 20;
// What a line may hold before it takes from that total: every request but
// a long text fits, so the waits of the total never reach them (64 such
// connections hold 4 MiB).
inline constexpr std::size_t kControlLineFreeBytes = 64u << 10;
// What a line that outgrows kControlLineFreeBytes takes from the total, at
// once: the most it may still grow by (the longest line and its LF). A line
// that has its share never waits for another one, so lines cannot hold each
// other up, each holding part of what it needs; four fit in the total.
inline constexpr std::size_t kLongControlLineShare = kMaxControlLineBytes + 1 - kControlLineFreeBytes;

// What a method answers: a JSON value (the reply's "result") or one text (the
// reply's "error").
using ControlOutcome = Result<json::Value, std::string>;

inline ControlOutcome control_failure(std::string text) { return Unexpected<std::string>{std::move(text)}; }

// Runs one request whose token matched: the method name as sent and its
// parameters (nullptr when "params" was absent or null).
using ControlDispatcher =
    std::function<asio::awaitable<ControlOutcome>(std::string_view method, const json::Value* params)>;

// What the first bytes of a line say about it.
enum class LineStart {
  kUndecided,  // too few bytes to tell yet
  kHttp,       // a method word, a space and a path ("POST /"), or "Host:"
  kOther,      // anything else, every JSON text included
};

// The verdict on `start`, the first bytes of a line (what follows it may be
// more of the line, its LF or nothing yet). Given a longer piece of the same
// line, a decided verdict stays the same; kUndecided never outlasts
// kControlLineProbeBytes. The header name is matched in any case, the
// method word is one to kMaxHttpMethodLetters ASCII letters.
LineStart control_line_start(std::string_view start);

// How a connection ended other than by the client closing it.
struct ControlConnectionEnd {
  enum class Kind {
    kFailed,  // a read or write failure, a line too long or not UTF-8
    kHttp,    // a line that starts like an HTTP request
    kLate,    // no request with the right token within the limit
  };
  Kind kind;
  std::string text;  // for the debug log
};

// One request line after parsing.
struct ControlRequest {
  std::string token;
  std::string method;
  std::optional<json::Value> params;  // absent and null both give none
};

// One request line read as far as is needed before its token is checked:
// the token and the method as texts, the parameters checked but kept only
// as their text within the line (which must outlive this).
struct ControlRequestText {
  std::string token;
  std::string method;
  std::string_view params;  // empty when absent or null
};

// The line bytes held by the connections of one listener that have not yet
// sent the right token, beyond kControlLineFreeBytes each, kept within a
// fixed total; each long line counts the most it may hold
// (kLongControlLineShare), from when it outgrows the free bytes until its
// reply has been written. A line that finds no share left waits until
// another one gives its share back; its connection reads nothing meanwhile,
// and its limit runs on. Waiting rather than closing, because an agent's
// request is such a line too (the tool server opens a connection per
// call): a long one must not fail only because strangers held the total at
// that moment, and their connections end, answered or closed, within their
// limit.
//
// Thread safety: every member may be called from any thread.
class ControlLineBudget {
 public:
  explicit ControlLineBudget(std::size_t total = kMaxStrangerLineBytes) : total_(total) {}
  ControlLineBudget(const ControlLineBudget&) = delete;
  ControlLineBudget& operator=(const ControlLineBudget&) = delete;

  // Takes `n` bytes (at most the total), waiting while fewer are left; false
  // (nothing taken) when the wait was cancelled.
  asio::awaitable<bool> take(std::size_t n);
  void give_back(std::size_t n);

  std::size_t held();
  // The most held at once so far, and the lines waiting now: for tests.
  std::size_t most_held();
  std::size_t waiting() { return freed_.registered(); }

 private:
  bool try_take(std::size_t n);

  const std::size_t total_;
  std::mutex mu_;
  std::size_t held_ = 0;
  std::size_t most_held_ = 0;
  BroadcastSignal freed_;
};

// The content of "control.json".
struct ControlInfo {
  std::uint16_t port = 0;
  std::string token;
};

// Binds the listener, makes the token, writes "control.json" and starts the
// accept loop, serving every request with dispatch_control_method. Fits
// ServiceHooks::control_server.
asio::awaitable<Result<void>> start_control_server(AppHandle app);

// The same with the method dispatcher given (tests serve their own, and may
// give the budget of the lines of connections without the token, to watch
// it; none: one of kMaxStrangerLineBytes).
asio::awaitable<Result<void>> start_control_listener(AppHandle app, ControlDispatcher dispatch,
                                                     std::shared_ptr<ControlLineBudget> line_budget = nullptr);

// 64 lowercase hex digits: two random version-4 UUIDs without hyphens.
std::string make_control_token();

// {"port":N,"token":"…"}: compact, no final line break.
std::string control_info_json(const ControlInfo& info);

// Replaces the file at `path` with the information, atomically and with
// mode 0600 (it holds the token).
Result<void> write_control_info(const std::filesystem::path& path, const ControlInfo& info);

// One line as a request; the failure is the JSON reader's description,
// a text it quotes cut by control_fault_excerpt.
Result<ControlRequest, std::string> parse_control_request(std::string_view line);

// The same without building the parameters: every fault of
// parse_control_request is found and described alike, and what it costs
// beyond the line is the token and the method it names (or the excerpt
// its fault quotes).
Result<ControlRequestText, std::string> read_control_request(std::string_view line);

// A text as a fault quotes it: whole when it has at most
// kMaxFaultExcerptChars characters, else its first ones followed by "…".
// REQUIRES: `text` is UTF-8 (as every decoded JSON string is).
std::string control_fault_excerpt(std::string_view text);

// The parameters of a request read by read_control_request, built: none
// when "params" was absent or null. REQUIRES: its line is still alive.
std::optional<json::Value> control_request_params(const ControlRequestText& request);

// The reply line for an outcome, LF included.
std::string control_reply_line(const ControlOutcome& outcome);

// Equal length and equal bytes, in time independent of where they differ.
bool control_token_matches(std::string_view given, std::string_view token);

// Serves one accepted connection until the client closes it (success) or
// it ends otherwise. A request must carry the right token within
// `stranger_limit` of the call, every line before it read and answered in
// that time too; until then a line longer than kControlLineFreeBytes takes
// its share of `budget` (which must outlive the call). The caller closes
// the stream afterwards.
asio::awaitable<Result<void, ControlConnectionEnd>> serve_control_connection(proto::ByteStream& stream,
                                                                             std::string token,
                                                                             ControlDispatcher dispatch,
                                                                             std::chrono::milliseconds stranger_limit,
                                                                             ControlLineBudget& budget);

// The single entry for every request whose token matched: refuses everything
// while agent access is off, then runs the method of that exact name, else
// fails with "unknown method {}". Keeps no state between requests.
asio::awaitable<ControlOutcome> dispatch_control_method(AppHandle app, std::string_view method,
                                                       const json::Value* params);

}  // namespace qf::app::control
