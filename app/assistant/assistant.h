// The in-chat assistant: its settings and the interface commands that read,
// change and try them; the trigger that notices "@ии" (or the assistant's
// name) in a chat item and the task that answers it in the chat; the
// requests to the language-model providers over HTTP; and the runner of the
// locally installed AI command-line tools ("claude", "gemini", "codex").
//
// Settings. AssistantSettings lives in the Config (the configuration lock);
// mode "account" answers through a local tool, every other mode through the
// provider's HTTP API. The API key stays in the 0600 "config.json": it is
// never logged and never handed to the page (the status carries has_key).
//
// Answers. A mention in a group whose switch is on (on this device) starts
// one reply task on the runtime: the last 30 chat records become the prompt,
// the answer is posted with send_chat_message under "name (label)". A device
// runs at most kMaxConcurrentAnswers answers at a time; more wait in a queue,
// so a catch-up full of mentions cannot hold the blocking pool for minutes.
//
// Requests. One libcurl easy handle per call, run on the blocking pool:
// http and https only (a URL without a scheme is refused, nothing is sent),
// no redirects (the key never goes to another host), an overall limit
// (Timings::assistant_limit, 180 s), the reply body capped at
// kMaxReplyBodyBytes, header values checked for control bytes before
// anything is sent.
//
// Local tools. Found on PATH (":"-separated, only absolute entries) and in
// the usual install folders under the home folder, bare names only, an
// executable regular file required; started through platform::run_process
// with an argument vector (never a shell) in a fresh empty private folder
// outside the data folder, the prompt on standard input; the whole process
// group is killed at the limit.
//
// The interface commands' bodies are declared in assistant_commands.h.
//
// Thread safety: every function may run on any thread; the synchronous
// command bodies run on the main thread. The configuration lock is taken
// only for copies and changes; no file write, disk search or wait happens
// under it.
//
// Errors: user-facing Russian sentences, passed on unchanged (TextResult).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/runtime/runtime.h"
#include "app/storage/records.h"
#include "core/json/json.h"
#include "core/result.h"

namespace qf::app::assistant {

// ---------------------------------------------------------------------------
// Limits and texts

// An answer keeps this many characters; a blank one is posted as kEmptyAnswer.
inline constexpr std::size_t kMaxAnswerChars = 8'000;
inline constexpr std::string_view kEmptyAnswer = "…";
// The transcript holds at most this many of the newest chat records.
inline constexpr std::size_t kTranscriptRecords = 30;
// The assistant's name keeps this many characters.
inline constexpr std::size_t kMaxNameChars = 24;
inline constexpr std::string_view kDefaultName = "ИИ";
// Answers one device produces at the same time; more wait their turn.
inline constexpr std::size_t kMaxConcurrentAnswers = 2;
// A provider's reply body beyond this counts as unreadable: a hostile
// endpoint cannot make us hold an unbounded answer in memory.
inline constexpr std::size_t kMaxReplyBodyBytes = 32u << 20;
// The error detail taken from a tool's standard error, in characters.
inline constexpr std::size_t kMaxToolDetailChars = 300;

inline constexpr std::string_view kNotConfigured = "ассистент не настроен";
inline constexpr std::string_view kUnknownProvider = "unknown provider";
inline constexpr std::string_view kOpenerFailed = "не удалось открыть ссылку";
inline constexpr std::string_view kNoModel = "не указана модель";
inline constexpr std::string_view kNoAddress = "не указан адрес";
inline constexpr std::string_view kTimedOut = "ИИ не ответил вовремя";
inline constexpr std::string_view kRefused = "ИИ отказался отвечать на этот запрос";
inline constexpr std::string_view kEmptyReply = "пустой ответ от ИИ";
inline constexpr std::string_view kTestPrompt =
    "Test message from the settings screen: greet the user in one short sentence in Russian and say which AI you "
    "are.";

// ---------------------------------------------------------------------------
// Per-device seams (tests replace them; the product leaves the defaults)

// The providers' base URLs. The product's are the providers' public HTTPS
// API hosts with their paths; tests point them at a loopback server.
struct ProviderEndpoints {
  std::string anthropic = "https://api.anthropic.com";
  std::string openrouter = "https://openrouter.ai/api/v1";
  std::string openai = "https://api.openai.com/v1";
  std::string gemini = "https://generativelanguage.googleapis.com/v1beta/openai";
};

// Where the local tools are looked for: the variables of the lookup. The
// product reads them from this process's environment at each call.
struct CliEnvironment {
  std::optional<std::string> path;
  std::optional<std::string> home;
  std::optional<std::string> userprofile;

