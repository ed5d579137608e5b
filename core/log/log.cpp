/*
 * Keeps one logger per target and decides, from a comma-separated filter, which levels each of
 * them lets through. Loggers are made on first request and all feed one shared sink, which reaches
 * standard error once init_with() has attached a destination. The filter text is parsed into
 * directives, and level_for() turns those into a level both when a logger is created and when the
 * filter is replaced, so either order of calls ends in the same levels. The registry's mutex
 * guards this shared state.
 */
#include "core/log/log.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "core/text/unicode.h"

namespace qf::log {
namespace {

constexpr std::string_view kRootTarget = "marlicot_lib";
constexpr std::string_view kDefaultFilter = "info,mdns=warn";

// The loggers share one fan-out sink. It starts empty, so records written
// before init() (or in tool-server mode, where init() never runs) go nowhere.
struct Registry {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout = std::make_shared<spdlog::sinks::dist_sink_mt>();
  // std::less<> lets find() take a string_view without building a string. Entries are never
  // erased, which keeps the references get_target() hands out valid.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::vector<Directive> filter = parse_filter(kDefaultFilter);
  bool installed = false;
};

Registry& registry() {
  static Registry r;
  return r;
}

bool parse_level(std::string_view text, spdlog::level::level_enum& out) {
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"off", spdlog::level::off},   {"error", spdlog::level::err},  {"warn", spdlog::level::warn},
      {"info", spdlog::level::info}, {"debug", spdlog::level::debug}, {"trace", spdlog::level::trace},
  };
  for (const auto& [name, level] : kLevels) {
    if (text::equal_ascii_folded(text, name)) {
      out = level;
      return true;
    }
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "a::b" covers "a::b" and "a::b::c" but not "a::bc".
bool covers(std::string_view directive, std::string_view target) {
  if (target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

}  // namespace

std::vector<Directive> parse_filter(std::string_view text) {
  std::vector<Directive> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    spdlog::level::level_enum level;
    if (eq == std::string_view::npos) {
      if (parse_level(item, level)) out.push_back({"", level});
      continue;
    }
    std::string_view target = trim(item.substr(0, eq));
    // An empty target is refused here because it is the mark of a bare level: "=debug" would
    // otherwise apply to every target.
    if (!target.empty() && parse_level(trim(item.substr(eq + 1)), level)) {
      out.push_back({std::string(target), level});
    }
  }
  return out;
}

// With "marlicot_lib=warn,marlicot_lib::relay=debug,info", the target "marlicot_lib::relay::queue"
// matches at length 12, then at 19, and gets debug; the bare info after them is ignored since a
// match exists. `>=` lets the later of two equal directives win.
spdlog::level::level_enum level_for(const std::vector<Directive>& filter, std::string_view target) {
  spdlog::level::level_enum level = spdlog::level::off;
  size_t best = 0;
  bool matched = false;
  for (const auto& d : filter) {
    if (d.target.empty()) {
      if (!matched) level = d.level;
      continue;
    }
    if (covers(d.target, target) && (!matched || d.target.size() >= best)) {
      level = d.level;
      best = d.target.size();
      matched = true;
    }
  }
  return level;
}

void init() {
  const char* filter = std::getenv("QUILLFERN_LOG");
  const char* style = std::getenv("QUILLFERN_LOG_STYLE");
  init_with(filter ? std::string_view(filter) : kDefaultFilter, style ? style : "auto");
}

void init_with(std::string_view filter, std::string_view style) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.filter = parse_filter(filter);
  // A logger keeps its own level, so those made before this call must be updated one by one.
  for (auto& [target, logger] : r.loggers) logger->set_level(level_for(r.filter, target));
  // A later call changes levels only; a second sink would print every record twice.
  if (r.installed) return;
  spdlog::color_mode mode = style == "always" ? spdlog::color_mode::always
                            : style == "never" ? spdlog::color_mode::never
                                               : spdlog::color_mode::automatic;
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  // Set before the sink joins the fan-out, so no record is printed in the default format. The
  // pattern's literal Z is true only with UTC time.
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %n: %v", spdlog::pattern_time_type::utc));
  r.fanout->add_sink(std::move(sink));
  r.installed = true;
}

spdlog::logger& get_target(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(target);
  if (it == r.loggers.end()) {
    auto logger = std::make_shared<spdlog::logger>(std::string(target), r.fanout);
    logger->set_level(level_for(r.filter, target));
    logger->flush_on(spdlog::level::warn);
    it = r.loggers.emplace(std::string(target), std::move(logger)).first;
  }
  return *it->second;
}

spdlog::logger& get(std::string_view module) {
  if (module.empty()) return get_target(kRootTarget);
  std::string target(kRootTarget);
  target += "::";
  target += module;
  return get_target(target);
}

std::string escape_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20; as
    // unsigned values they pass, so UTF-8 text goes through unchanged. A newline becomes \x0a.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace qf::log
