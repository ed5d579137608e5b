/*
 * Keeps the table of pet windows and carries the pet switch between the interface commands, the
 * configuration and the shell.
 */
#include "app/pet/pet.h"
#include "app/pet/pet_commands.h"

#include "app/storage/config.h"

namespace qf::app::pet {
namespace {

constexpr PetWindow kPetWindows[] = {
    {"pet", "index.html#pet", "Quillfern pet", 260, 250},
    {"petfloor", "index.html#floor", "Quillfern floor", 400, 90},
};

}  // namespace

std::span<const PetWindow> pet_windows() { return kPetWindows; }

void apply_pet_enabled(AppState& state, Shell& shell, bool enabled) {
  {
    // The guard ends with this scope, before the shell is called.
    auto config = state.config.lock();
    config->pet_enabled = enabled;
    config.save();
  }
  shell.apply_pet_switch(enabled);
}

commands::CommandOutcome get_pet_enabled_command(commands::CommandEnv& env, const commands::Args&) {
  // The guard is a temporary that lives to the end of this statement, so the flag is copied under
  // the lock.
  const bool enabled = env.app->state.config.lock()->pet_enabled;
  return commands::reply_bool(enabled);
}

asio::awaitable<commands::CommandOutcome> set_pet_enabled_command(commands::CommandEnv& env, commands::Args args) {
  apply_pet_enabled(env.app->state, env.app->shell, args.flag("enabled"));
  co_return commands::reply_null();
}

}  // namespace qf::app::pet
