// Which group a control request works on.
#include <fmt/format.h>

#include "app/control/method_support.h"
#include "core/text/unicode.h"

namespace qf::app::control {

// Picks the group first and checks its agent switch afterwards, so a group that refuses agents is
// reported as such and no other is tried in its place.
Result<ControlGroup, std::string> resolve_control_group(AppState& state, const json::Value* params) {
  const auto wanted = control_param_str(params, "group");
  auto config = state.config.lock();
  const auto& groups = config->groups;
  // Points into the locked configuration, so it is valid only while the guard above lives.
  const storage::Group* chosen = nullptr;
  if (wanted) {
    for (const auto& group : groups) {
      // The first match in list order wins, by id or by name: with groups "team" and "TEAM",
      // asking for "Team" takes whichever is listed first.
      if (group.id == *wanted || text::equal_ascii_folded(group.name, *wanted)) {
        chosen = &group;
        break;
      }
    }
    if (chosen == nullptr) return Unexpected<std::string>{fmt::format("группа «{}» не найдена — см. marlicot_groups", *wanted)};
  } else if (groups.empty()) {
    return Unexpected<std::string>{std::string("нет ни одной группы — пользователь должен создать её в Quillfern")};
  } else if (groups.size() > 1) {
    return Unexpected<std::string>{std::string("укажите group — см. marlicot_groups")};
  } else {
    chosen = &groups.front();
  }
  if (!chosen->agents) {
    return Unexpected<std::string>{fmt::format("в группе «{}» пользователь выключил доступ ИИ-агентов", chosen->name)};
  }
  return ControlGroup{chosen->id, chosen->name};
}

}  // namespace qf::app::control
