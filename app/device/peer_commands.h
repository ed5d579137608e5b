// The interface's commands about other devices on the local network and
// this device's reachability: adding a device by address, forgetting one,
// the connect-back check and the firewall status and repair. They belong to
// the device: they draw on the transport and on the firewall module.
//
// Thread safety: bodies run where the dispatcher runs them (see commands.h).
// The firewall is read and repaired on the runtime's blocking pool.
// Errors: the texts of add_peer (transport.h) unchanged; net_fix's refusal
// (firewall.h) or the text of a repair job that ended abnormally. The other
// three have no error of their own.
#pragma once

#include <asio/awaitable.hpp>

#include "app/commands/commands.h"

namespace qf::app {

// add_peer {address}: the device that answered, as a peer view.
asio::awaitable<commands::CommandOutcome> add_peer_command(commands::CommandEnv& env, commands::Args args);

// remove_peer {id}: null.
commands::CommandOutcome remove_peer_command(commands::CommandEnv& env, const commands::Args& args);

// net_probe: {"reachable_from": [names], "blocked_from": [names]}.
asio::awaitable<commands::CommandOutcome> net_probe_command(commands::CommandEnv& env, commands::Args args);

// net_check: the firewall status; the empty one when reading it ended
// abnormally.
asio::awaitable<commands::CommandOutcome> net_check_command(commands::CommandEnv& env, commands::Args args);

// net_fix: the firewall status after the repair, or the repair's refusal.
asio::awaitable<commands::CommandOutcome> net_fix_command(commands::CommandEnv& env, commands::Args args);

}  // namespace qf::app
