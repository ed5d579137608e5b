/*
 * Seeds the two atomic switches from the configuration, then runs short locked operations on the
 * seen identifiers and the settings, handing back values rather than references into guarded data.
 */
#include "app/state/app_state.h"

#include <utility>

namespace qf::app {

// The configuration gets the data_dir member because init.data_dir is already moved from; this
// needs data_dir declared before config.
AppState::AppState(AppStateInit init)
    : me(std::move(init.me)),
      data_dir(std::move(init.data_dir)),
      config(std::move(init.config), data_dir, std::move(init.write_config), init.config_retry),
      stranger_changes(init.stranger_change_period),
      sync_enabled(false),
      agent_access(false),
      clock(std::move(init.clock)) {
  {
    auto cfg = config.lock();
    sync_enabled.store(cfg->sync_enabled);
    agent_access.store(cfg->agent_access);
  }
}

void emit_state_changed(Shell& shell) { shell.emit("state-changed", "null"); }

bool check_seen_id(AppState& state, std::string_view id) {
  auto seen = state.seen_ids.lock();
  for (const auto& known : *seen) {
    // A repeat keeps its old place, so seeing it again does not postpone its removal.
    if (known == id) return false;
  }
  seen->emplace_back(id);
  if (seen->size() > kMaxSeenIds) seen->pop_front();
  return true;
}

void forget_seen_id(AppState& state, std::string_view id) {
  auto seen = state.seen_ids.lock();
  std::erase_if(*seen, [&](const std::string& known) { return known == id; });
}

storage::DeviceRef this_device_ref(const AppState& state) {
  return storage::DeviceRef{state.me.id, state.me.name, state.me.platform};
}

std::optional<storage::Group> group_copy(AppState& state, std::string_view group_id) {
  auto config = state.config.lock();
  const storage::Group* group = storage::find_group(*config, group_id);
  if (group == nullptr) return std::nullopt;
  // The copy is complete before the lock goes, so later changes to the settings cannot reach it.
  return *group;
}

}  // namespace qf::app
