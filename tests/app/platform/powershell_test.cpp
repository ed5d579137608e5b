/*
 * Runs scripts through a fake PowerShell and compares what it received with what was meant. A
 * script travels as one Base64 argument of UTF-16 text, and its output comes back with invalid
 * UTF-8 replaced. File names go inside the script as Base64 literals, so their characters are
 * never parsed as code. The fake must exist before run_powershell is called, since it is found
 * through the search path; its answers are set before a run, and what it received is read
 * afterwards.
 */
#include "app/platform/powershell.h"
#include "core/text/unicode.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/fake_powershell/fake_powershell.h"

namespace {

using qf::app::platform::encode_powershell_command;
using qf::app::platform::file_drop_list_script;
using qf::app::platform::powershell_text;
using qf::app::platform::run_powershell;
using qf::text::to_valid_utf8;
using qf::testing::FakePowerShell;

// PowerShell expects the command as UTF-16 with the low byte first. For "ab" the bytes are 61 00
// 62 00, which give YQBiAA==. U+1F600 becomes the pair D83D DE00, stored as 3D D8 00 DE.
TEST(EncodePowerShellCommand, Utf16LittleEndianInBase64) {
  struct Case {
    const char* script;
    const char* encoded;
  };
  const Case cases[] = {
      {"Write-Output ok", "VwByAGkAdABlAC0ATwB1AHQAcAB1AHQAIABvAGsA"},
      {"", ""},
      {"ab", "YQBiAA=="},          // 4 bytes: two padding characters
      {"\u00e9", "6QA="},          // 2 bytes: one padding character
      {"\U0001F600", "PdgA3g=="},  // outside the BMP: a surrogate pair, low byte first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(encode_powershell_command(c.script), c.encoded);
  }
}

// A sequence that starts well and breaks off is replaced once, as E2 82 could still have become a
// character. Where the second byte already rules the sequence out, each byte is replaced by
// itself: A0 may not follow ED, nor 90 follow F4, which gives three and four replacements. C0 can
// never start a character, so it and the byte after it count separately.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
  struct Case {
    const char* why;
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const Case cases[] = {
      {"valid text unchanged", "Привет, ok \xF0\x9F\x98\x80", "Привет, ok \xF0\x9F\x98\x80"},
      {"lone continuation byte", "a\x80z", "a" + r + "z"},
      {"truncated 3-byte sequence is one replacement", "a\xE2\x82z", "a" + r + "z"},
      {"truncated at the end", "a\xE2\x82", "a" + r},
      {"overlong encoding", "\xC0\xAF", r + r},
      {"encoded surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"byte never valid", "\xFF", r},
      {"NUL is kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(to_valid_utf8(c.in), c.out);
  }
}

class RunPowerShell : public ::testing::Test {
 protected:
  // The fixture is built anew for each test, so answers set in one do not carry over to the next.
  FakePowerShell fake_;
};

TEST_F(RunPowerShell, PassesTheExactArgumentVectorAndScript) {
  // Quotes, a dollar sign, line breaks and characters outside ASCII would each need care on a
  // command line. Encoded, the script holds only Base64 characters.
  const std::string script = "Write-Output 'Файл «отчёт».txt' \U0001F600\n$x = 1\n";
  fake_.set_stdout("done\n");
  auto r = run_powershell(script);
  // Two questions are kept apart: a missing value means that PowerShell could not be run, while
  // success tells how the script ended.
  ASSERT_TRUE(r.has_value()) << r.error().detail();
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->stdout_text, "done\n");
  const std::vector<std::string> expected_argv = {
      "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
      encode_powershell_command(script)};
  EXPECT_EQ(fake_.argv(), expected_argv);
  EXPECT_EQ(fake_.script(), script);  // non-ASCII survives the UTF-16 round trip
  // Standard input must be at its end from the start, so that a script which reads it gets nothing
  // and does not wait.
  EXPECT_EQ(fake_.stdin_status(), "0") << "standard input was not at its end";
  EXPECT_EQ(fake_.stdin_bytes(), "");
}

// Success follows the exit code alone: text on standard error does not make a run fail, and a
// failing script still returns a value with what it printed. Line ends stay as they came, \r\n
// included.
TEST_F(RunPowerShell, OutcomeFollowsExitCodeAndOutput) {
  struct Case {
    const char* why;
    std::string out;
    std::size_t err_bytes;
    int exit_code;
    bool success;
    std::string stdout_text;
  };
  const std::string canned = "RULE|Allow|Any|C:\\Q\\quillfern.exe\r\nNET|Home|Private\r\n";
  const Case cases[] = {
      {"output and exit 0", canned, 0, 0, true, canned},
      // Far more than a pipe holds, written before any standard output: a
      // runner reading standard output to its end first would stall here.
      {"1 MiB on stderr first", canned, 1u << 20, 0, true, canned},
      {"stderr only", "", 1u << 20, 0, true, ""},
      {"failing script keeps its output", "partial\n", 1000, 1, false, "partial\n"},
      {"other exit code", "", 0, 5, false, ""},
      {"invalid UTF-8 replaced", "caf\xE9\n", 0, 0, true, "caf\xEF\xBF\xBD\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // One fake serves all the rows, so each row sets all three answers; one left out would keep
    // the value of the row before.
    fake_.set_stdout(c.out);
    fake_.set_stderr_bytes(c.err_bytes);
    fake_.set_exit_code(c.exit_code);
    auto r = run_powershell("Get-Something");  // a stall here is a hang that ctest's timeout ends
    ASSERT_TRUE(r.has_value()) << r.error().detail();
    EXPECT_EQ(r->success, c.success);
    EXPECT_EQ(r->stdout_text, c.stdout_text);
  }
}

TEST_F(RunPowerShell, MissingProgramIsAnError) {
  fake_.remove_from_path();
  auto r = run_powershell("Write-Output ok");
  ASSERT_FALSE(r.has_value());
  // The name of the program followed by the system's own text for ENOENT.
  EXPECT_EQ(r.error().detail(), "powershell: No such file or directory");
}

// Every Base64 text literal in a script, with the literal removed from the
// script text.
std::vector<std::string> strip_text_literals(std::string& script) {
  // The pattern allows only Base64 characters between the quotes, so a match cannot run past the
  // end of its literal into the next one.
  static const std::regex kLiteral(R"(\[System\.Text\.Encoding\]::UTF8\.GetString\(\[System\.Convert\]::FromBase64String\('[A-Za-z0-9+/=]*'\)\))");
  std::vector<std::string> found;
  // The matches refer to the script's own characters, so they are copied out before the script is
  // overwritten below.
  for (std::sregex_iterator it(script.begin(), script.end(), kLiteral), end; it != end; ++it) found.push_back(it->str());
  script = std::regex_replace(script, kLiteral, "<text>");
  return found;
}

// File names come from other devices. Whatever quotes they hold, each must
// reach PowerShell as data, byte for byte, and never as script text.
TEST_F(RunPowerShell, FileNamesReachPowerShellIntactAndRunNothing) {
  // PowerShell also takes the typographic quotes U+2018 to U+201B as single quotes, so doubling
  // the plain one would not be enough. The dollar sign and the backtick have a meaning inside
  // double quotes.
  const std::vector<std::string> paths = {
      "/home/ann/O'Brien/report.txt",
      "/home/ann/it\u2019s \u2018quoted\u2019 \u201Aand\u201B.txt",
      "/tmp/x'); Remove-Item -Recurse C:\\ ; ('",
      "/tmp/x\u2019); Start-Process calc; (\u2018",
      "/tmp/$(Invoke-Expression evil) `n \"dq\".txt",
      "/tmp/\u0444\u0430\u0439\u043b \U0001F600.txt",
      "",
  };
  const std::string script = file_drop_list_script(paths);

  std::string rest = script;
  EXPECT_EQ(strip_text_literals(rest).size(), paths.size());
  // The rest is compared whole: a single character of a name that ended up outside its literal
  // would show here.
  EXPECT_EQ(rest,
            "Add-Type -AssemblyName System.Windows.Forms\n"
            "$c = New-Object System.Collections.Specialized.StringCollection\n"
            "[void]$c.Add(<text>)\n[void]$c.Add(<text>)\n[void]$c.Add(<text>)\n[void]$c.Add(<text>)\n"
            "[void]$c.Add(<text>)\n[void]$c.Add(<text>)\n[void]$c.Add(<text>)\n"
            "[System.Windows.Forms.Clipboard]::SetFileDropList($c)\n"
            "Write-Output ok\n");

  fake_.set_stdout("ok\n");
  auto r = run_powershell(script);
  ASSERT_TRUE(r.has_value()) << r.error().detail();
  EXPECT_EQ(fake_.script(), script);
  // The fake decodes the literals again, and the names must come back equal and in their order.
  EXPECT_EQ(fake_.values(), paths);
}

// File names on Linux may hold any bytes but a slash and NUL, valid UTF-8 or not. Here the one
// byte FF turns into the three bytes of U+FFFD and the rest of the name is kept.
TEST(PowerShellText, InvalidUtf8InAValueIsReplaced) {
  FakePowerShell fake;
  auto r = run_powershell("$v = " + powershell_text("bad\xFF name") + "\n");
  ASSERT_TRUE(r.has_value()) << r.error().detail();
  EXPECT_EQ(fake.values(), std::vector<std::string>{"bad\xEF\xBF\xBD name"});
}

}  // namespace
