// Whether the firewall lets other devices reach this program, and its repair.
//
// The status names the computer's current networks and, for each, whether an
// enabled inbound rule allows this program there and none blocks it. Where the
// firewall is Windows Firewall it is read with one PowerShell script that
// prints "RULE|action|profiles|program" and "NET|name|category" lines, and
// repaired with one elevated PowerShell run that leaves a single inbound Allow
// rule named "Quillfern" for our executable. Linux firewalls have neither
// per-program rules nor network profiles, so this build reports the empty
// status (supported false) and refuses the repair with one sentence.
//
// Errors: reading never fails; a failure is carried in FirewallStatus::error.
// A repair fails with a text the interface shows unchanged.
//
// Thread safety: everything here is stateless. The functions that run
// PowerShell block until it has ended and belong on the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qf::app::netcheck {

struct FirewallNetwork {
  std::string name;      // the connection profile's name
  std::string category;  // "Public", "Private" or "Domain"
  bool allowed = false;  // an Allow rule covers the category and no Block rule does

  friend bool operator==(const FirewallNetwork&, const FirewallNetwork&) = default;
};

struct FirewallStatus {
  bool supported = false;                // false only in the empty status
  std::vector<FirewallNetwork> networks;  // in the order they were printed
  bool ok = false;                       // at least one network, and all allowed
  std::optional<std::string> error;      // why the status could not be read
  std::vector<std::string> rules;        // "action · profiles · program" per rule

  friend bool operator==(const FirewallStatus&, const FirewallStatus&) = default;
};

// What the repair answers when it has nothing to repair on this platform.
inline constexpr std::string_view kFirewallFixUnsupported =
    "Исправление брандмауэра доступно только в Windows: в Linux разрешите входящие подключения к программе в "
    "настройках своего брандмауэра.";

// What the repair answers when the elevated run did not succeed (the user
// declined the elevation prompt, or the script failed).
inline constexpr std::string_view kFirewallFixDenied =
    "Не получилось: Windows не дал разрешение (нажмите «Да» в окне подтверждения).";

// The status when nothing could be read at all: not supported, nothing listed.
FirewallStatus empty_firewall_status();

// The status as the interface reads it, compact: {"supported", "networks":
// [{"name", "category", "allowed"}], "ok", "error" (null when none),
// "rules"}, keys in that order.
std::string serialize_firewall_status(const FirewallStatus& status);

// The firewall status of this computer. This build answers the empty status.
FirewallStatus read_firewall_status();

// Repairs the rules and answers the status read afterwards. This build always
// fails with kFirewallFixUnsupported.
Result<FirewallStatus> fix_firewall();

// --- Windows Firewall through PowerShell; exe_path is our executable. ---

// Prints the enabled inbound rules of the program and the network profiles.
std::string firewall_status_script(std::string_view exe_path);

// Removes the program's Block rules and every rule named "Marlicot" or
// "Quillfern", then adds one inbound Allow rule for the program on every
// profile. Needs elevation.
std::string firewall_fix_script(std::string_view exe_path);

// Runs the fix script in an elevated, hidden PowerShell (the user confirms the
// elevation prompt), waits for it and exits with its exit code; exits with 1
// when the elevated process could not be started at all.
std::string firewall_fix_launcher(std::string_view exe_path);

// The status described by the status script's output. Lines of any other
// shape are ignored.
FirewallStatus parse_firewall_status(std::string_view output);

// Runs the status script; a runner failure lands in `error`.
FirewallStatus read_firewall_status_powershell(std::string_view exe_path);

// Runs the launcher, then reads the status again; fails with the runner's
// text or kFirewallFixDenied.
Result<FirewallStatus> fix_firewall_powershell(std::string_view exe_path);

}  // namespace qf::app::netcheck
