// The setup texts: each form of the path quoted so that the shell, TOML and
// JSON read back exactly the path.
#include <gtest/gtest.h>

#include <unistd.h>

#include "app/mcp/mcp.h"
#include "app/platform/process.h"

namespace qf::test {
namespace {

using json::Value;

// The parsed reply taken apart: the path it reports and the code text of each of the four
// snippets, with the JSON escapes already undone.
struct SetupTexts {
  std::string exe;
  std::string claude, gemini, codex, other;
};

// Failures are thrown because the ASSERT macros work only in functions returning void; GoogleTest
// reports an exception as a failure of the running test. The strings are copied out, so the result
// does not depend on the parsed value, which ends with this function.
SetupTexts setup_of(std::string_view exe) {
  const std::string text = app::agent_setup_json(exe);
  auto v = json::parse(text);
  if (!v) throw std::runtime_error(v.error().display());
  SetupTexts s;
  s.exe = v->find("exe")->as_string();
  const auto& snippets = v->find("snippets")->as_array();
  if (snippets.size() != 4) throw std::runtime_error("four snippets");
  // Snippets are picked by position, after the count check has made the four indexes valid. The
  // ids are not looked at here; the field order test is what ties each position to its agent.
  s.claude = snippets[0].find("code")->as_string();
  s.gemini = snippets[1].find("code")->as_string();
  s.codex = snippets[2].find("code")->as_string();
  s.other = snippets[3].find("code")->as_string();
  return s;
}

// Expects the command as a finished JSON string, quotes and escapes included, and pastes it in
// unchanged. The layout is part of the expectation: two spaces per level, "args" before "command",
// and no line break at the end.
std::string json_config(std::string_view command_json) {
  return "{\n  \"mcpServers\": {\n    \"quillfern\": {\n      \"args\": [\n        \"--mcp\"\n      ],\n"
         "      \"command\": " + std::string(command_json) + "\n    }\n  }\n}";
}

// The raw strings use the delimiter j because the text itself contains a parenthesis followed by a
// quote, which would end a plain raw string early. The adjacent pieces join into one line.
TEST(AgentSetup, ReplyInFieldOrder) {
  // Keys in the order the page reads them, not sorted; the instructions as
  // given, the backslashes of the Windows hint single characters.
  EXPECT_EQ(app::agent_setup_json("/opt/q"),
            R"j({"exe":"/opt/q","snippets":[)j"
            R"j({"id":"claude","agent":"Claude Code","how":"Выполните в терминале:",)j"
            R"j("code":"claude mcp add --scope user quillfern -- '/opt/q' --mcp"},)j"
            R"j({"id":"gemini","agent":"Gemini CLI","how":"Добавьте в файл ~/.gemini/settings.json (на Windows: %USERPROFILE%\\.gemini\\settings.json):",)j"
            R"j("code":"{\n  \"mcpServers\": {\n    \"quillfern\": {\n      \"args\": [\n        \"--mcp\"\n      ],\n      \"command\": \"/opt/q\"\n    }\n  }\n}"},)j"
            R"j({"id":"codex","agent":"Codex (OpenAI)","how":"Добавьте в файл ~/.codex/config.toml:",)j"
            R"j("code":"[mcp_servers.quillfern]\ncommand = \"/opt/q\"\nargs = [\"--mcp\"]"},)j"
            R"j({"id":"other","agent":"Другие (Claude Desktop, Cursor, ChatGPT Desktop…)",)j"
            R"j("how":"Стандартный MCP-конфиг — вставьте в настройки MCP-серверов приложения:",)j"
            R"j("code":"{\n  \"mcpServers\": {\n    \"quillfern\": {\n      \"args\": [\n        \"--mcp\"\n      ],\n      \"command\": \"/opt/q\"\n    }\n  }\n}"}]})j");
}

// Checks each path in two ways: against the expected quoted text, and by letting a real shell and
// the JSON parser read it back.
TEST(AgentSetup, PathsAreQuotedForEachForm) {
  struct Case {
    std::string path;
    std::string shell;    // the quoted path in the shell command
    std::string toml;     // the TOML string
    std::string json;     // the JSON string
    const char* why;
  };
  const Case cases[] = {
      {"/home/anna/Программы/quillfern", "'/home/anna/Программы/quillfern'", "\"/home/anna/Программы/quillfern\"",
       "\"/home/anna/Программы/quillfern\"", "non-ASCII unchanged everywhere"},
      {R"(/opt/a\b)", R"('/opt/a\b')", R"("/opt/a\\b")", R"("/opt/a\\b")", "a backslash: doubled in TOML and JSON"},
      {R"(/x/$HOME `id` "q")", R"('/x/$HOME `id` "q"')", R"("/x/$HOME `id` \"q\"")", R"("/x/$HOME `id` \"q\"")",
       "shell specials stay literal inside single quotes"},
      {"/x/it's", R"('/x/it'\''s')", R"("/x/it's")", R"("/x/it's")", "a single quote closes, escapes, reopens"},
      {"/x/a\tb\x7f", "'/x/a\tb\x7f'", R"("/x/a\tb\u007F")", "\"/x/a\\tb\x7f\"", "control characters escaped"},
      {"", "''", R"("")", R"("")", "no path: empty strings, still well-formed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const SetupTexts s = setup_of(c.path);
    EXPECT_EQ(s.exe, c.path);
    EXPECT_EQ(s.claude, "claude mcp add --scope user quillfern -- " + c.shell + " --mcp");
    EXPECT_EQ(s.codex, "[mcp_servers.quillfern]\ncommand = " + c.toml + "\nargs = [\"--mcp\"]");
    EXPECT_EQ(s.gemini, json_config(c.json));
    EXPECT_EQ(s.other, s.gemini);
    // A POSIX shell reads the command's quoted word back as the path.
    const std::string prefix = "claude mcp add --scope user quillfern -- ";
    // Cuts off the prefix and the six characters of " --mcp", leaving just the quoted path. For an
    // empty path the two quotes remain, which the shell reads as one empty argument.
    const std::string word = s.claude.substr(prefix.size(), s.claude.size() - prefix.size() - 6);
    app::platform::ProcessSpec spec;
    spec.program = "/bin/sh";
    // The path is an argument to printf and not its format, so backslashes and percent signs in it
    // are printed unchanged, and no line break is added that would spoil the comparison.
    spec.args = {"-c", "printf '%s' " + word};
    spec.deadline = std::chrono::milliseconds(10'000);
    auto shell = app::platform::run_process(spec);
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->out, c.path);
    // The JSON form reads back as the path.
    auto config = json::parse(s.gemini);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->find("mcpServers")->find("quillfern")->find("command")->as_string(), c.path);
  }
}

TEST(AgentSetup, ExecutablePathIsThisProcess) {
  const std::string exe = app::running_executable_path();
  ASSERT_FALSE(exe.empty());
  // An absolute path means the same program whatever directory the agent starts it from. Calling
  // front() relies on the check for an empty string just above.
  EXPECT_EQ(exe.front(), '/');
  EXPECT_EQ(::access(exe.c_str(), X_OK), 0);
  EXPECT_EQ(app::running_executable_path(), exe) << "the same on every call";
}

}  // namespace
}  // namespace qf::test
