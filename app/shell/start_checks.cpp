#include "app/shell/start_checks.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string_view>
#include <vector>

namespace qf::app::shell {
namespace {

constexpr std::string_view kRefusal = "error while running Quillfern: ";

bool set_and_not_empty(const StartSituation& s, std::string_view name) {
  auto value = s.env(name);
  return value && !value->empty();
}

// True when `word` is the engine's switch that turns its sandbox off, in
// any form its command-line parser takes on this system: "--" or "-" before
// the name, and a value after "=" (which it ignores for this switch). Names
// are compared exactly: the parser lowercases them only on Windows.
bool names_no_sandbox(std::string_view word) {
  if (word.starts_with("--")) {
    word.remove_prefix(2);
  } else if (word.starts_with("-")) {
    word.remove_prefix(1);
  } else {
    return false;
  }
  return word.substr(0, word.find('=')) == "no-sandbox";
}

// Whether the switch is among `words`, read as the engine reads them: a
// bare "--" ends the switches, and what follows it is no switch.
bool switches_name_no_sandbox(const std::vector<std::string>& words) {
  for (const std::string& word : words) {
    if (word == "--") return false;
    if (names_no_sandbox(word)) return true;
  }
  return false;
}

// The web engine runs without its sandbox when QTWEBENGINE_DISABLE_SANDBOX
// is set (to anything), or when its no-sandbox switch is among its
// switches: those in QTWEBENGINE_CHROMIUM_FLAGS and those after
// --webEngineArgs on the program's command line (the engine takes no others
// from there).
bool sandbox_switched_off(const StartSituation& s) {
  if (s.env("QTWEBENGINE_DISABLE_SANDBOX")) return true;
  std::istringstream flags(s.env("QTWEBENGINE_CHROMIUM_FLAGS").value_or(""));
  std::vector<std::string> flag_words;
  for (std::string word; flags >> word;) flag_words.push_back(std::move(word));
  if (switches_name_no_sandbox(flag_words)) return true;
  const auto engine_args = std::find(s.args.begin(), s.args.end(), "--webEngineArgs");
  return engine_args != s.args.end() && switches_name_no_sandbox({std::next(engine_args), s.args.end()});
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
