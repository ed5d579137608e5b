// What the windowed program checks before the toolkit starts, so that a
// start that cannot work ends with one line saying why and what to do
// instead of the toolkit's abort or the web engine's refusal: a display to
// show the window on, and the web view's sandbox, which cannot run as root.
// The program never turns the sandbox off itself: the page shows pictures
// that come from other devices, so that stays the user's choice.
//
// Stateless; start_refusal reads only what it is given.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::app::shell {

struct StartSituation {
  // The command line, argv[0] included.
  std::vector<std::string> args;
  // An environment variable's value, or nothing when it is not set.
  std::function<std::optional<std::string>(std::string_view name)> env;
  // The process runs with a real or effective user id of 0.
  bool root = false;
};

// The line (without its newline) to print on standard error before ending
// with exit code 1, or nothing when the program can start.
std::optional<std::string> start_refusal(const StartSituation& situation);

// This process's own situation: its environment and user ids.
StartSituation this_process_situation(std::vector<std::string> args);

}  // namespace qf::app::shell
