/*
 * Takes a page's call from its name to its answer: the name is looked up in the table, the
 * arguments are read into typed values, the row's body runs, and its outcome goes back as JSON
 * text. Synchronous rows run through the shell's main thread or the blocking pool, asynchronous
 * ones as coroutines. Both paths read the arguments first and check for the running device second,
 * and turn an exception from the body into an error answer. The shared CommandEnv travels with
 * every queued call, so it stays alive until that call ends. The shell has to be set before
 * synchronous calls can run, and the device before bodies that need it.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstring>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "app/commands/commands.h"
#include "core/log/log.h"

namespace qf::app::commands {
namespace {

spdlog::logger& lg() { return qf::log::get("commands"); }

std::string json_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// Answers the reply with an outcome: the JSON text, or the error as a JSON
// string.
void settle(const CommandReply& reply, CommandOutcome outcome) {
  // A success passes through unchanged, so a body must hand over text that is already JSON; a
  // plain string goes through reply_text first. Error text is plain and gets its quoting here.
  if (outcome) {
    reply(true, std::move(*outcome));
  } else {
    reply(false, json_string(outcome.error().text));
  }
}

// Needs a non-null pointer, since rethrowing a null one is undefined. Something thrown that is not
// a std::exception carries no readable text and gets the fixed wording.
std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "internal error";
  }
}

// A start-up ordering fault: the product's bodies all need the device.
CommandOutcome not_ready(std::string_view name) {
  lg().error("command {} called before setup finished", name);
  return command_error(std::string(kNotReady));
}

// The body of a synchronous row, with nothing escaping it.
CommandOutcome run_sync(const CommandSpec& spec, CommandEnv& env, CommandCall call) {
  auto args = read_args(spec, std::move(call));
  if (!args) return Unexpected<CommandError>{std::move(args.error())};
  // Checked after the arguments, so a call that is both too early and malformed gets the argument
  // error.
  if (env.needs_app && !env.app) return not_ready(spec.name);
  try {
    return spec.sync(env, *args);
  } catch (...) {
    auto text = exception_text(std::current_exception());
    lg().error("command {} failed: {}", spec.name, text);
    return command_error(std::move(text));
  }
}

// Answers a call once; later attempts are dropped.
class ReplyOnce {
 public:
  explicit ReplyOnce(CommandReply reply) : reply_(std::move(reply)) {}
  void operator()(CommandOutcome outcome) {
    // The exchange sets the flag and reads its old value in one step, so of two threads answering
    // together just one sees false and goes on to settle.
    if (done_.exchange(true)) return;
    settle(reply_, std::move(outcome));
  }

 private:
  CommandReply reply_;
  std::atomic<bool> done_{false};
};

// Takes its parameters by value or shared pointer because the coroutine outlives invoke(). `spec`
// stays a raw pointer into the table, which must outlive the dispatcher.
asio::awaitable<void> run_async(const CommandSpec* spec, std::shared_ptr<CommandEnv> env, CommandCall call,
                                std::shared_ptr<ReplyOnce> reply) {
  // Argument errors of a task also arrive through its answer.
  auto args = read_args(*spec, std::move(call));
  if (!args) {
    (*reply)(Unexpected<CommandError>{std::move(args.error())});
    co_return;
  }
  if (env->needs_app && !env->app) {
    (*reply)(not_ready(spec->name));
    co_return;
  }
  // Declared outside the try so that the text is still there after the handler, where the log
  // level is chosen.
  std::string failure;
  try {
    (*reply)(co_await spec->async(*env, std::move(*args)));
    co_return;
  } catch (...) {
    failure = exception_text(std::current_exception());
  }
  // A shutdown's cancellation is how a waiting body is meant to end then.
  if (env->app && env->app->runtime.stopping()) {
    lg().debug("command {} ended by shutdown: {}", spec->name, failure);
  } else {
    lg().error("command {} failed: {}", spec->name, failure);
  }
  (*reply)(command_error(std::move(failure)));
}

}  // namespace

CommandOutcome reply_text(std::string_view text) { return json_string(text); }
CommandOutcome reply_bool(bool b) { return std::string(b ? "true" : "false"); }

// Matches case and all, in table order: of two rows with the same name the first is served. The
// result points into `table`, so it is valid as long as the table's storage.
const CommandSpec* find_command(std::span<const CommandSpec> table, std::string_view name) {
  for (const auto& row : table) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Args

std::string Args::argument_error(std::string_view command, std::string_view key, std::string_view inner) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(inner);
  return out;
}

const Args::Value& Args::get(std::string_view key) const {
  // A linear scan is enough, as a row has at most kMaxArgs values.
  for (const auto& [k, v] : values_) {
    if (k == key) return v;
  }
  assert(false && "argument key not in the command's spec");
  // Reached when asserts are compiled out. The empty value holds none of the accessors' types, so
  // their std::get throws std::bad_variant_access, and the call is answered with an error instead
  // of a made-up value.
  static const Value none;
  return none;
}

// The accessor must fit the declared type exactly: a kOptText argument is stored as an optional,
// so text() throws on it even when a string was sent.
const std::string& Args::text(std::string_view key) const { return std::get<std::string>(get(key)); }
bool Args::flag(std::string_view key) const { return std::get<bool>(get(key)); }
const std::optional<std::string>& Args::opt_text(std::string_view key) const {
  return std::get<std::optional<std::string>>(get(key));
}
const std::vector<std::string>& Args::texts(std::string_view key) const {
  return std::get<std::vector<std::string>>(get(key));
}
std::uint8_t Args::u8(std::string_view key) const { return std::get<std::uint8_t>(get(key)); }
const json::Value& Args::record_value(std::string_view key) const { return std::get<json::Value>(get(key)); }

// Compares names byte for byte, and the first match wins. The view points into this Args and must
// not outlive it. Rows with JSON arguments keep no headers, so for them the result is always
// empty.
std::optional<std::string_view> Args::header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

Result<Args, CommandError> read_args(const CommandSpec& spec, CommandCall call) {
  Args out;
  out.command_ = std::string(spec.name);
  out.window_label_ = std::move(call.window_label);
  out.raw_ = call.raw;
  // A raw row skips the argument loop altogether. An upload still encoded is decoded here, on the
  // thread that runs the command.
  if (spec.raw_body) {
    // The body checks the form itself: a JSON call reaches it with raw() false.
    out.body_ = call.take_body();
    out.headers_ = std::move(call.headers);
    return out;
  }
  auto fail_arg = [&](std::string_view key, std::string_view inner) {
    return Unexpected<CommandError>{{Args::argument_error(spec.name, key, inner)}};
  };
  std::optional<json::Value> body;
  // A row without arguments never parses the JSON, so even malformed text is accepted for it.
  if (!call.raw && spec.arg_count > 0) {
    // The shell sends an object; anything unreadable counts as "not an
    // object", so every required key reads as missing.
    if (auto parsed = json::parse(call.args_json)) body = std::move(*parsed);
  }
  for (const auto& arg : spec.arg_specs()) {
    const std::string command(spec.name);
    // Fails on the row's first argument, even an optional one. A row with no arguments never
    // enters the loop, so a bytes payload does no harm there.
    if (call.raw) {
      return fail_arg(arg.key, "command " + command + " expected a value for key " + std::string(arg.key) +
                                   " but the IPC call used a bytes payload");
    }
    // A repeated key: the last one counts, as in a map of the object.
    const json::Value* value = nullptr;
    if (body && body->is_object()) {
      for (const auto& m : body->as_object()) {
        if (m.key == arg.key) value = &m.value;
      }
    }
    // Covers the missing key alone; an explicit null has a value and goes to the optional codec
    // below.
    if (!value && arg.type == ArgType::kOptText) {
      out.values_.emplace_back(arg.key, std::optional<std::string>());
      continue;
    }
    if (!value) return fail_arg(arg.key, "command " + command + " missing required key " + std::string(arg.key));
    switch (arg.type) {
      case ArgType::kText: {
        auto r = json::default_codec<std::string>().read(*value);
        if (!r) return fail_arg(arg.key, r.error().message);
        // The stored key is a view of the table's own text, not of the call, so it stays valid
        // after the call is gone.
        out.values_.emplace_back(arg.key, std::move(*r));
        break;
      }
      case ArgType::kBool: {
        auto r = json::default_codec<bool>().read(*value);
        if (!r) return fail_arg(arg.key, r.error().message);
        out.values_.emplace_back(arg.key, *r);
        break;
      }
      case ArgType::kOptText: {
        auto r = json::default_codec<std::optional<std::string>>().read(*value);
        if (!r) return fail_arg(arg.key, r.error().message);
        out.values_.emplace_back(arg.key, std::move(*r));
        break;
      }
      case ArgType::kTextList: {
        auto r = json::default_codec<std::vector<std::string>>().read(*value);
        if (!r) return fail_arg(arg.key, r.error().message);
        out.values_.emplace_back(arg.key, std::move(*r));
        break;
      }
      case ArgType::kU8: {
        auto r = json::default_codec<std::uint8_t>().read(*value);
        if (!r) return fail_arg(arg.key, r.error().message);
        out.values_.emplace_back(arg.key, *r);
        break;
      }
      case ArgType::kRecord:
        // Copied, because the parsed `body` ends with this function while the command's body reads
        // the record later, through Args::record.
        out.values_.emplace_back(arg.key, *value);
        break;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Dispatcher

Dispatcher::Dispatcher(asio::any_io_executor runtime, Shell* shell, std::span<const CommandSpec> table,
                       bool needs_app)
    : env_(std::make_shared<CommandEnv>(CommandEnv{shell, std::move(runtime), std::nullopt, needs_app})),
      table_(table) {}

CommandHandler Dispatcher::handler() {
  // Holds a plain `this`, so the dispatcher must outlive every copy of the handler.
  return [this](CommandCall call, CommandReply reply) { return invoke(std::move(call), std::move(reply)); };
}

bool Dispatcher::invoke(CommandCall call, CommandReply reply) {
  const CommandSpec* spec = find_command(table_, call.name);
  if (!spec) return false;
  if (spec->kind == CommandKind::kSync) {
    if (!env_->shell) {
      // A start-up ordering fault: answer rather than lose the call.
      lg().error("command {} called before the shell was set", spec->name);
      settle(reply, command_error("shell not ready"));
      return true;
    }
    // Before set_app() there is no blocking pool to post to, so an off_main row falls through to
    // the main thread. With needs_app set, it is answered there as not ready.
    if (spec->off_main && env_->app) {
      asio::post(env_->app->runtime.blocking(),
                 [spec, env = env_, call = std::move(call), reply = std::move(reply)]() mutable {
                   settle(reply, run_sync(*spec, *env, std::move(call)));
                 });
      return true;
    }
    // The lambda keeps its own share of the environment and is mutable so that it can move the
    // call out when it runs.
    env_->shell->run_on_main([spec, env = env_, call = std::move(call), reply = std::move(reply)]() mutable {
      settle(reply, run_sync(*spec, *env, std::move(call)));
    });
    return true;
  }
  // Shared between the coroutine and the failure paths below, which may both try to answer;
  // whichever comes first counts.
  auto once = std::make_shared<ReplyOnce>(std::move(reply));
  auto body = run_async(spec, env_, std::move(call), once);
  if (env_->app) {
    // A task of the device's runtime, so that a shutdown cancels a body
    // still waiting (on the relay, say) instead of waiting for it.
    if (!env_->app->runtime.spawn("command " + std::string(spec->name), std::move(body))) {
      (*once)(command_error(asio::error::make_error_code(asio::error::operation_aborted).message()));
    }
    return true;
  }
  // Without the device there is no runtime task to join, so the coroutine runs on the plain
  // executor, and set_app() does not move it later.
  asio::co_spawn(env_->runtime, std::move(body),
                 [once, name = spec->name](std::exception_ptr e) {
                   // Only a failure outside the body's own guard lands here.
                   if (!e) return;
                   auto text = exception_text(e);
                   lg().error("command {} failed: {}", name, text);
                   (*once)(command_error(std::move(text)));
                 });
  return true;
}

}  // namespace qf::app::commands
