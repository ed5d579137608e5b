// The interface command of the relay: its switch.
//
// Thread safety: a synchronous body; the configuration lock and the status
// lock are taken one after the other, each only for the change.
//
// Errors: none; a failed save of "config.json" is logged by the store and
// the new value stays in memory.
#pragma once

#include "app/commands/commands.h"

namespace qf::app::relay {

// The command set_relay_enabled {"enabled": bool}: saves the switch, shows
// it (clearing the error when switched off), wakes the relay task, emits
// "state-changed" and answers null.
commands::CommandOutcome set_relay_enabled_command(commands::CommandEnv& env, const commands::Args& args);

}  // namespace qf::app::relay
