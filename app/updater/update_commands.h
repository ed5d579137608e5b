// The interface's update commands: checking for an update at once and
// installing the pending one (check_for_update and install_update
// of updater.h, whose thread safety and errors they share).
#pragma once

#include <asio/awaitable.hpp>

#include "app/commands/commands.h"

namespace qf::app::updater {

// check_update: null, the view of the new pending update, or the error.
asio::awaitable<commands::CommandOutcome> check_update_command(commands::CommandEnv& env, commands::Args args);
// install_update: null once the installer runs, or the error.
asio::awaitable<commands::CommandOutcome> install_update_command(commands::CommandEnv& env, commands::Args args);

}  // namespace qf::app::updater
