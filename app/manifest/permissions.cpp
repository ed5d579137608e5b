#include "app/manifest/permissions.h"

#include <algorithm>

namespace qf::app::manifest {
namespace {

PermissionSet set(std::string module, std::initializer_list<std::string_view> ops) {
  PermissionSet s{module, {}};
  for (auto op : ops) s.operations.push_back(module + "." + std::string(op));
  return s;
}

// The default sets of the shell's nine built-in modules.
std::vector<PermissionSet> module_defaults() {
  return {
      set("path", {"resolveDirectory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                   "isAbsolute"}),
      set("event", {"listen", "unlisten", "emit", "emitTo"}),
      set("window", {"getAllWindows", "scaleFactor", "innerPosition", "outerPosition", "innerSize", "outerSize",
                     "title", "theme", "isFullscreen", "isMinimized", "isMaximized", "isFocused", "isDecorated",
                     "isResizable", "isMaximizable", "isMinimizable", "isClosable", "isVisible", "isEnabled",
                     "isAlwaysOnTop", "currentMonitor", "primaryMonitor", "monitorFromPoint", "availableMonitors",
                     "cursorPosition", "activityName", "sceneIdentifier",
                     // the drag region's double press
                     "internalToggleMaximize"}),
      set("webview", {"getAllWebviews", "webviewPosition", "webviewSize", "internalToggleDevtools"}),
      set("app", {"version", "name", "shellVersion", "identifier", "bundleType", "registerListener",
                  "removeListener", "supportsMultipleWindows"}),
      set("image", {"new", "fromBytes", "fromPath", "rgba", "size"}),
      set("resources", {"close"}),
      set("menu", {"new", "append", "prepend", "insert", "remove", "removeAt", "items", "get", "popup",
                   "createDefault", "setAsAppMenu", "setAsWindowMenu", "text", "setText", "isEnabled",
                   "setEnabled", "setAccelerator", "setAsWindowsMenuForNSApp", "setAsHelpMenuForNSApp",
                   "isChecked", "setChecked", "setIcon"}),
      set("tray", {"new", "getById", "removeById", "setIcon", "setMenu", "setTooltip", "setTitle", "setVisible",
                   "setTempDirPath", "setIconAsTemplate", "setIconWithAsTemplate", "setShowMenuOnLeftClick"}),
  };
}

// What the page needs beyond the defaults: its own title bar and the pet
// windows' movement, the current deep link and the open dialog. Cursor
// position and the drag-region toggle appear a second time, which adds an
// identical grant and changes nothing.
std::vector<std::string> extra_operations() {
  return {"window.minimize",      "window.toggleMaximize",   "window.close",
          "window.startDragging", "window.setPosition",      "window.setSize",
          "window.setIgnoreCursorEvents", "window.setTheme", "window.cursorPosition",
          "window.internalToggleMaximize", "deepLink.current", "dialog.open"};
}

Grant page_grant() {
  Grant g;
  g.local_only = true;
  g.windows = {"main", "pet", "petfloor"};
  return g;
}

}  // namespace

PermissionTable build_permission_table() {
  PermissionTable t;
  t.default_sets = module_defaults();
  for (const auto& s : t.default_sets) {
    for (const auto& op : s.operations) t.granted[op].push_back(page_grant());
  }
  for (const auto& op : extra_operations()) t.granted[op].push_back(page_grant());
  return t;
}

const PermissionTable& permission_table() {
  static const PermissionTable table = build_permission_table();
  return table;
}

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with one backtrack point: linear in practice, no recursion.
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool decide(const PermissionTable& table, CallKind kind, std::string_view op, std::string_view window_label,
            std::string_view webview_label, bool local_page) {
  // No permission set exists for the application's own commands: any window
  // of ours may call them, no foreign page may.
  if (kind == CallKind::kAppCommand && local_page) return true;
  if (std::find(table.denied.begin(), table.denied.end(), op) != table.denied.end()) return false;
  auto it = table.granted.find(op);
  if (it == table.granted.end()) return false;
  for (const auto& g : it->second) {
    if (g.local_only && !local_page) continue;
    auto any = [](const std::vector<std::string>& patterns, std::string_view label) {
      return std::any_of(patterns.begin(), patterns.end(),
                         [&](const std::string& p) { return label_matches(p, label); });
    };
    if (any(g.windows, window_label) || any(g.webviews, webview_label)) return true;
  }
  return false;
}

bool allow_builtin(std::string_view op, std::string_view window_label, bool local_page) {
  // Each window holds one web view labelled like the window.
  return decide(permission_table(), CallKind::kBuiltin, op, window_label, window_label, local_page);
}

std::string refusal_text(std::string_view op) { return "Command " + std::string(op) + " not allowed by ACL"; }

}  // namespace qf::app::manifest
