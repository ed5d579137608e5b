// Which built-in shell operations a page may call, and the decision on one
// call.
//
// Operations are named "<module>.<operation>" ("window.minimize",
// "deepLink.current"). The table grants operations to the windows "main",
// "pet" and "petfloor", for local pages only; it is built once
// from the modules' default sets plus the window, deep-link and dialog
// operations the page uses. Everything not in the table is refused.
//
// Thread safety: the table is immutable after construction; decide() and
// allow_builtin() are pure and may run on any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qf::app::manifest {

// One grant of an operation.
struct Grant {
  bool local_only = true;                  // only pages served from the embedded assets
  std::vector<std::string> windows;        // window label patterns ('*' and '?' are wildcards)
  std::vector<std::string> webviews;       // web-view label patterns
};

// A module's named default set of operations.
struct PermissionSet {
  std::string module;
  std::vector<std::string> operations;  // full names
};

struct PermissionTable {
  std::map<std::string, std::vector<Grant>, std::less<>> granted;
  std::vector<std::string> denied;
  // The default sets the table was computed from (for inspection only; the
  // decision rests on `granted` alone).
  std::vector<PermissionSet> default_sets;
};

// The program's table.
PermissionTable build_permission_table();
// Built once on first use, shared by all windows.
const PermissionTable& permission_table();

// What kind of call the shell is deciding on.
enum class CallKind {
  kAppCommand,  // one of the application's own named commands
  kBuiltin,     // a built-in shell operation
};

// true: the call may run. An application command from a local page always
// passes; everything else must match a grant of the table.
bool decide(const PermissionTable& table, CallKind kind, std::string_view op, std::string_view window_label,
            std::string_view webview_label, bool local_page);

// The shell's check for built-in operations (ShellConfig::allow_builtin).
bool allow_builtin(std::string_view op, std::string_view window_label, bool local_page);

// "Command <op> not allowed by ACL": the refusal the page receives.
std::string refusal_text(std::string_view op);

// Wildcard match of a label against a pattern ('*' any run, '?' one byte).
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace qf::app::manifest
