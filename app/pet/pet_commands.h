// The interface commands of the desktop pet: reading and setting its switch
// (apply_pet_enabled, pet.h).
//
// Thread safety and errors: those of apply_pet_enabled; get_pet_enabled
// only reads the setting under the configuration lock.
#pragma once

#include <asio/awaitable.hpp>

#include "app/commands/commands.h"

namespace qf::app::pet {

// The commands get_pet_enabled and set_pet_enabled {enabled}.
commands::CommandOutcome get_pet_enabled_command(commands::CommandEnv& env, const commands::Args& args);
asio::awaitable<commands::CommandOutcome> set_pet_enabled_command(commands::CommandEnv& env, commands::Args args);

}  // namespace qf::app::pet
