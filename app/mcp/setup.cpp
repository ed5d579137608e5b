// The setup texts that add this executable to AI tools as the tool server
// "quillfern".
#include <unistd.h>

#include <vector>

#include "app/mcp/mcp.h"
#include "app/mcp/mcp_commands.h"

namespace qf::app {
namespace {

struct Snippet {
  std::string_view id;
  std::string_view agent;
  std::string_view how;
  std::string code;
};

// The path for a POSIX shell: single quotes keep every character literal
// ($, `, \ and " included); a single quote itself becomes '\''.
std::string shell_quoted(std::string_view path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// The path as a TOML basic string. Its escapes are JSON's, except that
// TOML also refuses a raw DEL, which JSON leaves as it is.
std::string toml_string(std::string_view path) {
  std::string json;
  json::append_string(json, path);
  std::string out;
  for (char c : json) {
    if (c == '\x7F') {
      out += "\\u007F";
    } else {
      out += c;
    }
  }
  return out;
}

std::string json_config(std::string_view path) {
  std::string command;
  json::append_string(command, path);
  return "{\n"
         "  \"mcpServers\": {\n"
         "    \"quillfern\": {\n"
         "      \"args\": [\n"
         "        \"--mcp\"\n"
         "      ],\n"
         "      \"command\": " + command + "\n"
         "    }\n"
         "  }\n"
         "}";
}

}  // namespace

std::string agent_setup_json(std::string_view exe) {
  const std::string config = json_config(exe);
  const Snippet snippets[] = {
      {"claude", "Claude Code", "Выполните в терминале:",
       "claude mcp add --scope user quillfern -- " + shell_quoted(exe) + " --mcp"},
      {"gemini", "Gemini CLI",
       "Добавьте в файл ~/.gemini/settings.json (на Windows: %USERPROFILE%\\.gemini\\settings.json):", config},
      {"codex", "Codex (OpenAI)", "Добавьте в файл ~/.codex/config.toml:",
       "[mcp_servers.quillfern]\ncommand = " + toml_string(exe) + "\nargs = [\"--mcp\"]"},
      {"other", "Другие (Claude Desktop, Cursor, ChatGPT Desktop…)",
       "Стандартный MCP-конфиг — вставьте в настройки MCP-серверов приложения:", config},
  };
  // Keys in the order the page reads them, not sorted.
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("exe");
  w.string(exe);
  w.key("snippets");
  w.begin_array();
  for (const auto& s : snippets) {
    w.begin_object();
    w.key("id");
    w.string(s.id);
    w.key("agent");
    w.string(s.agent);
    w.key("how");
    w.string(s.how);
    w.key("code");
    w.string(s.code);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

std::string running_executable_path() {
  // PATH_MAX is no real bound on Linux; grow until the link fits.
  std::vector<char> buffer(4096);
  for (int i = 0; i < 8; ++i) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buffer.size()) {
      return text::to_valid_utf8(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    buffer.resize(buffer.size() * 2);
  }
  return {};
}

commands::CommandOutcome get_agent_setup_command(commands::CommandEnv&, const commands::Args&) {
  return commands::reply_json(agent_setup_json(running_executable_path()));
}

}  // namespace qf::app
