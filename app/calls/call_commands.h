// The interface's call commands: sending a signal, the ICE servers, the
// diagnostics log and the pending ring (the functions of calls.h, whose
// thread safety and errors they share).
#pragma once

#include <asio/awaitable.hpp>

#include "app/commands/commands.h"

namespace qf::app::calls {

asio::awaitable<commands::CommandOutcome> call_signal_command(commands::CommandEnv& env, commands::Args args);
asio::awaitable<commands::CommandOutcome> call_ice_servers_command(commands::CommandEnv& env, commands::Args args);
// Nothing routes call audio on the desktop: answers "" and changes nothing.
commands::CommandOutcome call_audio_command(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome call_diag_command(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome take_pending_ring_command(commands::CommandEnv& env, const commands::Args& args);

}  // namespace qf::app::calls
