// Requests to the language-model providers, and the one call that produces
// an answer either through them or through a local tool.
#include <curl/curl.h>

#include <functional>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "app/assistant/assistant.h"
#include "app/platform/private_dir.h"
#include "app/platform/shared_library.h"
#include "app/runtime/blocking.h"
#include "core/text/unicode.h"

namespace qf::app::assistant {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSystemPrompt =
    "You are {name}, an AI assistant inside Quillfern, a private encrypted chat. People call you by writing "
    "@{name}. Answer the latest message addressed to you, using the chat history for context. Reply in the "
    "language of that message. Be brief and friendly, like a message in a chat: plain text, no markdown headings, "
    "no tables. You can't open links or files; if asked, say so.";

constexpr std::string_view kAnthropicVersion = "2026-10-21";
constexpr std::string_view kAnthropicBeta = "server-side-fallback-2026-07-01";
constexpr std::uint64_t kAnthropicMaxTokens = 16'000;
// The folder (in this user's private temporary root) that holds one fresh
// empty working folder per run of a local tool.
constexpr std::string_view kToolFolder = "assistant";

// libcurl, opened at the first request rather than linked: it brings some
// thirty libraries (TLS, Kerberos, LDAP, SSH, ...) whose loading would cost
// every start of the program time and memory, for a feature that may never
// be used. The functions this file calls, taken from the opened library.
struct CurlApi {
  platform::SharedLibrary lib;
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_url_strerror) url_strerror = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_free) free = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
};

Result<CurlApi, std::string> open_curl() {
  auto api = platform::SharedLibrary::open_table<CurlApi>("libcurl.so.4", [](CurlApi& api, auto take) {
    take(api.global_init, "curl_global_init");
    take(api.url, "curl_url");
    take(api.url_set, "curl_url_set");
    take(api.url_get, "curl_url_get");
    take(api.url_strerror, "curl_url_strerror");
    take(api.url_cleanup, "curl_url_cleanup");
    take(api.free, "curl_free");
    take(api.slist_append, "curl_slist_append");
    take(api.slist_free_all, "curl_slist_free_all");
    take(api.easy_init, "curl_easy_init");
    take(api.easy_setopt, "curl_easy_setopt");
    take(api.easy_perform, "curl_easy_perform");
    take(api.easy_getinfo, "curl_easy_getinfo");
    take(api.easy_strerror, "curl_easy_strerror");
    take(api.easy_cleanup, "curl_easy_cleanup");
  });
  if (!api) return api;
  // libcurl's process-wide setup, done once before the first handle (its
  // own lazy setup is not safe while other threads start transfers).
  api->global_init(CURL_GLOBAL_DEFAULT);
  return api;
}

// The library, opened once for the process and kept open to its end: its
// process-wide setup lives in it. The loader's error when it cannot be
// opened.
const Result<CurlApi, std::string>& curl_api() {
  static const Result<CurlApi, std::string> api = open_curl();
  return api;
}

