// Finding and running the local AI command-line tools.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "app/assistant/assistant.h"
#include "app/platform/process.h"
#include "core/text/unicode.h"

namespace qf::app::assistant {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The absolute entries of a PATH value, in order. An empty entry means the
// current folder and a relative one resolves against it: either would let a
// file planted in our working folder pass for the tool, so both are skipped.
std::vector<std::string> path_entries(const std::optional<std::string>& path) {
  std::vector<std::string> out;
  if (!path) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path->find(':', start);
    std::string entry = path->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!entry.empty() && entry.front() == '/') out.push_back(std::move(entry));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

bool is_executable_file(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;  // follows links
  return S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

bool known_tool(std::string_view name) { return name == "claude" || name == "gemini" || name == "codex"; }

// The folders searched, in order, duplicates kept.
std::vector<fs::path> search_folders(const CliEnvironment& env) {
  std::vector<fs::path> folders;
  for (auto& entry : path_entries(env.path)) folders.emplace_back(std::move(entry));
  const std::optional<std::string>& home = env.home ? env.home : env.userprofile;
  if (home && !home->empty() && home->front() == '/') {
    const fs::path h(*home);
    for (const char* sub :
         {".local/bin", ".claude/local", ".npm-global/bin", ".bun/bin", ".volta/bin", "bin", "AppData/Roaming/npm"}) {
      folders.push_back(h / sub);
    }
    std::error_code ec;
    fs::directory_iterator it(h / ".nvm/versions/node", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) folders.push_back(it->path() / "bin");
  }
  for (const char* fixed : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}) folders.emplace_back(fixed);
  return folders;
}

// The child's PATH: the tool's own folder first (npm-installed tools start
// node from beside themselves), then the usual folders, then ours. None
// when an entry holds ":", which a PATH cannot carry: the child then keeps
// the inherited value.
std::optional<std::string> child_path(const fs::path& tool, const CliEnvironment& env) {
  std::vector<std::string> entries;
  if (!tool.has_parent_path()) return std::nullopt;
  entries.push_back(tool.parent_path().string());
  entries.emplace_back("/opt/homebrew/bin");
  entries.emplace_back("/usr/local/bin");
  for (auto& e : path_entries(env.path)) entries.push_back(std::move(e));
  std::string joined;
  for (const auto& e : entries) {
    if (e.find(':') != std::string::npos) return std::nullopt;
    if (!joined.empty()) joined += ':';
    joined += e;
  }
  return joined;
}

// What a stream printed, as text: not UTF-8 counts as nothing.
std::string stream_text(std::string bytes) {
  if (!text::is_valid_utf8(bytes)) return {};
  return bytes;
}

bool mentions_sign_in(std::string_view line) {
  const std::string lower = text::ascii_lower(line);
  return lower.find("login") != std::string::npos || lower.find("auth") != std::string::npos;
}

std::string tool_error(std::string_view name, const std::string& err) {
  const std::string_view trimmed = text::trim_white_space(err);
  const std::size_t nl = trimmed.rfind('\n');
  const std::string_view last = nl == std::string_view::npos ? trimmed : trimmed.substr(nl + 1);
  const std::string detail = text::first_chars(last, kMaxToolDetailChars);
  const std::string hint = mentions_sign_in(detail) ? fmt::format(" — войдите в {} в терминале", name) : "";
  return fmt::format("{} вернул ошибку: {}{}", name, detail, hint);
}

}  // namespace

CliEnvironment CliEnvironment::from_process() {
  return CliEnvironment{env_value("PATH"), env_value("HOME"), env_value("USERPROFILE")};
}

std::optional<fs::path> find_cli_executable(std::string_view name, const CliEnvironment& env) {
  if (!known_tool(name)) return std::nullopt;
  for (const auto& folder : search_folders(env)) {
    fs::path candidate = folder / std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> cli_arguments(std::string_view name) {
  if (name == "claude") return {"-p"};
  if (name == "gemini") return {"-p", "Answer the request above."};
  if (name == "codex") return {"exec", "--skip-git-repo-check", "-"};
  return {};
}

TextResult<std::string> run_assistant_cli(std::string_view name, const std::string& prompt,
                                          const fs::path& working_dir, const CliEnvironment& env,
                                          std::chrono::milliseconds limit) {
  auto tool = find_cli_executable(name, env);
  if (!tool) return Unexpected{fmt::format("{} не найден на этом компьютере", name)};

  platform::ProcessSpec spec;
  // An absolute path: run_process does no PATH search for it, and the spawn
  // never falls back to a shell for a file it cannot execute.
  spec.program = tool->string();
  spec.args = cli_arguments(name);
  spec.stdin_bytes = prompt;
  spec.deadline = limit;
  spec.working_dir = working_dir.string();
  if (auto path = child_path(*tool, env)) spec.extra_env.emplace_back("PATH", std::move(*path));

  auto run = platform::run_process(spec);
  if (!run) {
    if (run.error().code() == Error::Code::kTimeout) {
      return Unexpected{fmt::format("{} не ответил за {} с", name, limit.count() / 1000)};
    }
    return Unexpected{fmt::format("не удалось запустить {}: {}", name, run.error().detail())};
  }
  std::string out = stream_text(std::move(run->out));
  if (run->succeeded() && !text::is_blank(out)) return out;
  return Unexpected{tool_error(name, stream_text(std::move(run->err)))};
}

}  // namespace qf::app::assistant
