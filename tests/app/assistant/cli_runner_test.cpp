// The local AI tool runner against fake tools: small shell scripts put on a
// PATH and under a HOME of the test's own folder.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/assistant/assistant.h"
#include "support/eventually.h"
#include "support/files.h"

namespace qf::test {
namespace {

namespace fs = std::filesystem;
using app::assistant::CliEnvironment;
using app::assistant::find_cli_executable;
using app::assistant::run_assistant_cli;
using namespace std::chrono_literals;

// Writes an executable script.
fs::path tool(const fs::path& folder, std::string_view name, std::string_view body) {
  // Making the folder here lets a test name a nested path such as home / ".local/bin" without
  // preparing it first.
  fs::create_directories(folder);
  fs::path p = folder / std::string(name);
  // The first line makes the kernel hand the file to /bin/sh. It is not enough to start the
  // script, so the execute bits are set as a separate step.
  write_file(p, "#!/bin/sh\n" + std::string(body) + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

// The paths are built from dir, so dir has to be declared first: members are initialised in
// declaration order. Only the paths exist at the start; a folder appears once tool() or the test
// creates it.
class CliLookup : public ::testing::Test {
 protected:
  TempFolder dir;
  fs::path first = dir / "first";
  fs::path second = dir / "second";
  fs::path home = dir / "home";
  fs::path profile = dir / "profile";
};

TEST_F(CliLookup, FindsOnlyTheThreeToolsInTheirOrder) {
  tool(first, "claude", "exit 0");
  // This file exists and can be executed, so the "Claude" case can only come back empty because of
  // its name.
  tool(first, "Claude", "exit 0");
  tool(first, "bash", "exit 0");
  tool(second, "claude", "exit 0");
  tool(second, "codex", "exit 0");
  // Folders normally carry execute bits too, so a check of those bits alone would accept this one.
  // The lookup has to go past it to the real file in second.
  fs::create_directories(first / "codex");  // a folder named like the tool
  tool(second, "gemini", "exit 0");
  ::chmod((second / "gemini").c_str(), 0644);  // not executable
  tool(home / ".local/bin", "gemini", "exit 0");
  // The home copy and this one are both valid, so the case that sets both variables shows which is
  // taken: home / ".local/bin/gemini".
  tool(profile / "bin", "gemini", "exit 0");
  // The version is a folder name that is not known beforehand, so the lookup has to list the
  // folder above it.
  tool(home / ".nvm/versions/node/v22.1.0/bin", "claude", "exit 0");

  const std::string path = first.string() + ":" + second.string();
  // The relative path really leads to second, which holds a working codex. If the lookup resolved
  // relative entries, the last case would find it instead of nothing.
  const std::string relative = fs::relative(second, fs::current_path()).string();
  struct Case {
    std::string name;
    CliEnvironment env;
    std::optional<fs::path> expected;
    const char* why;
  };
  // The three values of each environment are PATH, HOME and USERPROFILE, with nullopt for a
  // variable that is not set. A HOME that is set but does not exist still rules out USERPROFILE,
  // as the "nohome" case shows.
  const Case cases[] = {
      {"claude", {path, std::nullopt, std::nullopt}, first / "claude", "an earlier PATH folder wins"},
      {"Claude", {path, std::nullopt, std::nullopt}, std::nullopt, "names are exact, lower case"},
      {"bash", {path, std::nullopt, std::nullopt}, std::nullopt, "only the three tools are ever looked up"},
      {"codex", {path, std::nullopt, std::nullopt}, second / "codex", "a folder named codex is no executable"},
      {"gemini", {path, std::nullopt, std::nullopt}, std::nullopt, "a file without the execute bit is skipped"},
      {"gemini", {path, home.string(), profile.string()}, home / ".local/bin/gemini", "HOME's folders are searched"},
      {"gemini", {std::nullopt, std::nullopt, profile.string()}, profile / "bin/gemini",
       "USERPROFILE stands in for a missing HOME"},
      {"gemini", {std::nullopt, dir.path().string() + "/nohome", profile.string()}, std::nullopt,
       "HOME wins over USERPROFILE: its folders are not searched"},
      {"claude", {std::nullopt, home.string(), std::nullopt}, home / ".nvm/versions/node/v22.1.0/bin/claude",
       "every installed node version's bin folder"},
      {"codex", {"::" + relative, std::nullopt, std::nullopt}, std::nullopt,
       "empty and relative PATH entries are skipped (they resolve against our working folder)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(find_cli_executable(c.name, c.env), c.expected);
  }
}

// The fake tools' folder stands before the system folders, so a fake is found ahead of a real tool
// of the same name. HOME and USERPROFILE stay unset, which keeps tools installed for the current
// user out of the lookup.
class CliRun : public ::testing::Test {
 protected:
  // The tools' own commands (sh, cat, sleep …) come from the system folders.
  CliEnvironment env() const { return CliEnvironment{bin.string() + ":/usr/bin:/bin", std::nullopt, std::nullopt}; }
  // The default limit is far longer than the scripts need, so only a test that passes its own
  // short limit is meant to reach it.
  TextResult<std::string> run(std::string_view name, const std::string& prompt = "hello",
                                              std::chrono::milliseconds limit = 60s) {
    return run_assistant_cli(name, prompt, work, env(), limit);
  }
  TempFolder dir;
  fs::path bin = dir / "bin";
  // The working folder must exist before a run, so it is created while the member is initialised.
  // This reads dir, which therefore has to stay declared above it.
  fs::path work = [this] {
    fs::create_directories(dir / "work");
    return dir / "work";
  }();
};

// Each tool gets its fixed arguments, the working folder and the whole prompt
// on standard input; the answer keeps its trailing line break; the child's
// PATH starts with the tool's own folder.
TEST_F(CliRun, ArgumentsFolderAndInputPerTool) {
  // Brackets around each argument show where one ends: "[Answer the request above.]" is one
  // argument, not four. The expansion ${PATH%%:*} drops everything from the first colon on and
  // leaves the first PATH entry. The final cat copies standard input to the answer.
  const std::string echo =
      "for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; pwd; echo \"${PATH%%:*}\"; cat";
  for (const char* name : {"claude", "gemini", "codex"}) tool(bin, name, echo);
  struct Case {
    std::string name;
    std::string args;
  };
  const Case cases[] = {
      {"claude", "[-p]"},
      {"gemini", "[-p][Answer the request above.]"},
      {"codex", "[exec][--skip-git-repo-check][-]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = run(c.name, "line one\nline two\n");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, c.args + "\n" + work.string() + "\n" + bin.string() + "\nline one\nline two\n");
  }
}

TEST_F(CliRun, ResultsAndErrorTexts) {
  std::string long_line;
  for (int i = 0; i < 1'000; ++i) long_line += "ж";
  // The cut is made in bytes, and 600 is a multiple of two, so no letter is split.
  const std::string cut = long_line.substr(0, 600);  // 300 two-byte characters
  struct Case {
    std::string script;
    std::string expected;  // "=" prefix: the answer; otherwise the error
    const char* why;
  };
  // In the second case the trimmed error output is "first line", a line break and " last line".
  // The last line keeps its own leading blank, which is why two blanks follow the colon. "LOGIN"
  // brings the hint as well, so letter case does not matter there. The bytes 0377 and 0376 never
  // occur in valid UTF-8.
  const Case cases[] = {
      {"echo answer", "=answer\n", "exit 0 with output: the output as printed"},
      {"echo '  '; echo 'first line' >&2; echo ' last line ' >&2", "claude вернул ошибку:  last line",
       "exit 0 with only white space: the error from standard error (the last line of the trimmed whole)"},
      {"echo answer; echo 'oops' >&2; exit 2", "claude вернул ошибку: oops", "exit 2 discards the output"},
      {"exit 2", "claude вернул ошибку: ", "no error output: the text ends after the colon"},
      {"echo 'Please LOGIN first' >&2; exit 1",
       "claude вернул ошибку: Please LOGIN first — войдите в claude в терминале", "login on the last line: the hint"},
      {"echo 'not authorised' >&2; exit 1", "claude вернул ошибку: not authorised — войдите в claude в терминале",
       "auth anywhere in the last line"},
      {"echo 'auth failed' >&2; echo 'try again' >&2; exit 1", "claude вернул ошибку: try again",
       "auth on an earlier line only: no hint"},
      {"printf 'x\\n%s\\n' '" + long_line + "' >&2; exit 3", "claude вернул ошибку: " + cut,
       "a 1,000-character last line gives 300 characters"},
      {"printf '\\377\\376'; echo bad >&2", "claude вернул ошибку: bad",
       "output that is not UTF-8 counts as empty"},
      {"kill -9 $$", "claude вернул ошибку: ", "a tool killed by a signal failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case overwrites the same script, and each run starts a new process that reads the new
    // text.
    tool(bin, "claude", c.script);
    auto r = run("claude");
    if (c.expected[0] == '=') {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, c.expected.substr(1));
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error(), c.expected);
    }
  }
}

TEST_F(CliRun, StartFailures) {
  auto missing = run("codex");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "codex не найден на этом компьютере");

  tool(bin, "codex", "echo hi");
  // This calls the runner directly because run() passes the existing work folder. The tool is
  // installed by now, so the folder is the only thing missing.
  auto no_folder = run_assistant_cli("codex", "x", dir / "gone", env(), 60s);
  ASSERT_FALSE(no_folder.has_value());
  // Only the start of the text is compared; what follows the colon is left open.
  EXPECT_EQ(no_folder.error().rfind("не удалось запустить codex: ", 0), 0u) << no_folder.error();
}

// A prompt of several MB reaches the tool whole while the tool writes a
// large answer before it reads anything: neither side may wait for the
// other.
TEST_F(CliRun, LargePromptWhileTheToolWritesFirst) {
  // The tool prints 3,000,000 letters and a line break, then counts its input. Pipes hold far less
  // than either side sends, so a runner that wrote the whole prompt before reading would block,
  // and so would the tool.
  tool(bin, "claude", "head -c 3000000 /dev/zero | tr '\\0' a; echo; wc -c");
  const std::string prompt(5'000'000, 'p');
  auto r = run("claude", prompt);
  ASSERT_TRUE(r.has_value()) << r.error();
  // substr throws when its start lies past the end, so the length is checked first.
  ASSERT_GT(r->size(), 3'000'001u);
  EXPECT_EQ(r->substr(3'000'001), "5000000\n");
}

TEST_F(CliRun, ToolThatClosesItsInputAtOnce) {
  // The script closes standard input without reading. Writing to a pipe that has no reader fails
  // with EPIPE and by default raises SIGPIPE, which would end the test process. The run must still
  // return the output.
  tool(bin, "gemini", "exec 0<&-; echo done");
  auto r = run("gemini", std::string(4'000'000, 'q'));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "done\n");
}

// Signal 0 delivers nothing and only tests whether the process can be signalled. A killed process
// that has not been reaped still counts as present, so callers have to poll.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0; }

// At the limit the whole process group goes, a child the tool started too.
TEST_F(CliRun, TimeLimitKillsTheToolAndItsChildren) {
  const fs::path pid_file = dir / "child.pid";
  // The background child's id is written before the second sleep, which keeps the tool itself
  // running past the limit.
  tool(bin, "codex", "sleep 1000 & echo $! > '" + pid_file.string() + "'; sleep 1000");
  auto r = run("codex", "x", 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "codex не ответил за 1 с");
  const pid_t child = std::stoi(read_file(pid_file));
  EXPECT_TRUE(eventually([&] { return process_gone(child); }));
}

// A process the tool leaves behind that holds the output pipes open does
// not keep the run waiting once the tool itself has exited.
TEST_F(CliRun, LeftoverChildHoldingThePipesDoesNotHang) {
  const fs::path pid_file = dir / "leftover.pid";
  // The sleeping child inherits standard output and standard error, so the pipes do not reach end
  // of file when the shell exits. Its id is on disk before "answer" is printed, and the test uses
  // it at the end to kill the child.
  tool(bin, "claude", "sleep 1000 & echo $! > '" + pid_file.string() + "'; echo answer");
  auto r = run("claude");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "answer\n");
  ::kill(std::stoi(read_file(pid_file)), SIGKILL);
}

}  // namespace
}  // namespace qf::test