// A header line libcurl would send as it is: a CR or LF would start a header
// (or a request) of the sender's choosing.
bool header_text_ok(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

struct CurlDeleter {
  const CurlApi* api;
  void operator()(CURL* h) const { api->easy_cleanup(h); }
  void operator()(CURLU* u) const { api->url_cleanup(u); }
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};

struct BodySink {
  std::string body;
  bool over_cap = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (sink->body.size() + n > kMaxReplyBodyBytes) {
    sink->over_cap = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  sink->body.append(data, n);
  return n;
}

// A string member of an object value, else none.
const std::string* string_at(const json::Value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  const json::Value* m = v->find(key);
  return m != nullptr && m->is_string() ? &m->as_string() : nullptr;
}

std::string trimmed(std::string_view s) { return std::string(text::trim_white_space(s)); }

// A custom base: trimmed, then every trailing "/" (and white space between
// them) removed, so "http://h/v1//" gives one "/" before the path and a
// base of only "/" and blanks is empty.
std::string custom_base(std::string_view base_url) {
  std::string_view b = text::trim_white_space(base_url);
  for (;;) {
    std::string_view before = b;
    while (!b.empty() && b.back() == '/') b.remove_suffix(1);
    b = text::trim_white_space(b);
    if (b == before) break;
  }
  return std::string(b);
}

using BlockingJob = std::function<TextResult<std::string>()>;

// Runs `job` on the blocking pool and waits for it. A job that throws gives
// the exception's description.
asio::awaitable<TextResult<std::string>> blocking_answer(AppHandle app, BlockingJob job) {
  auto answer = co_await blocking_job_result(app.runtime, std::move(job));
  if (!answer) co_return Unexpected{std::move(answer.error())};
  co_return std::move(*answer);
}

// The answer from a local tool, run in a fresh empty folder of this user
// outside the data folder: the prompt carries other people's chat text and
// the tool may act on files, so it gets nothing of ours to read. The folder
// is removed after the run.
TextResult<std::string> run_tool_in_fresh_folder(const fs::path& temp_base, const std::string& cli,
                                                 const std::string& prompt, const CliEnvironment& env,
                                                 std::chrono::milliseconds limit) {
  auto root = platform::private_temp_dir(temp_base, kToolFolder);
  if (!root) {
    return Unexpected{fmt::format("не удалось запустить {}: {}", cli, std::generic_category().message(root.error()))};
  }
  auto folder = platform::unique_private_dir(*root);
  if (!folder) {
    return Unexpected{fmt::format("не удалось запустить {}: {}", cli, std::generic_category().message(folder.error()))};
  }
  auto result = run_assistant_cli(cli, prompt, *folder, env, limit);
  std::error_code ec;
  fs::remove_all(*folder, ec);
  return result;
}

TextResult<std::string> anthropic_answer(const HttpReply& reply) {
  auto value = assistant_http_error(reply);
  if (!value) return Unexpected{std::move(value.error())};
  const std::string* stop = string_at(&*value, "stop_reason");
  if (stop != nullptr && *stop == "refusal") return Unexpected{std::string(kRefused)};
  const auto items = anthropic_text_items(*value);
  std::string answer;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) answer += '\n';
    answer += items[i];
  }
  return answer;
}

TextResult<std::string> completions_answer(const HttpReply& reply) {
  auto value = assistant_http_error(reply);
  if (!value) return Unexpected{std::move(value.error())};
  if (value->is_object()) {
    const json::Value* choices = value->find("choices");
    if (choices != nullptr && choices->is_array() && !choices->as_array().empty()) {
      const json::Value& first = choices->as_array().front();
      const json::Value* message = first.is_object() ? first.find("message") : nullptr;
      if (const std::string* content = string_at(message, "content")) return *content;
    }
  }
  return Unexpected{std::string(kEmptyReply)};
}

}  // namespace

AssistantState& assistant_seams(AppState& state) { return state.module_state<AssistantState>(); }

std::string system_prompt(std::string_view name) {
  std::string out;
  std::string_view rest = kSystemPrompt;
  for (;;) {
    const std::size_t at = rest.find("{name}");
    if (at == std::string_view::npos) break;
    out.append(rest.substr(0, at));
    out.append(name);
    rest.remove_prefix(at + 6);
  }
  out.append(rest);
  return out;
}

