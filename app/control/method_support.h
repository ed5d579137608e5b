// What the control methods share: the method table the dispatcher looks
// names up in, the parameter readers, the choice of a group, the name an
// agent writes under, and reading a file an agent names for sending.
//
// Parameters exist only when "params" is a JSON object; a parameter is the
// member with that exact key. A text is a non-empty JSON string taken as it
// is (no trimming); anything else counts as absent. A count is a JSON number
// that is a non-negative integer within 64 bits, clamped to the method's
// range; anything else gives the method's default. A cursor is a count
// without maximum whose default is 0. A flag is the JSON value true.
//
// Thread safety: all functions may run on any thread at once.
// resolve_control_group holds the configuration lock only while it searches
// and copies; read_agent_file blocks on the file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "app/control/control.h"
#include "app/state/app_state.h"
#include "core/crypto/bytes.h"

namespace qf::app::control {

// One method of the channel: its exact (case-sensitive) name and its body.
// An entry cannot be built without its body: nullptr does not compile, and a
// null pointer is refused (at compile time in a constexpr table, by an
// exception otherwise).
using ControlMethod = asio::awaitable<ControlOutcome> (*)(AppHandle app, const json::Value* params);
struct ControlMethodEntry {
  constexpr ControlMethodEntry(std::string_view name, ControlMethod run) : name(name), run(run) {
    if (run == nullptr) throw std::invalid_argument("a control method needs its body");
  }
  ControlMethodEntry(std::string_view, std::nullptr_t) = delete;

  std::string_view name;
  ControlMethod run;
};

// Every method the dispatcher serves.
std::span<const ControlMethodEntry> control_methods();

// The failure every request gets while the user has agent access off.
inline constexpr std::string_view kAgentAccessOffText =
    "Доступ ИИ-агентов выключен в окне Quillfern (раздел «ИИ-агенты»).";

// ---------------------------------------------------------------------------
// Parameters

// A count parameter of one method: its key, the value when absent or not a
// count, and the range a given value is clamped to.
struct CountParam {
  std::string_view key;
  std::uint64_t fallback;
  std::uint64_t max;
  std::uint64_t min = 0;
};

inline constexpr CountParam kHistoryLimit{"limit", 10, 50};
inline constexpr CountParam kChatReadLimit{"limit", 30, 200, 1};  // a given 0 reads as 1
inline constexpr CountParam kReceiveWaitSeconds{"wait_seconds", 0, 120};
inline constexpr CountParam kChatReadWaitSeconds{"wait_seconds", 0, 120};
inline constexpr CountParam kAskHumanWaitSeconds{"wait_seconds", 120, 300};

// The channel of send and receive when none is given.
inline constexpr std::string_view kDefaultAgentChannel = "default";

// The text parameter under `key`, or none.
std::optional<std::string> control_param_str(const json::Value* params, std::string_view key);
// The count parameter described by `param`.
std::uint64_t control_param_count(const json::Value* params, const CountParam& param);
// The cursor "after" (or another key): a count, else 0; no maximum.
std::uint64_t control_param_cursor(const json::Value* params, std::string_view key = "after");
// True only when the member is the JSON value true.
bool control_param_flag(const json::Value* params, std::string_view key);

// ---------------------------------------------------------------------------
// Group choice

// The chosen group, copied out of the configuration.
struct ControlGroup {
  std::string id;
  std::string name;
};

// The group "group" names (first in stored order whose id equals it exactly
// or whose name equals it with ASCII letters folded), or the only group when
// none is named; refused when the group does not allow agents. Failure texts:
//   "группа «{}» не найдена — см. marlicot_groups"
//   "нет ни одной группы — пользователь должен создать её в Quillfern"
//   "укажите group — см. marlicot_groups"
//   "в группе «{}» пользователь выключил доступ ИИ-агентов"
Result<ControlGroup, std::string> resolve_control_group(AppState& state, const json::Value* params);

// ---------------------------------------------------------------------------
// Agent name

// Agent names keep at most this many Unicode scalar values.
inline constexpr std::size_t kMaxAgentNameChars = 60;
inline constexpr std::string_view kDefaultAgentName = "ИИ-агент";

// "as", else "author", else "ИИ-агент"; cut to its first 60 characters.
std::string control_agent_name(const json::Value* params);

// ---------------------------------------------------------------------------
// Files an agent sends

// The largest file an agent may send (100 MiB; exactly this size is read).
inline constexpr std::uint64_t kMaxAgentFileBytes = 104'857'600;

struct AgentFile {
  std::string name;   // last path component as UTF-8 (U+FFFD repairs), else "file"
  crypto::Bytes bytes;  // the whole content
};

// Reads the file at `path`, used as received. Failures: "файл {}: {}" (the
// path and the system's text) when it cannot be opened or read, "файл больше
// 100 МБ" when it holds more than kMaxAgentFileBytes. Never reads past the
// limit, whatever size the file system announced.
Result<AgentFile, std::string> read_agent_file(std::string_view path);

// The name an attached file gets: the path's last component ("." and empty
// components skipped; ".." or none gives "file"), as valid UTF-8.
std::string agent_file_name(std::string_view path);

}  // namespace qf::app::control
