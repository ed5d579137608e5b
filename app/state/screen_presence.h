// What the state keeps for the page's window: the page's last report of
// whether it is on screen. Every other module keeps its own state in its own
// folder.
//
// Thread safety: an atomic, read and written from any thread.
#pragma once

#include <atomic>

namespace qf::app {

// The page's last report of whether its window is on screen (the command
// set_foreground writes it, the incoming-call log line reads it). Kept per
// device through AppState::module_state, never saved: every start begins
// with true, as the application counts as on screen until the page says
// otherwise.
struct ScreenPresenceState {
  std::atomic<bool> app_on_screen{true};
};

}  // namespace qf::app
