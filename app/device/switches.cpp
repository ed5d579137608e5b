/*
 * Carries out the interface's commands for the device's switches and its window. The two apply
 * functions change a switch in a fixed order: live flag, stored setting, then the shell. The
 * commands unpack their arguments, call the matching function or the shell, and reply with null,
 * except the update query, which replies with JSON when an update is pending.
 */
#include "app/device/switches.h"

#include "app/device/device.h"
#include "app/state/screen_presence.h"
#include "app/storage/config.h"
#include "app/updater/updater.h"

namespace qf::app {

void apply_sync_enabled(AppState& state, Shell& shell, bool enabled) {
  state.sync_enabled.store(enabled);
  {
    // The scope releases the configuration lock before the shell is called below.
    auto config = state.config.lock();
    config->sync_enabled = enabled;
    config.save();
  }
  shell.set_tray_sync_mark(enabled);
  emit_state_changed(shell);
}

void apply_agent_access(AppState& state, Shell& shell, bool enabled) {
  state.agent_access.store(enabled);
  {
    auto config = state.config.lock();
    config->agent_access = enabled;
    config.save();
  }
  // Emitted last, so a snapshot requested in response already sees the new flag.
  emit_state_changed(shell);
}

bool app_on_screen(AppState& state) { return state.module_state<ScreenPresenceState>().app_on_screen.load(); }

commands::CommandOutcome set_sync_enabled_command(commands::CommandEnv& env, const commands::Args& args) {
  apply_sync_enabled(env.app->state, env.app->shell, args.flag("enabled"));
  return commands::reply_null();
}

commands::CommandOutcome set_agent_access_command(commands::CommandEnv& env, const commands::Args& args) {
  apply_agent_access(env.app->state, env.app->shell, args.flag("enabled"));
  return commands::reply_null();
}

commands::CommandOutcome set_foreground_command(commands::CommandEnv& env, const commands::Args& args) {
  // Kept in memory only: nothing is saved and no event is raised.
  env.app->state.module_state<ScreenPresenceState>().app_on_screen.store(args.flag("visible"));
  return commands::reply_null();
}

commands::CommandOutcome show_main_command(commands::CommandEnv& env, const commands::Args&) {
  env.app->shell.show_main_window();
  return commands::reply_null();
}

commands::CommandOutcome get_update_command(commands::CommandEnv& env, const commands::Args&) {
  auto pending = updater::pending_update(env.app->state);
  // No pending update is an ordinary answer, given as null.
  if (!pending) return commands::reply_null();
  return commands::reply_json(updater::serialize_update_info_view(*pending));
}

}  // namespace qf::app
