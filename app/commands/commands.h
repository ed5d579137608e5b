// The command dispatcher: the one entry for the page's named commands.
//
// A call names a command of the fixed table (matched exactly). The
// dispatcher reads the call's arguments as the table specifies, in order, and
// runs the command's body: a synchronous body on the shell's main thread, an
// asynchronous one as a coroutine on the runtime's executor. Every call of a
// known name is answered exactly once: with the body's compact JSON result,
// with its error text as a JSON string, with an argument error, or with the
// text of an exception that escaped the body. Unknown names answer nothing
// and make invoke() return false, so the shell can refuse them itself.
//
// Argument errors read "invalid args `<key>` for command `<name>`: <inner>";
// the inner text is "command <name> missing required key <key>", "command
// <name> expected a value for key <key> but the IPC call used a bytes
// payload", or the JSON reader's "invalid type: …, expected …" / "invalid
// value: …, expected …" naming "a string", "a boolean", "a sequence" or "u8".
//
// The table itself is the program's (app/device/command_table.cpp); this
// module is only the framework. A row is built with its body, which cannot be
// left out: bodies live in their own modules, get the CommandEnv and the
// arguments already read, and reach the device through env.app:
//
//   CommandOutcome copy_local(CommandEnv& env, const Args& args) {
//     ... args.text("text") ...
//     return reply_null();                 // or: return command_error("…");
//   }
//   asio::awaitable<CommandOutcome> paste_files(CommandEnv& env, Args args);
//
// Thread safety: invoke() may be called from any thread. Synchronous bodies
// run one at a time on the main thread (those marked off_main on the
// blocking pool instead, where they may overlap with anything); asynchronous bodies run on the
// runtime's threads and may overlap with anything.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "app/commands/command_call.h"
#include "app/runtime/runtime.h"
#include "app/state/shell.h"
#include "core/json/json.h"
#include "core/result.h"

namespace qf::app::commands {

// ---------------------------------------------------------------------------
// Outcomes

// A body's failure: the text the page shows unchanged.
struct CommandError {
  std::string text;
};

// Success: the result as compact JSON text ("null" when there is none).
using CommandOutcome = Result<std::string, CommandError>;

inline CommandOutcome reply_null() { return std::string("null"); }
inline CommandOutcome reply_json(std::string compact_json) { return compact_json; }
CommandOutcome reply_text(std::string_view text);
CommandOutcome reply_bool(bool b);
inline Unexpected<CommandError> command_error(std::string text) { return {CommandError{std::move(text)}}; }

// The answer of a call that arrives before the device has started.
inline constexpr std::string_view kNotReady = "приложение ещё запускается";

// The answer of a command that only the window "main" may call (one that
// reads a local file the page names), called from another window.
inline constexpr std::string_view kMainWindowOnly = "это можно сделать только в главном окне";

// ---------------------------------------------------------------------------
// The table

enum class CommandKind : std::uint8_t { kSync, kAsync };

enum class ArgType : std::uint8_t {
  kText,      // a string
  kBool,      // true or false
  kOptText,   // a string; null or a missing key: absent
  kTextList,  // an array of strings
  kU8,        // an integer 0..255
  kRecord,    // an object read by the body with its own record reader
};

struct ArgSpec {
  std::string_view key;
  ArgType type = ArgType::kText;
};

// The most arguments any command takes (call_signal).
inline constexpr std::size_t kMaxArgs = 5;

class Args;
struct CommandEnv;

using SyncBody = CommandOutcome (*)(CommandEnv& env, const Args& args);
using AsyncBody = asio::awaitable<CommandOutcome> (*)(CommandEnv& env, Args args);

// Where a synchronous body runs.
enum class SyncPlace : std::uint8_t {
  kMainThread,
  // A body that may wait (on the clipboard thread, up to 20 s) or work long
  // (a file of up to 100 MiB written and previewed): it runs on the
  // runtime's blocking pool instead, so the windows never wait for it. Its
  // answer arrives the same way.
  kBlockingPool,
};

namespace detail {
// The body itself; a null one is refused, and the throw is not a constant
// expression, so a constexpr table with a null body does not compile.
template <class Body>
constexpr Body required_body(Body body) {
  if (body == nullptr) throw std::invalid_argument("a command row needs its body");
  return body;
}
}  // namespace detail

// One row of a command table. A row cannot exist without its body: every
// constructor takes one, a null body is refused (at compile time in a
// constexpr table, by an exception otherwise), and the kind follows from the
// body's type.
struct CommandSpec {
  // A synchronous row reading `args` in order.
  constexpr CommandSpec(std::string_view name, SyncBody body, std::initializer_list<ArgSpec> args = {},
                        SyncPlace place = SyncPlace::kMainThread)
      : name(name),
        kind(CommandKind::kSync),
        sync(detail::required_body(body)),
        off_main(place == SyncPlace::kBlockingPool) {
    take_args(args);
  }
  // An asynchronous row reading `args` in order.
  constexpr CommandSpec(std::string_view name, AsyncBody body, std::initializer_list<ArgSpec> args = {})
      : name(name), kind(CommandKind::kAsync), async(detail::required_body(body)) {
    take_args(args);
  }
  // A synchronous row without JSON arguments: the call's raw body and
  // headers go to the body (made there, see CommandCall::decode_body).
  static constexpr CommandSpec raw(std::string_view name, SyncBody body, SyncPlace place = SyncPlace::kMainThread) {
    CommandSpec spec(name, body, {}, place);
    spec.raw_body = true;
    return spec;
  }
  CommandSpec(std::string_view, std::nullptr_t, std::initializer_list<ArgSpec> = {},
              SyncPlace = SyncPlace::kMainThread) = delete;
  static CommandSpec raw(std::string_view, std::nullptr_t, SyncPlace = SyncPlace::kMainThread) = delete;