Result<HttpReply, HttpFailure> http_post(const HttpRequest& request, std::chrono::milliseconds limit,
                                         const std::string& ca_file) {
  auto fail = [](std::string text) { return Unexpected{HttpFailure{false, std::move(text)}}; };
  const auto& loaded = curl_api();
  if (!loaded) return fail("cannot load the HTTP library: " + loaded.error());
  const CurlApi* api = &*loaded;
  const CurlDeleter deleter{api};

  // Parsed without scheme guessing: "example.com/v1" would otherwise go out
  // as plain http.
  std::unique_ptr<CURLU, CurlDeleter> url(api->url(), deleter);
  if (!url) return fail("out of memory");
  if (CURLUcode rc = api->url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0); rc != CURLUE_OK) {
    return fail(api->url_strerror(rc));  // the URL itself may carry a secret: not repeated
  }
  char* scheme = nullptr;
  if (api->url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return fail("no scheme");
  const std::string scheme_text(scheme);
  api->free(scheme);
  if (scheme_text != "http" && scheme_text != "https") return fail("unsupported scheme " + scheme_text);
  char* host = nullptr;
  if (api->url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return fail("no host in the address");
  api->free(host);

  std::unique_ptr<curl_slist, CurlDeleter> headers(nullptr, deleter);
  auto add_header = [&](const std::string& line) {
    curl_slist* grown = api->slist_append(headers.get(), line.c_str());
    if (grown != nullptr) {
      (void)headers.release();
      headers.reset(grown);
    }
    return grown != nullptr;
  };
  for (const auto& [name, value] : request.headers) {
    if (!header_text_ok(name) || !header_text_ok(value)) return fail("a header value holds a control character");
    // "Name;" is libcurl's form for a header with an empty value ("Name:"
    // alone would remove the header).
    if (!add_header(value.empty() ? name + ";" : name + ": " + value)) return fail("out of memory");
  }
  // Bodies over 1 MiB would otherwise wait for a "100 Continue" first.
  if (!add_header("Expect:")) return fail("out of memory");

  std::unique_ptr<CURL, CurlDeleter> easy(api->easy_init(), deleter);
  if (!easy) return fail("cannot create an HTTP client");
  char error_buf[CURL_ERROR_SIZE] = {};
  BodySink sink;
  CURL* h = easy.get();
  api->easy_setopt(h, CURLOPT_CURLU, url.get());
  api->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  api->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  api->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // many threads: no SIGALRM-based resolver time-outs
  api->easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  api->easy_setopt(h, CURLOPT_ERRORBUFFER, error_buf);
  api->easy_setopt(h, CURLOPT_POST, 1L);
  // The size first: without it the body would be taken as a C string.
  api->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  api->easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  api->easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  api->easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  api->easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (!ca_file.empty()) api->easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());

  const CURLcode rc = api->easy_perform(h);
  long status = 0;
  api->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status > 0) {
    // The head arrived: a body cut short (time-out, reset, over the cap)
    // only makes the body unreadable.
    HttpReply reply;
    reply.status = status;
    if (rc == CURLE_OK && !sink.over_cap) reply.body = std::move(sink.body);
    return reply;
  }
  HttpFailure failure;
  failure.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
  failure.description = error_buf[0] != '\0' ? std::string(error_buf) : std::string(api->easy_strerror(rc));
  return Unexpected{std::move(failure)};
}

HttpRequest anthropic_messages_request(std::string_view base, std::string_view key, std::string_view model,
                                       std::string_view system, std::string_view prompt) {
  HttpRequest r;
  r.url = std::string(base) + "/v1/messages";
  r.headers = {{"Content-Type", "application/json"},
               {"x-api-key", std::string(key)},
               {"anthropic-version", std::string(kAnthropicVersion)},
               {"anthropic-beta", std::string(kAnthropicBeta)}};
  json::Writer w(r.body);
  w.begin_object();
  w.key("fallbacks");
  w.string("default");
  w.key("max_tokens");
  w.u64(kAnthropicMaxTokens);
  w.key("messages");
  w.begin_array();
  w.begin_object();
  w.key("content");
  w.string(prompt);
  w.key("role");
  w.string("user");
  w.end_object();
  w.end_array();
  w.key("model");
  w.string(model);
  w.key("system");
  w.string(system);
  w.end_object();
  return r;
}

HttpRequest chat_completions_request(std::string_view base, std::string_view provider, std::string_view key,
                                     std::string_view model, std::string_view system, std::string_view prompt) {
  HttpRequest r;
  r.url = std::string(base) + "/chat/completions";
  r.headers = {{"Content-Type", "application/json"}};
  if (!key.empty()) r.headers.emplace_back("Authorization", "Bearer " + std::string(key));
  if (provider == "openrouter") r.headers.emplace_back("X-Title", "Quillfern");
  json::Writer w(r.body);
  w.begin_object();
  w.key("messages");
  w.begin_array();
  for (auto [content, role] : {std::pair{system, std::string_view("system")}, std::pair{prompt, std::string_view("user")}}) {
    w.begin_object();
    w.key("content");
    w.string(content);
    w.key("role");
    w.string(role);
    w.end_object();
  }
  w.end_array();
  w.key("model");
  w.string(model);
  w.end_object();
  return r;
}

