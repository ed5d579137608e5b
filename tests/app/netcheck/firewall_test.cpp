/*
 * Checks how the text printed by a firewall query becomes a verdict for each network, and how the
 * program's path travels into the PowerShell scripts that query and repair the rules. The parser
 * is tested first on plain strings, then the script texts are compared piece by piece. The fixture
 * tests at the end run the same functions against a fake PowerShell and use the parser's result as
 * the expected status, so they rely on the table of parser cases being right.
 */
#include "app/netcheck/firewall.h"

#include <gtest/gtest.h>

#include <regex>

#include "app/platform/powershell.h"
#include "support/fake_powershell/fake_powershell.h"

namespace {

using qf::app::netcheck::FirewallNetwork;
using qf::app::netcheck::FirewallStatus;
using qf::app::netcheck::parse_firewall_status;
using qf::testing::FakePowerShell;

// An expected network written with plain literals; the loop below turns it into a FirewallNetwork,
// so the field order must match that type's.
struct Net {
  const char* name;
  const char* category;
  bool allowed;
};

TEST(ParseFirewallStatus, DecidesEachNetworkFromTheRules) {
  struct Case {
    const char* why;
    std::string output;
    std::vector<Net> networks;
    // True in the cases that list at least one network and have every listed one allowed; an empty
    // list gives false.
    bool ok;
  };
  // Input lines are RULE|action|profiles|program and NET|name|category. In the fourth case the
  // field "Private, Public" allows Home and Cafe, but Corp, listed as Domain, matches no rule, so
  // it stays false and ok with it. Lines with a field too many or too few are dropped.
  const Case cases[] = {
      {"allow rule for Any covers every network",
       "RULE|Allow|Any|C:\\Q\\quillfern.exe\nNET|Home|Private\nNET|Cafe|Public\n",
       {{"Home", "Private", true}, {"Cafe", "Public", true}},
       true},
      {"a block rule for Public wins over allow Any",
       "RULE|Allow|Any|C:\\Q\\quillfern.exe\nRULE|Block|Public|C:\\Q\\quillfern.exe\nNET|Home|Private\nNET|Cafe|Public\n",
       {{"Home", "Private", true}, {"Cafe", "Public", false}},
       false},
      {"DomainAuthenticated is listed as Domain and matched as Domain",
       "RULE|Allow|Domain|C:\\q.exe\nNET|Corp|DomainAuthenticated\n",
       {{"Corp", "Domain", true}},
       true},
      {"two profiles in one field count for both",
       "RULE|Allow|Private, Public|C:\\q.exe\nNET|Home|Private\nNET|Cafe|Public\nNET|Corp|DomainAuthenticated\n",
       {{"Home", "Private", true}, {"Cafe", "Public", true}, {"Corp", "Domain", false}},
       false},
      {"action and profile compared without letter case",
       "RULE|ALLOW|public|C:\\q.exe\nNET|Cafe|Public\n",
       {{"Cafe", "Public", true}},
       true},
      {"any action other than allow blocks",
       "RULE|Allow|Any|C:\\q.exe\nRULE|NotConfigured|PRIVATE|C:\\q.exe\nNET|Home|Private\n",
       {{"Home", "Private", false}},
       false},
      {"an action merely starting with allow blocks",
       "RULE|Allowed|Any|C:\\q.exe\nNET|Home|Private\n",
       {{"Home", "Private", false}},
       false},
      {"no rules: nothing allowed", "NET|Home|Private\n", {{"Home", "Private", false}}, false},
      {"no networks: not ok even with allow Any", "RULE|Allow|Any|C:\\q.exe\n", {}, false},
      {"empty output", "", {}, false},
      {"a network name with | is ignored",
       "RULE|Allow|Any|C:\\q.exe\nNET|Home|Guest|Private\nNET|Cafe|Public\n",
       {{"Cafe", "Public", true}},
       true},
      {"CRLF, surrounding blanks and foreign lines",
       "WARNING: something\r\n  NET|Home|Private  \r\nnet|lower|Private\r\nRULE|Allow|Any\r\nRULE|Allow|Any|C:\\q.exe\r\n",
       {{"Home", "Private", true}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const FirewallStatus s = parse_firewall_status(c.output);
    std::vector<FirewallNetwork> expected;
    for (const auto& n : c.networks) expected.push_back({n.name, n.category, n.allowed});
    // Holds even for empty output: finding nothing is neither an unsupported platform nor an
    // error.
    EXPECT_TRUE(s.supported);
    EXPECT_EQ(s.networks, expected);
    EXPECT_EQ(s.ok, c.ok);
    EXPECT_EQ(s.error, std::nullopt);
  }
}

TEST(ParseFirewallStatus, ListsRulesInOutputOrder) {
  // The NET line between the two rules must not appear in the list or disturb its order, and the
  // program's path keeps its letter case.
  const FirewallStatus s = parse_firewall_status(
      "RULE|Allow|Private, Public|C:\\Program Files\\Q\\quillfern.exe\n"
      "NET|Home|Private\n"
      "RULE|Block|Any|D:\\old\\QUILLFERN.EXE\n");
  const std::vector<std::string> expected = {
      "Allow \u00B7 Private, Public \u00B7 C:\\Program Files\\Q\\quillfern.exe",
      "Block \u00B7 Any \u00B7 D:\\old\\QUILLFERN.EXE",
  };
  EXPECT_EQ(s.rules, expected);
}

TEST(FirewallOnLinux, CheckIsEmptyAndRepairRefuses) {
  const FirewallStatus s = qf::app::netcheck::read_firewall_status();
  EXPECT_EQ(s, qf::app::netcheck::empty_firewall_status());
  EXPECT_FALSE(s.supported);
  EXPECT_TRUE(s.networks.empty());
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_TRUE(s.rules.empty());

  auto fix = qf::app::netcheck::fix_firewall();
  // Must stop the test here, because the next lines read error(), which needs a result without a
  // value.
  ASSERT_FALSE(fix.has_value());
  EXPECT_EQ(fix.error().code(), qf::Error::Code::kUnsupported);
  EXPECT_EQ(fix.error().detail(), qf::app::netcheck::kFirewallFixUnsupported);
}

// Our own path may hold any quote; it reaches PowerShell as data.
constexpr const char* kExe = "C:\\Users\\O'Brien\u2019s \u2018x\u2019\\$(calc)\\quillfern.exe";

// The script with its one text literal taken out, so what remains is fixed
// text that no path can change.
std::string without_text_literal(std::string script) {
  // The Base64 alphabet has no quote, so the match ends at the literal's own closing quote. A
  // literal of another shape would stay in the text and fail the checks on it.
  static const std::regex kLiteral(
      R"(\[System\.Text\.Encoding\]::UTF8\.GetString\(\[System\.Convert\]::FromBase64String\('[A-Za-z0-9+/=]*'\)\))");
  return std::regex_replace(script, kLiteral, "<exe>");
}

TEST(FirewallScripts, PathTravelsOnlyAsBase64) {
  for (const std::string& script : {qf::app::netcheck::firewall_status_script(kExe), qf::app::netcheck::firewall_fix_script(kExe)}) {
    const std::string fixed = without_text_literal(script);
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(fixed.rfind("$exe = <exe>\n$name = Split-Path $exe -Leaf\n", 0), 0u) << script;
    // The second search begins one character past the first hit; npos means there is no further
    // use.
    EXPECT_EQ(fixed.find("<exe>", fixed.find("<exe>") + 1), std::string::npos) << "the path is used once, through $exe";
    EXPECT_EQ(fixed.find("O'Brien"), std::string::npos);
    // The unsigned type matters: where char is signed, a byte such as 0xE2 would be negative and
    // pass the comparison.
    for (unsigned char ch : fixed) EXPECT_LT(ch, 0x80) << "non-ASCII text in the fixed part of the script";
  }
  const std::string launcher = qf::app::netcheck::firewall_fix_launcher(kExe);
  // The repair script is nested as an encoded command. The launcher waits for the elevated process
  // and passes on its exit code, or exits with 1 when it got no process.
  EXPECT_EQ(launcher,
            "$p = Start-Process powershell.exe -Verb RunAs -WindowStyle Hidden -Wait -PassThru -ArgumentList "
            "'-NoProfile','-ExecutionPolicy','Bypass','-EncodedCommand','" +
                qf::app::platform::encode_powershell_command(qf::app::netcheck::firewall_fix_script(kExe)) +
                "'; if (-not $p) { exit 1 }; exit $p.ExitCode");
}

class FirewallThroughPowerShell : public ::testing::Test {
 protected:
  FakePowerShell fake_;
};

TEST_F(FirewallThroughPowerShell, StatusReadsTheScriptOutputWhateverTheExitCode) {
  const std::string output = "RULE|Allow|Any|C:\\q.exe\r\nNET|Home|Private\r\n";
  for (int exit_code : {0, 1}) {
    SCOPED_TRACE(exit_code);
    fake_.set_stdout(output);
    // 1 MiB is more than a pipe holds by default, so a runner that left stderr unread could stall
    // here.
    fake_.set_stderr_bytes(1u << 20);
    fake_.set_exit_code(exit_code);
    const FirewallStatus s = qf::app::netcheck::read_firewall_status_powershell(kExe);
    EXPECT_EQ(s, parse_firewall_status(output));
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(fake_.script(), qf::app::netcheck::firewall_status_script(kExe));
    // Exactly one value arrives, with the quotes and the $(calc) of the path unchanged.
    EXPECT_EQ(fake_.values(), std::vector<std::string>{kExe});
  }
}

TEST_F(FirewallThroughPowerShell, StatusCarriesARunnerFailure) {
  fake_.remove_from_path();
  const FirewallStatus s = qf::app::netcheck::read_firewall_status_powershell(kExe);
  // A failed run differs from an unsupported platform: supported stays true and error holds the
  // runner's text.
  EXPECT_TRUE(s.supported);
  EXPECT_TRUE(s.networks.empty());
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.error, "powershell: No such file or directory");
  EXPECT_TRUE(s.rules.empty());
}

TEST_F(FirewallThroughPowerShell, RepairOutcomes) {
  // The fake answers the launcher and the status read that follows alike.
  fake_.set_stdout("NET|Home|Private\nRULE|Allow|Any|C:\\q.exe\n");
  // Exit code 0 lets the repair go on to read the status, whose ok comes from the output set
  // above.
  fake_.set_exit_code(0);
  auto fixed = qf::app::netcheck::fix_firewall_powershell(kExe);
  ASSERT_TRUE(fixed.has_value()) << fixed.error().detail();
  EXPECT_TRUE(fixed->ok);

  fake_.set_exit_code(1);  // the elevation prompt was declined
  auto denied = qf::app::netcheck::fix_firewall_powershell(kExe);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().detail(), qf::app::netcheck::kFirewallFixDenied);
  EXPECT_EQ(fake_.script(), qf::app::netcheck::firewall_fix_launcher(kExe));
  // The inner script is the one the launcher carries in its -EncodedCommand argument.
  EXPECT_EQ(fake_.inner_script(), qf::app::netcheck::firewall_fix_script(kExe));
  EXPECT_EQ(fake_.values(), std::vector<std::string>{kExe});

  fake_.remove_from_path();
  auto missing = qf::app::netcheck::fix_firewall_powershell(kExe);
  ASSERT_FALSE(missing.has_value());
  // The runner's own text comes through, not the message for a declined prompt.
  EXPECT_EQ(missing.error().detail(), "powershell: No such file or directory");
}

}  // namespace
