/*
 * Builds PowerShell scripts that list or rewrite this program's firewall rules, and turns the
 * listing into a status. Reading goes from firewall_status_script through the runner to
 * parse_firewall_status; the repair runs the launcher, which carries the fix script encoded inside
 * it, and then reads again, so its answer is what the firewall holds afterwards. The line layout
 * of the status script and the field counts in the parser must change together.
 * read_firewall_status and fix_firewall run no script and give fixed answers.
 */
#include "app/netcheck/firewall.h"

#include "app/platform/powershell.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/text/unicode.h"

namespace qf::app::netcheck {
namespace {

constexpr std::string_view kMiddleDot = " \u00B7 ";

// The filters of this program's rules: same path, or same file name (which
// also catches rules made for an older install location). Both comparisons
// ignore letter case.
constexpr std::string_view kOwnFilters =
    "Get-NetFirewallApplicationFilter -ErrorAction SilentlyContinue | "
    "Where-Object { $_.Program -and ($_.Program -ieq $exe -or (Split-Path $_.Program -Leaf) -ieq $name) }";

// Sets $exe and $name, which kOwnFilters and the script bodies use, so it has to come first in a
// script.
std::string script_head(std::string_view exe_path) {
  return "$exe = " + platform::powershell_text(exe_path) + "\n$name = Split-Path $exe -Leaf\n";
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Keeps empty parts, so there is one part more than separators: "NET|Home|" gives three, the last
// empty, and empty text gives one. The parts are views into s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// `from` must not be empty, since find would then match at 0 without moving on. Text put in is not
// searched again.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  for (;;) {
    auto at = s.find(from);
    out.append(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    out.append(to);
    s.remove_prefix(at + from.size());
  }
}

}  // namespace

FirewallStatus empty_firewall_status() { return FirewallStatus{}; }

std::string serialize_firewall_status(const FirewallStatus& status) {
  // Built once, on the first call; the second record takes its list codec from this one, so it
  // comes first.
  static const json::Record<FirewallNetwork> network("FirewallNetwork", {
      json::field<&FirewallNetwork::name>("name"),
      json::field<&FirewallNetwork::category>("category"),
      json::field<&FirewallNetwork::allowed>("allowed"),
  });
  static const json::Record<FirewallStatus> record("FirewallStatus", {
      json::field<&FirewallStatus::supported>("supported"),
      json::field<&FirewallStatus::networks>("networks", json::list_of(network.codec())),
      json::field<&FirewallStatus::ok>("ok"),
      json::field<&FirewallStatus::error>("error"),
      json::field<&FirewallStatus::rules>("rules"),
  });
  return record.to_compact(status);
}

FirewallStatus read_firewall_status() { return empty_firewall_status(); }

Result<FirewallStatus> fix_firewall() { return Error::unsupported(std::string(kFirewallFixUnsupported)); }

std::string firewall_status_script(std::string_view exe_path) {
  std::string s = script_head(exe_path);
  s += "foreach ($f in (" + std::string(kOwnFilters) + ")) {\n";
  s += "  $r = $f | Get-NetFirewallRule -ErrorAction SilentlyContinue\n";
  s += "  if ($r -and $r.Enabled -eq 'True' -and $r.Direction -eq 'Inbound') {\n";
  s += "    Write-Output ('RULE|' + $r.Action + '|' + $r.Profile + '|' + $f.Program)\n";
  s += "  }\n";
  s += "}\n";
  s += "foreach ($p in Get-NetConnectionProfile) {\n";
  s += "  Write-Output ('NET|' + $p.Name + '|' + $p.NetworkCategory)\n";
  s += "}\n";
  return s;
}

std::string firewall_fix_script(std::string_view exe_path) {
  std::string s = script_head(exe_path);
  // Old rules go before the new one is added: it bears the name 'Quillfern' too, and a later
  // cleanup would remove it.
  s += std::string(kOwnFilters) +
       " | Get-NetFirewallRule -ErrorAction SilentlyContinue | Where-Object { $_.Action -eq 'Block' } | "
       "Remove-NetFirewallRule\n";
  s += "Remove-NetFirewallRule -DisplayName 'Marlicot' -ErrorAction SilentlyContinue\n";
  s += "Remove-NetFirewallRule -DisplayName 'Quillfern' -ErrorAction SilentlyContinue\n";
  s += "New-NetFirewallRule -DisplayName 'Quillfern' -Direction Inbound -Action Allow -Program $exe -Profile Any | "
       "Out-Null\n";
  return s;
}

std::string firewall_fix_launcher(std::string_view exe_path) {
  // When the user declines the elevation prompt Start-Process fails and $p
  // stays empty; "exit $p.ExitCode" would then exit with 0 and report the
  // refusal as a repair, so an empty $p exits with 1.
  return "$p = Start-Process powershell.exe -Verb RunAs -WindowStyle Hidden -Wait -PassThru -ArgumentList "
         "'-NoProfile','-ExecutionPolicy','Bypass','-EncodedCommand','" +
         platform::encode_powershell_command(firewall_fix_script(exe_path)) +
         "'; if (-not $p) { exit 1 }; exit $p.ExitCode";
}

FirewallStatus parse_firewall_status(std::string_view output) {
  FirewallStatus status;
  status.supported = true;
  std::vector<std::string_view> allow, block;
  for (std::string_view raw : split(output, '\n')) {
    // PowerShell's CR LF endings leave a CR after the split at LF; trimmed here, it cannot stick
    // to the last field.
    const std::string_view line = trim(raw);
    const auto fields = split(line, '|');
    if (fields.size() == 3 && fields[0] == "NET") {
      // Networks say DomainAuthenticated where rules say Domain; with one spelling the comparison
      // below can match them.
      status.networks.push_back({std::string(fields[1]), replace_all(fields[2], "DomainAuthenticated", "Domain"), false});
    } else if (fields.size() == 4 && fields[0] == "RULE") {
      const std::string_view action = fields[1], profiles = fields[2], program = fields[3];
      std::string entry(action);
      entry.append(kMiddleDot).append(profiles).append(kMiddleDot).append(program);
      status.rules.push_back(std::move(entry));
      // Whatever is not Allow counts as a block, so an unfamiliar action never opens a network.
      auto& list = text::equal_ascii_folded(action, "allow") ? allow : block;
      // One rule can name several profiles: "Private, Public" becomes two entries, the second
      // trimmed of its space.
      for (std::string_view piece : split(profiles, ',')) list.push_back(trim(piece));
    }
  }
  for (auto& net : status.networks) {
    auto covers = [&net](std::string_view profile) {
      return text::equal_ascii_folded(profile, net.category) || text::equal_ascii_folded(profile, "any");
    };
    bool allowed = false, blocked = false;
    for (auto p : allow) allowed = allowed || covers(p);
    for (auto p : block) blocked = blocked || covers(p);
    // A block wins over an allow: with Allow on "Private, Public" and Block on "Public", a Private
    // network is allowed and a Public one is not. Networks are judged after all lines are read, so
    // line order does not matter.
    net.allowed = allowed && !blocked;
  }
  // With no network listed the loop below would leave ok true, so it starts from whether there is
  // one.
  status.ok = !status.networks.empty();
  for (const auto& net : status.networks) status.ok = status.ok && net.allowed;
  return status;
}

FirewallStatus read_firewall_status_powershell(std::string_view exe_path) {
  auto run = platform::run_powershell(firewall_status_script(exe_path));
  if (!run) {
    qf::log::get("netcheck").warn("firewall status: {}", run.error().detail());
    FirewallStatus status;
    status.supported = true;
    status.error = run.error().detail();
    return status;
  }
  // The output counts whatever the exit status: a rule PowerShell could not
  // read must not hide the ones it printed.
  return parse_firewall_status(run->stdout_text);
}

Result<FirewallStatus> fix_firewall_powershell(std::string_view exe_path) {
  auto run = platform::run_powershell(firewall_fix_launcher(exe_path));
  if (!run) return run.error();
  // A declined prompt arrives here, as the launcher's exit status 1, and not as a runner failure.
  if (!run->success) return Error::io(std::string(kFirewallFixDenied));
  return read_firewall_status_powershell(exe_path);
}

}  // namespace qf::app::netcheck
