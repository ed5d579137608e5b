// The device's history behind the history lock (see clipsync.h).
#include <algorithm>
#include <mutex>
#include <utility>

#include "app/clipsync/clipsync.h"

namespace qf::app::clipsync {
namespace {

// What the state keeps for this module: the history and its lock. Empty
// until setup hands a history over or the first use loads one.
struct HistoryStoreState {
  std::mutex mu;
  std::optional<HistoryState> history;
};

// Runs `use` on the device's history with the history lock held.
template <class Use>
auto with_history(AppState& state, Use&& use) {
  HistoryStoreState& seat = state.module_state<HistoryStoreState>();
  std::lock_guard lock(seat.mu);
  // A state built without setup (a test's device) reads its own data
  // folder, so that no save can ever go to a folder the state does not own.
  if (!seat.history) seat.history = load_history(state.data_dir, state.clock);
  return use(*seat.history);
}

}  // namespace

void make_history_store_state(AppState& state) { state.module_state<HistoryStoreState>(); }

void adopt_history(AppState& state, HistoryState loaded) {
  // One time source per device: the history follows the state's clock.
  loaded.clock = state.clock;
  HistoryStoreState& seat = state.module_state<HistoryStoreState>();
  std::lock_guard lock(seat.mu);
  seat.history = std::move(loaded);
}

std::vector<HistoryEntry> history_entries(AppState& state, std::size_t limit) {
  return with_history(state, [limit](const HistoryState& history) {
    const auto& all = history.entries;
    const std::size_t n = std::min(limit, all.size());
    return std::vector<HistoryEntry>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
  });
}

std::optional<ClipContent> history_item(AppState& state, std::string_view id) {
  return with_history(state, [id](const HistoryState& history) { return history_item_content(history, id); });
}

void add_to_history(AppState& state, Shell& shell, std::string_view id, const ClipContent& content,
                    std::string_view origin, std::string_view device_name) {
  with_history(state, [&](HistoryState& history) { add_history_entry(history, id, content, origin, device_name); });
  emit_history_changed(shell);
}

void give_history_thumb(AppState& state, Shell& shell, std::string_view id, std::string thumb) {
  const bool given = with_history(state, [&](HistoryState& history) { return set_history_thumb(history, id, std::move(thumb)); });
  if (given) emit_history_changed(shell);
}

bool add_new_to_history(AppState& state, Shell& shell, std::string_view id, const ClipContent& content,
                        std::string_view origin, std::string_view device_name, std::optional<std::string> thumb) {
  const bool added = with_history(state, [&](HistoryState& history) {
    if (has_history_entry(history, id)) return false;
    add_history_entry(history, id, content, origin, device_name, std::move(thumb));
    return true;
  });
  if (added) emit_history_changed(shell);
  return added;
}

bool history_has(AppState& state, std::string_view id) {
  return with_history(state, [id](const HistoryState& history) { return has_history_entry(history, id); });
}

void delete_from_history(AppState& state, Shell& shell, std::string_view id) {
  with_history(state, [id](HistoryState& history) { delete_history_entries(history, id); });
  emit_history_changed(shell);
}

void clear_history(AppState& state, Shell& shell) {
  with_history(state, [](HistoryState& history) { clear_history_entries(history); });
  emit_history_changed(shell);
}

}  // namespace qf::app::clipsync