  static CliEnvironment from_process();
};

struct AssistantState {
  ProviderEndpoints endpoints;
  std::optional<CliEnvironment> cli_env;  // none: the process's environment
  // A CA file for https in tests; empty: the system's store.
  std::string ca_file;
};

// The device's seams (module data of its state).
AssistantState& assistant_seams(AppState& state);

// ---------------------------------------------------------------------------
// Local AI command-line runner

// The full path of the tool's executable, or none. Only "claude", "gemini"
// and "codex" (exactly) are ever found. Folders in order: every absolute
// entry of PATH (empty and relative entries skipped: they would resolve
// against our working folder); under HOME (else USERPROFILE) ".local/bin",
// ".claude/local", ".npm-global/bin", ".bun/bin", ".volta/bin", "bin",
// "AppData/Roaming/npm", then "<each entry of .nvm/versions/node>/bin" in
// listing order; "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin". The
// first executable regular file (links followed) named exactly like the
// tool wins.
std::optional<std::filesystem::path> find_cli_executable(std::string_view name, const CliEnvironment& env);

// The arguments after the program for a known tool.
std::vector<std::string> cli_arguments(std::string_view name);

// Runs the tool once: the prompt on its standard input, `working_dir` as its
// folder, PATH led by the tool's own folder, at most `limit`. The answer is
// standard output exactly as printed when the tool exits 0 with a
// non-blank, valid UTF-8 output; otherwise one of the runner's error texts.
// Blocks the calling thread (a blocking-pool thread) for the whole run.
TextResult<std::string> run_assistant_cli(std::string_view name, const std::string& prompt,
                                          const std::filesystem::path& working_dir, const CliEnvironment& env,
                                          std::chrono::milliseconds limit);

// ---------------------------------------------------------------------------
// Provider requests

// The system prompt with both "{name}" replaced by `name` as stored.
std::string system_prompt(std::string_view name);

// One prepared HTTP request.
struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;
};

// A reply that arrived (a status line at least).
struct HttpReply {
  long status = 0;
  std::optional<std::string> body;  // none: not readable in full (or over the cap)
};

// Why no reply arrived.
struct HttpFailure {
  bool timed_out = false;
  std::string description;  // the client's one-line description
};

// Sends one POST through a new libcurl easy handle and waits for the whole
// reply. Refuses before sending: a URL that is not http(s) with a host, a
// header value holding a byte below 0x20 other than tab, or 0x7F.
Result<HttpReply, HttpFailure> http_post(const HttpRequest& request, std::chrono::milliseconds limit,
                                         const std::string& ca_file);

// The Anthropic request: "{base}/v1/messages", its three headers and body.
HttpRequest anthropic_messages_request(std::string_view base, std::string_view key, std::string_view model,
                                       std::string_view system, std::string_view prompt);
// The chat-completions request of the other providers.
HttpRequest chat_completions_request(std::string_view base, std::string_view provider, std::string_view key,
                                     std::string_view model, std::string_view system, std::string_view prompt);

// The reply's JSON value for a status 200..299 (null when the body is not
// JSON or could not be read), otherwise the status's error text.
TextResult<json::Value> assistant_http_error(const HttpReply& reply);
// The text for a request that got no reply.
std::string assistant_transport_error(const HttpFailure& failure);
// The "text" of every element of "content" whose "type" is "text".
std::vector<std::string> anthropic_text_items(const json::Value& reply);

// One answer: the local tool in mode "account", else one provider request.
// Runs the blocking part on the runtime's blocking pool.
asio::awaitable<TextResult<std::string>> call_assistant_api(AppHandle app, storage::AssistantSettings settings,
                                                            std::string prompt);

// ---------------------------------------------------------------------------
// Settings and status

// Whether the settings can answer: mode "account" with a tool that is found;
// provider "custom" with a base_url; otherwise with a key. Exact, untrimmed.
bool assistant_ready(const storage::AssistantSettings& settings, const CliEnvironment& env);

struct AssistantStatus {
  storage::AssistantSettings settings;  // api_key always empty
  bool has_key = false;
  std::vector<std::string> clis;
  bool ready = false;
};

AssistantStatus build_assistant_status(AppHandle app);
std::string assistant_status_json(const AssistantStatus& status);

// The merge of set_assistant over the stored record: a blank key keeps the
// stored one (either is stored trimmed), the name trimmed and cut to 24
// characters ("ИИ" when blank); the other fields as given.
storage::AssistantSettings merge_assistant_settings(const storage::AssistantSettings& stored,
                                                    storage::AssistantSettings given);

void set_group_assistant(AppHandle app, std::string_view group_id, bool enabled);

// The providers' pages for creating API keys; none for any other id.
std::optional<std::string_view> key_page_url(std::string_view provider);

// ---------------------------------------------------------------------------
// Mention trigger and reply task

// True when the lower-cased text holds "@" + one of the mention words ("ии",
// "ai", "ассистент", "assistant", the trimmed lower-cased name) with no
// letter or digit just before the "@" nor just after the word.
bool mentions_assistant(std::string_view text, std::string_view name);

// The chat hook: starts (or queues) one reply when the group's switch is on,
// the text mentions the assistant and the settings are ready.
void assistant_on_mention(AppHandle app, std::string_view group_id, std::string_view text);

// Answers of this device waiting for a free slot (beyond the ones running).
std::size_t answers_waiting(AppState& state);

// The author of a posted answer: "name (label)".
std::string answer_author(const storage::AssistantSettings& settings);

// The answer as posted: trimmed, at most 8,000 characters, "…" when blank.
std::string answer_text(std::string_view answer);

// The prompt built from the group's chat as it is now.
std::string build_chat_prompt(AppHandle app, std::string_view group_id, std::string_view group_name,
                              std::string_view assistant_name);

// One answer, start to end (the body of the queued task).
asio::awaitable<void> assistant_reply_task(AppHandle app, std::string group_id, std::string group_name,
                                           storage::AssistantSettings settings);

}  // namespace qf::app::assistant
