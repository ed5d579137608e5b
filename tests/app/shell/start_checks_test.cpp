/*
 * Checks the decision, made before the web engine starts, whether the program can run in its
 * surroundings or must refuse with a message. Each row describes a situation by environment,
 * arguments and whether the user is root, and the loop turns it into a StartSituation for
 * start_refusal. The environment comes from a map through a callback, so the process's own
 * variables play no part and root cases run as an ordinary user. A result without a value means go
 * ahead.
 */
#include "app/shell/start_checks.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using qf::app::shell::start_refusal;
using qf::app::shell::StartSituation;

// The kinds of outcome a row can expect. The display is checked before the sandbox, so a root
// start that lacks both counts as `display`.
enum class Refused { no, display, sandbox };

// Which switches the web engine honours was found by starting it as root:
// QTWEBENGINE_DISABLE_SANDBOX set to anything (even "0" or empty),
// --no-sandbox in QTWEBENGINE_CHROMIUM_FLAGS or after --webEngineArgs; a
// bare --no-sandbox argument it ignores. Its command-line parser takes a
// switch after "--" or "-", with or without a value after "=", until a bare
// "--" ends the switches.
TEST(StartRefusal, NeedsADisplayAndASandboxSwitchAsRoot) {
  struct Case {
    const char* why;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    bool root;
    Refused expected;
  };
  const std::map<std::string, std::string> x11 = {{"DISPLAY", ":0"}};
  // Copies the X11 environment and adds one variable, so a row about the sandbox is not refused
  // for want of a display and x11 stays as it is for the next row.
  auto with = [&](std::string name, std::string value) {
    auto env = x11;
    env[std::move(name)] = std::move(value);
    return env;
  };
  const Case cases[] = {
      {"a desktop session", x11, {}, false, Refused::no},
      {"a Wayland session", {{"WAYLAND_DISPLAY", "wayland-0"}}, {}, false, Refused::no},
      {"no display at all", {}, {}, false, Refused::display},
      {"an empty DISPLAY names none", {{"DISPLAY", ""}}, {}, false, Refused::display},
      {"no display comes first as root", {}, {}, true, Refused::display},
      {"root without the switch", x11, {}, true, Refused::sandbox},
      {"root with the switch", with("QTWEBENGINE_DISABLE_SANDBOX", "1"), {}, true, Refused::no},
      {"the engine takes the variable's presence", with("QTWEBENGINE_DISABLE_SANDBOX", ""), {}, true, Refused::no},
      {"root with the engine's flags", with("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --no-sandbox"), {}, true,
       Refused::no},
      {"a flag that only starts alike", with("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandboxing"), {}, true,
       Refused::sandbox},
      {"one dash is a switch too", with("QTWEBENGINE_CHROMIUM_FLAGS", "-no-sandbox"), {}, true, Refused::no},
      {"a value after the switch", with("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox=0"), {}, true, Refused::no},
      {"an empty value", with("QTWEBENGINE_CHROMIUM_FLAGS", "-no-sandbox="), {}, true, Refused::no},
      {"three dashes name another switch", with("QTWEBENGINE_CHROMIUM_FLAGS", "---no-sandbox"), {}, true,
       Refused::sandbox},
      {"names are exact in case", with("QTWEBENGINE_CHROMIUM_FLAGS", "--No-Sandbox"), {}, true, Refused::sandbox},
      {"a value on a switch that only starts alike", with("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandboxing=1"), {},
       true, Refused::sandbox},
      {"no dash, no switch", with("QTWEBENGINE_CHROMIUM_FLAGS", "no-sandbox"), {}, true, Refused::sandbox},
      {"after a bare -- it is no switch", with("QTWEBENGINE_CHROMIUM_FLAGS", "-- --no-sandbox"), {}, true,
       Refused::sandbox},
      {"root with the switch among the engine's arguments", x11, {"--webEngineArgs", "--no-sandbox"}, true,
       Refused::no},
      {"any of its forms among the engine's arguments", x11, {"--webEngineArgs", "--disable-gpu", "-no-sandbox=yes"},
       true, Refused::no},
      {"after a bare -- among the engine's arguments", x11, {"--webEngineArgs", "--", "--no-sandbox"}, true,
       Refused::sandbox},
      {"a bare --no-sandbox argument never reaches the engine", x11, {"--no-sandbox"}, true, Refused::sandbox},
      {"an ordinary user needs no switch", x11, {"--no-sandbox"}, false, Refused::no},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    StartSituation s;
    // The first argument is the program's name, as in argv; a row lists what follows it.
    s.args = {"quillfern"};
    s.args.insert(s.args.end(), c.args.begin(), c.args.end());
    // An unset variable and an empty one must stay apart. An empty DISPLAY counts as no display,
    // but an empty QTWEBENGINE_DISABLE_SANDBOX still turns the sandbox off, so a missing name
    // gives nullopt and not an empty string.
    s.env = [&c](std::string_view name) -> std::optional<std::string> {
      auto found = c.env.find(std::string(name));
      if (found == c.env.end()) return std::nullopt;
      return found->second;
    };
    s.root = c.root;
    const auto refusal = start_refusal(s);
    switch (c.expected) {
      case Refused::no:
        // The streamed message is evaluated on failure alone, when there is a refusal to print.
        EXPECT_FALSE(refusal.has_value()) << *refusal;
        break;
      case Refused::display:
        ASSERT_TRUE(refusal.has_value());
        // The wording is checked in parts: the cause, and then the command that helps where there
        // is no display.
        EXPECT_NE(refusal->find("neither DISPLAY nor WAYLAND_DISPLAY"), std::string::npos) << *refusal;
        EXPECT_NE(refusal->find("xvfb-run -a"), std::string::npos) << *refusal;
        break;
      case Refused::sandbox:
        ASSERT_TRUE(refusal.has_value());
        EXPECT_NE(refusal->find("sandbox cannot run as root"), std::string::npos) << *refusal;
        break;
    }
    if (refusal) {
      // A refusal has to stay on a single line, whatever its cause.
      EXPECT_EQ(refusal->find('\n'), std::string::npos) << "one line";
    }
  }
}

}  // namespace
