#include "app/shell/start_checks.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace qf::app::shell {
namespace {

constexpr std::string_view kRefusal = "error while running Quillfern: ";

bool set_and_not_empty(const StartSituation& s, std::string_view name) {
  auto value = s.env(name);
  return value && !value->empty();
}

// The web engine runs without its sandbox when QTWEBENGINE_DISABLE_SANDBOX
// is set (to anything), or when --no-sandbox is among its switches: those
// in QTWEBENGINE_CHROMIUM_FLAGS and those after --webEngineArgs on the
// program's command line (the engine takes no others from there).
bool sandbox_switched_off(const StartSituation& s) {
  if (s.env("QTWEBENGINE_DISABLE_SANDBOX")) return true;
  std::istringstream flags(s.env("QTWEBENGINE_CHROMIUM_FLAGS").value_or(""));
  for (std::string word; flags >> word;) {
    if (word == "--no-sandbox") return true;
  }
  const auto engine_args = std::find(s.args.begin(), s.args.end(), "--webEngineArgs");
  return engine_args != s.args.end() && std::find(engine_args, s.args.end(), "--no-sandbox") != s.args.end();
}

}  // namespace

std::optional<std::string> start_refusal(const StartSituation& s) {
  if (!set_and_not_empty(s, "DISPLAY") && !set_and_not_empty(s, "WAYLAND_DISPLAY")) {
    return std::string(kRefusal) +
           "no display to open the window on (neither DISPLAY nor WAYLAND_DISPLAY is set): run it in a desktop "
           "session, or under a virtual display such as `xvfb-run -a quillfern`";
  }
  if (s.root && !sandbox_switched_off(s)) {
    return std::string(kRefusal) +
           "the web view's sandbox cannot run as root: run Quillfern as your own user, or set "
           "QTWEBENGINE_DISABLE_SANDBOX=1 knowing that its pages then run without the sandbox";
  }
  return std::nullopt;
}

StartSituation this_process_situation(std::vector<std::string> args) {
  StartSituation s;
  s.args = std::move(args);
  s.env = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  // Root by either id: the web engine's sandbox starts under neither.
  s.root = ::getuid() == 0 || ::geteuid() == 0;
  return s;
}

}  // namespace qf::app::shell
