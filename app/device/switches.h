// The device's two user switches that live outside any one module:
// clipboard synchronisation (tray and interface) and the desktop pet.
//
// Thread safety: callable from any thread; the configuration lock is held
// only while the switch is stored and saved, never while the shell is asked
// to change a window or the tray.
// Errors: none; a failed save of "config.json" is logged by the store and
// the new value stays in memory.
#pragma once

#include <asio/awaitable.hpp>

#include "app/commands/commands.h"
#include "app/state/app_state.h"
#include "app/state/shell.h"

namespace qf::app {

// Sets the live flag and the stored setting, saves "config.json", moves the
// tray's check mark and emits "state-changed".
void apply_sync_enabled(AppState& state, Shell& shell, bool enabled);

// Stores the pet switch, saves "config.json", then has the shell show or
// hide the pet windows. Emits nothing: the page that changed it knows.
void apply_pet_enabled(AppState& state, Shell& shell, bool enabled);

// The commands set_sync_enabled {enabled}, get_pet_enabled and
// set_pet_enabled {enabled}.
commands::CommandOutcome set_sync_enabled_command(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome get_pet_enabled_command(commands::CommandEnv& env, const commands::Args& args);
asio::awaitable<commands::CommandOutcome> set_pet_enabled_command(commands::CommandEnv& env, commands::Args args);

}  // namespace qf::app