TextResult<json::Value> assistant_http_error(const HttpReply& reply) {
  json::Value value;
  if (reply.body) {
    if (auto parsed = json::parse(*reply.body)) value = std::move(*parsed);
  }
  if (reply.status >= 200 && reply.status <= 299) return value;

  std::string detail;
  const json::Value* error = value.is_object() ? value.find("error") : nullptr;
  if (const std::string* m = string_at(error, "message")) {
    detail = *m;
  } else if (error != nullptr && error->is_string()) {
    detail = error->as_string();
  } else if (const std::string* top = string_at(&value, "message")) {
    detail = *top;
  }
  switch (reply.status) {
    case 401:
    case 403:
      return Unexpected{fmt::format("ключ не подходит ({})", detail)};
    case 402:
      return Unexpected{fmt::format("на счёте закончились деньги ({})", detail)};
    case 404:
      return Unexpected{fmt::format("модель или адрес не найдены ({})", detail)};
    case 429:
      return Unexpected{fmt::format("слишком много запросов или исчерпан лимит ({})", detail)};
    default:
      return Unexpected{fmt::format("ошибка ИИ-сервиса {} ({})", reply.status, detail)};
  }
}

std::string assistant_transport_error(const HttpFailure& failure) {
  if (failure.timed_out) return std::string(kTimedOut);
  return fmt::format("нет связи с ИИ-сервисом ({})", failure.description);
}

std::vector<std::string> anthropic_text_items(const json::Value& reply) {
  std::vector<std::string> out;
  const json::Value* content = reply.is_object() ? reply.find("content") : nullptr;
  if (content == nullptr || !content->is_array()) return out;
  for (const auto& item : content->as_array()) {
    const std::string* type = string_at(&item, "type");
    const std::string* text = string_at(&item, "text");
    if (type != nullptr && *type == "text" && text != nullptr) out.push_back(*text);
  }
  return out;
}

asio::awaitable<TextResult<std::string>> call_assistant_api(AppHandle app, storage::AssistantSettings settings,
                                                            std::string prompt) {
  const AssistantState seams = assistant_seams(app.state);
  const std::chrono::milliseconds limit = app.options.timings.assistant_limit;
  const std::string system = system_prompt(settings.name);

  if (settings.mode == "account") {
    const CliEnvironment env = seams.cli_env.value_or(CliEnvironment::from_process());
    const fs::path temp_base = app.state.module_state<platform::PrivateTempBase>().base;
    std::string whole = system + "\n\n" + prompt;
    // A named job, not a temporary in the co_await: g++ 12 may destroy such
    // a temporary twice.
    BlockingJob job = [=, cli = settings.cli, whole = std::move(whole)] {
      return run_tool_in_fresh_folder(temp_base, cli, whole, env, limit);
    };
    co_return co_await blocking_answer(app, std::move(job));
  }

  const std::string key = trimmed(settings.api_key);
  std::string model = trimmed(settings.model);
  if (model.empty()) model = storage::default_assistant_model(settings.provider).value_or("");
  if (model.empty()) co_return Unexpected{std::string(kNoModel)};

  const bool anthropic = settings.provider == "anthropic";
  HttpRequest request;
  if (anthropic) {
    request = anthropic_messages_request(seams.endpoints.anthropic, key, model, system, prompt);
  } else {
    std::string base;
    if (settings.provider == "openrouter") {
      base = seams.endpoints.openrouter;
    } else if (settings.provider == "openai") {
      base = seams.endpoints.openai;
    } else if (settings.provider == "gemini") {
      base = seams.endpoints.gemini;
    } else {
      base = custom_base(settings.base_url);
    }
    if (base.empty()) co_return Unexpected{std::string(kNoAddress)};
    request = chat_completions_request(base, settings.provider, key, model, system, prompt);
  }

  BlockingJob job = [request = std::move(request), limit, anthropic,
                     ca = seams.ca_file]() -> TextResult<std::string> {
    auto reply = http_post(request, limit, ca);
    if (!reply) return Unexpected{assistant_transport_error(reply.error())};
    return anthropic ? anthropic_answer(*reply) : completions_answer(*reply);
  };
  co_return co_await blocking_answer(app, std::move(job));
}

}  // namespace qf::app::assistant