  std::string_view name;
  CommandKind kind;
  std::array<ArgSpec, kMaxArgs> args{};
  std::uint8_t arg_count = 0;
  // No JSON arguments: the call's raw body and headers go to the body.
  bool raw_body = false;
  SyncBody sync = nullptr;    // set on kSync rows only
  AsyncBody async = nullptr;  // set on kAsync rows only
  bool off_main = false;      // SyncPlace::kBlockingPool

  std::span<const ArgSpec> arg_specs() const { return {args.data(), arg_count}; }

 private:
  constexpr void take_args(std::initializer_list<ArgSpec> list) {
    if (list.size() > kMaxArgs) throw std::invalid_argument("a command row takes at most kMaxArgs arguments");
    for (const ArgSpec& a : list) args[arg_count++] = a;
  }
};

// The row of `table` named exactly `name`, or nullptr. Allocates nothing.
const CommandSpec* find_command(std::span<const CommandSpec> table, std::string_view name);

// ---------------------------------------------------------------------------
// Arguments

// The arguments of one call, read and checked before the body runs.
// Accessors take a key of the command's spec with the matching type;
// anything else is a programming error (asserted).
class Args {
 public:
  using Value = std::variant<std::monostate, std::string, bool, std::optional<std::string>,
                             std::vector<std::string>, std::uint8_t, json::Value>;

  const std::string& command() const { return command_; }
  const std::string& window_label() const { return window_label_; }

  const std::string& text(std::string_view key) const;
  bool flag(std::string_view key) const;
  const std::optional<std::string>& opt_text(std::string_view key) const;
  const std::vector<std::string>& texts(std::string_view key) const;
  std::uint8_t u8(std::string_view key) const;
  const json::Value& record_value(std::string_view key) const;

  // A record argument through its own reader. The error is the complete
  // argument text ("invalid args `settings` for command `set_sounds`: …").
  template <class T>
  Result<T, CommandError> record(std::string_view key, const json::Codec<T>& codec) const {
    auto r = codec.read(record_value(key));
    if (!r) return Unexpected<CommandError>{{argument_error(command_, key, r.error().message)}};
    return std::move(*r);
  }

  // The raw-body form: whether the page sent bytes, the bytes, and one
  // request header by lower-case name.
  bool raw() const { return raw_; }
  const std::string& body() const { return body_; }
  std::optional<std::string_view> header(std::string_view name) const;

  // The outer argument error text.
  static std::string argument_error(std::string_view command, std::string_view key, std::string_view inner);

 private:
  friend Result<Args, CommandError> read_args(const CommandSpec& spec, CommandCall call);
  const Value& get(std::string_view key) const;

  std::string command_;
  std::string window_label_;
  std::vector<std::pair<std::string_view, Value>> values_;
  bool raw_ = false;
  std::string body_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// True when the call came from the window "main" (see kMainWindowOnly).
inline bool from_main_window(const Args& args) { return args.window_label() == "main"; }

// Reads the call's arguments in the order the command table gives; the first failure
// is the complete argument error text.
Result<Args, CommandError> read_args(const CommandSpec& spec, CommandCall call);

// ---------------------------------------------------------------------------
// The dispatcher

// What bodies reach the rest of the program through. Lives as long as the
// dispatcher and every task it started.
struct CommandEnv {
  Shell* shell = nullptr;  // set before the first call (Dispatcher::set_shell)
  asio::any_io_executor runtime;
  // The running device: its state, shell, runtime and roads. Set once setup
  // has finished (Dispatcher::set_app); until then bodies that need it are
  // not called.
  std::optional<AppHandle> app;
  // The product's table: its bodies are only called once `app` is set.
  bool needs_app = false;
};

class Dispatcher {
 public:
  // The shell runs synchronous bodies on its main thread; asynchronous
  // bodies run on `runtime`. Both must outlive every call. The shell may be
  // given later, since it is built from a config that already holds
  // handler(): set_shell() must happen before the first window loads.
  // `table` holds the rows served (names matched exactly) and must outlive
  // the dispatcher. With `needs_app`, no body runs before set_app().
  Dispatcher(asio::any_io_executor runtime, Shell* shell, std::span<const CommandSpec> table, bool needs_app);
  void set_shell(Shell& shell) { env_->shell = &shell; }
  // Hands the running device to the bodies. Calls that arrive before it
  // answer "приложение ещё запускается".
  void set_app(AppHandle app) { env_->app.emplace(app); }

  // ShellConfig::commands. true: the name is known and the call is answered
  // (or will be). false: unknown name, `reply` not called.
  bool invoke(CommandCall call, CommandReply reply);

  // invoke() as a CommandHandler bound to this dispatcher.
  CommandHandler handler();

  CommandEnv& env() { return *env_; }

 private:
  std::shared_ptr<CommandEnv> env_;
  std::span<const CommandSpec> table_;
};

}  // namespace qf::app::commands
