// The relay's per-device state: the status record and the switch.
#include <utility>

#include "app/relay/relay.h"
#include "app/relay/relay_commands.h"
#include "app/storage/config.h"

namespace qf::app::relay {

RelayState& relay_state(AppState& state) { return state.module_state<RelayState>(); }

bool relay_connected(AppState& state) {
  // An empty optional and one holding a null handle both count as not connected.
  auto tx = relay_state(state).relay_tx.lock();
  return tx->has_value() && **tx != nullptr;
}

void set_relay_status(AppState& state, Shell& shell, bool enabled, bool connected, std::string addr,
                      std::optional<std::string> error) {
  bool changed = false;
  {
    auto status = relay_state(state).relay_status.lock();
    // Compared before the assignments below overwrite the old values and move the arguments away.
    changed = status->enabled != enabled || status->connected != connected || status->error != error;
    status->enabled = enabled;
    status->connected = connected;
    status->addr = std::move(addr);
    status->error = std::move(error);
  }
  // Emitted after the block above has released the status lock, so whatever reacts to the event
  // can take it.
  if (changed) emit_state_changed(shell);
}

commands::CommandOutcome set_relay_enabled_command(commands::CommandEnv& env, const commands::Args& args) {
  AppState& state = env.app->state;
  const bool enabled = args.flag("enabled");
  {
    auto config = state.config.lock();
    config->relay_enabled = enabled;
    config.save();
  }
  {
    auto status = relay_state(state).relay_status.lock();
    status->enabled = enabled;
    // Switching off clears the last error; switching on leaves it standing until a later status
    // write replaces it.
    if (!enabled) status->error.reset();
  }
  // Signalled only after the setting is stored, so a woken supervisor reads the new value.
  relay_state(state).relay_notify.wake_one();
  emit_state_changed(env.app->shell);
  return commands::reply_null();
}

}  // namespace qf::app::relay
