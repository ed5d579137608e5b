// The setup texts that add this executable to AI tools as the tool server
// "quillfern".
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "app/mcp/mcp.h"
#include "app/mcp/mcp_commands.h"

namespace qf::app {
namespace {

struct Snippet {
  std::string id;
  std::string agent;
  std::string how;
  std::string code;
};

// What get_agent_setup answers; keys in the order the page reads them.
struct AgentSetup {
  std::string exe;
  std::vector<Snippet> snippets;
};

const json::Record<AgentSetup>& agent_setup_record() {
  static const json::Record<Snippet> snippet("Snippet", {
      json::field<&Snippet::id>("id"),
      json::field<&Snippet::agent>("agent"),
      json::field<&Snippet::how>("how"),
      json::field<&Snippet::code>("code"),
  });
  static const json::Record<AgentSetup> r("AgentSetup", {
      json::field<&AgentSetup::exe>("exe"),
      json::field<&AgentSetup::snippets>("snippets", json::list_of(snippet)),
  });
  return r;
}

// The tool servers' configuration document most AI tools read:
// {"mcpServers": {"quillfern": {"args": ["--mcp"], "command": <path>}}},
// in the pretty form.
struct ServerEntry {
  std::vector<std::string> args;
  std::string command;
};
struct ServersConfig {
  std::map<std::string, ServerEntry> mcp_servers;
};

const json::Record<ServersConfig>& servers_config_record() {
  static const json::Record<ServerEntry> entry("ServerEntry", {
      json::field<&ServerEntry::args>("args"),
      json::field<&ServerEntry::command>("command"),
  });
  static const json::Record<ServersConfig> r("ServersConfig", {
      json::field<&ServersConfig::mcp_servers>("mcpServers", json::map_of(entry)),
  });
  return r;
}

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
  return servers_config_record().to_pretty(ServersConfig{{{"quillfern", ServerEntry{{"--mcp"}, std::string(path)}}}});
}

}  // namespace

std::string agent_setup_json(std::string_view exe) {
  const std::string config = json_config(exe);
  AgentSetup setup{std::string(exe), {
      {"claude", "Claude Code", "Выполните в терминале:",
       "claude mcp add --scope user quillfern -- " + shell_quoted(exe) + " --mcp"},
      {"gemini", "Gemini CLI",
       "Добавьте в файл ~/.gemini/settings.json (на Windows: %USERPROFILE%\\.gemini\\settings.json):", config},
      {"codex", "Codex (OpenAI)", "Добавьте в файл ~/.codex/config.toml:",
       "[mcp_servers.quillfern]\ncommand = " + toml_string(exe) + "\nargs = [\"--mcp\"]"},
      {"other", "Другие (Claude Desktop, Cursor, ChatGPT Desktop…)",
       "Стандартный MCP-конфиг — вставьте в настройки MCP-серверов приложения:", config},
  }};
  return agent_setup_record().to_compact(setup);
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
