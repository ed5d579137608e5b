// The assistant's settings: readiness, the status the page gets, and the
// interface commands over them.
#include <array>

#include "app/assistant/assistant.h"
#include "app/assistant/assistant_commands.h"
#include "app/storage/config.h"
#include "app/storage/record_json.h"
#include "core/log/log.h"
#include "core/text/unicode.h"

namespace qf::app::assistant {
namespace {

using commands::Args;
using commands::CommandEnv;
using commands::CommandError;
using commands::CommandOutcome;

// This order is also the order of "clis" in the status, since build_assistant_status walks the
// table from front to back.
constexpr std::array<std::string_view, 3> kTools = {"claude", "gemini", "codex"};

// An environment set in the assistant's state wins over the process's own. The argument of
// value_or is evaluated either way, so the process environment is read on each call.
CliEnvironment cli_env_of(AppState& state) {
  return assistant_seams(state).cli_env.value_or(CliEnvironment::from_process());
}

// Returns a copy, API key included; the lock is a temporary that ends with this statement, so
// callers work on the copy with the config unlocked.
storage::AssistantSettings stored_settings(AppState& state) { return state.config.lock()->assistant; }

}  // namespace

// Any mode but "account" counts as the API way, as in call_assistant_api. A "custom" provider
// needs only an address: chat_completions_request leaves out the Authorization header when the key
// is empty. The model is not checked here, because a blank one falls back to the provider's
// default at call time.
bool assistant_ready(const storage::AssistantSettings& settings, const CliEnvironment& env) {
  if (settings.mode == "account") return !settings.cli.empty() && find_cli_executable(settings.cli, env).has_value();
  if (settings.provider == "custom") return !settings.base_url.empty();
  return !settings.api_key.empty();
}

AssistantStatus build_assistant_status(AppHandle app) {
  AssistantStatus status;
  status.settings = stored_settings(app.state);
  // Must come before the clear below, or has_key would always be false.
  status.has_key = !status.settings.api_key.empty();
  status.settings.api_key.clear();
  const CliEnvironment env = cli_env_of(app.state);
  for (std::string_view tool : kTools) {
    if (find_cli_executable(tool, env)) status.clis.emplace_back(tool);
  }
  // A fresh copy for the readiness rule: the disk search for the tool runs
  // with no lock held.
  status.ready = assistant_ready(stored_settings(app.state), env);
  return status;
}

// The page never gets the key: "api_key" is written as a literal "" whatever the struct holds, and
// has_key tells whether one is stored. When the page sends that "" back, merge_assistant_settings
// keeps the stored key.
std::string assistant_status_json(const AssistantStatus& status) {
  std::string out;
  json::Writer w(out);
  const auto& s = status.settings;
  w.begin_object();
  // Only the first pair spells out its type; the braced ones after it take theirs from it. The
  // values are views into `status`.
  for (auto [key, value] : {std::pair<std::string_view, std::string_view>{"mode", s.mode},
                            {"cli", s.cli},
                            {"provider", s.provider},
                            {"api_key", ""},
                            {"model", s.model},
                            {"base_url", s.base_url},
                            {"name", s.name}}) {
    w.key(key);
    w.string(value);
  }
  w.key("has_key");
  w.boolean(status.has_key);
  w.key("clis");
  w.begin_array();
  for (const auto& c : status.clis) w.string(c);
  w.end_array();
  w.key("ready");
  w.boolean(status.ready);
  w.end_object();
  return out;
}

// A blank key means "unchanged": with "k1" stored, a given "  " keeps "k1", while " k2 " stores
// "k2". Erasing a key therefore takes forget_assistant_key_command.
storage::AssistantSettings merge_assistant_settings(const storage::AssistantSettings& stored,
                                                    storage::AssistantSettings given) {
  const std::string& key = text::is_blank(given.api_key) ? stored.api_key : given.api_key;
  given.api_key = std::string(text::trim_white_space(key));
  // Trimmed before the cut, so leading blanks don't use up the allowed characters. A name of
  // blanks only ends up empty and gets the default.
  given.name = text::first_chars(text::trim_white_space(given.name), kMaxNameChars);
  if (given.name.empty()) given.name = std::string(kDefaultName);
  return given;
}

void set_group_assistant(AppHandle app, std::string_view group_id, bool enabled) {
  {
    auto config = app.state.config.lock();
    if (storage::Group* group = storage::find_group(*config, group_id)) group->assistant = enabled;
    // Saved even when no group matched: the page expects the write either way.
    config.save();
  }
  emit_state_changed(app.shell);
}

// A provider without a key page, "custom" included, gives none, which open_key_page_command
// answers with kUnknownProvider.
std::optional<std::string_view> key_page_url(std::string_view provider) {
  if (provider == "openrouter") return "https://openrouter.ai/keys";
  if (provider == "anthropic") return "https://console.anthropic.com/settings/keys";
  if (provider == "openai") return "https://platform.openai.com/api-keys";
  if (provider == "gemini") return "https://aistudio.google.com/app/apikey";
  return std::nullopt;
}

CommandOutcome get_assistant_command(CommandEnv& env, const Args&) {
  return commands::reply_json(assistant_status_json(build_assistant_status(*env.app)));
}

CommandOutcome set_assistant_command(CommandEnv& env, const Args& args) {
  // Every key present must be a string; a missing one takes its default.
  auto given = args.record("settings", storage::assistant_settings_record().codec());
  // Settings that don't parse end here, before the lock, so the stored ones stay as they were.
  if (!given) return Unexpected<CommandError>{given.error()};
  AppState& state = env.app->state;
  {
    auto config = state.config.lock();
    // Stored settings are read and replaced under one lock, so a key change from another thread
    // can't fall between the two.
    config->assistant = merge_assistant_settings(config->assistant, std::move(*given));
    config.save();
  }
  emit_state_changed(env.app->shell);
  // Building the status locks the config again, so this has to stay outside the block above.
  return get_assistant_command(env, args);
}

CommandOutcome set_group_assistant_command(CommandEnv& env, const Args& args) {
  assistant::set_group_assistant(*env.app, args.text("groupId"), args.flag("enabled"));
  return commands::reply_null();
}

CommandOutcome open_key_page_command(CommandEnv& env, const Args& args) {
  auto url = key_page_url(args.text("provider"));
  if (!url) return commands::command_error(std::string(kUnknownProvider));
  if (!env.app->shell.open_with_system(*url)) return commands::command_error(std::string(kOpenerFailed));
  return commands::reply_null();
}

// Clears just the key; mode, provider and model stay. The status it answers shows has_key as
// false.
CommandOutcome forget_assistant_key_command(CommandEnv& env, const Args& args) {
  {
    auto config = env.app->state.config.lock();
    config->assistant.api_key.clear();
    config.save();
  }
  return get_assistant_command(env, args);
}

// Tests the stored settings, so edits the page has not yet saved play no part.
asio::awaitable<CommandOutcome> test_assistant_command(CommandEnv& env, Args) {
  // Copied before the wait: nothing after the co_await touches `env`.
  const AppHandle app = *env.app;
  storage::AssistantSettings settings = stored_settings(app.state);
  if (!assistant_ready(settings, cli_env_of(app.state))) co_return commands::command_error(std::string(kNotConfigured));
  auto answer = co_await call_assistant_api(app, std::move(settings), std::string(kTestPrompt));
  if (!answer) co_return commands::command_error(std::move(answer.error()));
  co_return commands::reply_text(*answer);
}

}  // namespace qf::app::assistant
