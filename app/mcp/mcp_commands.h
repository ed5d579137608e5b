// The interface command of the tool server's setup texts.
//
// Thread safety: a synchronous body; reads no shared state.
//
// Errors: none; a path the system cannot tell gives empty texts.
#pragma once

#include "app/commands/commands.h"

namespace qf::app {

// get_agent_setup {} -> {"exe":…,"snippets":[…]} (see agent_setup_json).
commands::CommandOutcome get_agent_setup_command(commands::CommandEnv& env, const commands::Args& args);

}  // namespace qf::app
