// What the Qt shell needs from the rest of the program, as plain values and
// callbacks, so that app/shell holds no application logic.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/command_call.h"

namespace qf::app::shell {

// The scheme and host under which the embedded page is served; pages from
// anywhere else count as not local.
inline constexpr char kPageScheme[] = "qfapp";
inline constexpr char kPageHost[] = "localhost";

// One embedded page file as served: uncompressed bytes, MIME type, and the
// content security policy header (empty: no header).
struct ServedAsset {
  std::string bytes;
  std::string mime;
  std::string csp;
};

// A window the shell creates (the main window at start, the pet's floating
// windows later).
struct WindowSpec {
  std::string label;
  std::string url_path = "index.html";  // page address, fragment included
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool decorations = true;
  bool transparent = false;
  bool visible = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool activate = true;  // take the focus when shown
};

struct ShellConfig {
  std::string app_name = "Quillfern";
  std::string version;
  std::string deep_link_scheme = "quillfern";
  WindowSpec main_window;

  // Looks up an embedded page file by request path ("/index.html").
  std::function<std::optional<ServedAsset>(std::string_view path)> assets;
  // The application's named commands.
  CommandHandler commands;
  // Decides whether a built-in shell operation ("window.minimize") may run
  // for a caller. Absent: everything is refused.
  std::function<bool(std::string_view op, std::string_view window_label, bool local_page)> allow_builtin;
};

}  // namespace qf::app::shell
