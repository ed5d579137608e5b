// The program's one logger.
//
// Every record carries a target: "marlicot_lib" or "marlicot_lib::<module>".
// Records go to standard error as "time stamp, level, target, message".
//
// The filter comes from QUILLFERN_LOG when it is set, and then replaces the
// default entirely. Grammar: a comma-separated list of directives, each either
// a bare level ("debug") that applies to every target, or "target=level".
// A target directive applies to that target and to every target below it
// ("marlicot_lib::relay" covers "marlicot_lib::relay::queue"); the longest
// matching directive wins. Levels: off, error, warn, info, debug, trace.
// Targets that no directive covers are off when the filter names no bare level.
// Without the variable the filter is "info,mdns=warn": the embedded mDNS
// library logs under the target "mdns".
// QUILLFERN_LOG_STYLE picks colour: "always", "never" or "auto" (default).
//
// Until init() runs, loggers exist but have no destination: the tool-server
// mode never calls init(), so nothing can reach standard output there.
//
// Thread safety: every function here may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace qf::log {

struct Directive {
  std::string target;  // empty for a bare level
  spdlog::level::level_enum level;
};

// Parses a filter text. Directives that do not parse are skipped, so a typo
// in the variable never silences the whole program.
std::vector<Directive> parse_filter(std::string_view text);

// The level a target gets under the given directives.
spdlog::level::level_enum level_for(const std::vector<Directive>& filter, std::string_view target);

// Installs the standard-error destination and the filter from the environment.
// Only the windowed mode calls it, once.
void init();

// Same as init(), with the filter and colour choice given explicitly.
void init_with(std::string_view filter, std::string_view style);

// The logger for a module: get("transport") has the target
// "marlicot_lib::transport"; get("") has "marlicot_lib". Foreign libraries
// pass their own full target through get_target().
spdlog::logger& get(std::string_view module);
spdlog::logger& get_target(std::string_view target);

// `text` with bytes below 0x20 and 0x7f written as \xNN, for log lines that
// carry a text another device or the relay sent (a name, an error text), so
// that it cannot forge or break lines.
std::string escape_for_log(std::string_view text);

}  // namespace qf::log
