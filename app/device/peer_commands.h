// The interface's commands about single devices on the local network. They
// belong to the device: the page's view of peers draws on several modules.
//
// Thread safety: bodies run where the dispatcher runs them (see commands.h).
// Errors: the texts of add_peer (transport.h), unchanged.
#pragma once

#include <asio/awaitable.hpp>

#include "app/commands/commands.h"

namespace qf::app {

// add_peer {address}: the device that answered, as a peer view.
asio::awaitable<commands::CommandOutcome> add_peer_command(commands::CommandEnv& env, commands::Args args);

}  // namespace qf::app
