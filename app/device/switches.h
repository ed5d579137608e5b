// The device's user switches that live outside any one module: clipboard
// synchronisation (tray and interface) and access for AI agents; and the
// small window commands of the interface: the page's on-screen report,
// bringing the main window forward and the pending update. (The pet's
// switch is the pet's own: app/pet.)
//
// Thread safety: callable from any thread; the configuration lock is held
// only while the switch is stored (the file is written after it is
// released), never while the shell is asked to change a window or the tray.
// Errors: none; a failed save of "config.json" is logged by the store and
// the new value stays in memory.
#pragma once

#include "app/commands/commands.h"
#include "app/state/app_state.h"
#include "app/state/shell.h"

namespace qf::app {

// Sets the live flag and the stored setting, saves "config.json", moves the
// tray's check mark and emits "state-changed".
void apply_sync_enabled(AppState& state, Shell& shell, bool enabled);

// Sets the live flag, then the stored setting, saves "config.json" and
// emits "state-changed". The control channel and the agent inbox read the
// live flag, so the change takes effect at once.
void apply_agent_access(AppState& state, Shell& shell, bool enabled);

// Whether the page last reported its window on screen (true until it says
// otherwise).
bool app_on_screen(AppState& state);

// The commands set_sync_enabled {enabled}, set_agent_access {enabled};
// set_foreground {visible}
// (stores the report, nothing else), show_main, and get_update (the update
// the updater found and holds, or null).
commands::CommandOutcome set_sync_enabled_command(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome set_agent_access_command(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome set_foreground_command(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome show_main_command(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome get_update_command(commands::CommandEnv& env, const commands::Args& args);

}  // namespace qf::app
