// The interface's assistant commands: reading and changing the assistant's
// settings and its switch per group, opening the provider's key page,
// forgetting the key and trying the settings (the functions of
// assistant.h, whose thread safety and errors they share; the synchronous
// bodies run on the main thread).
#pragma once

#include <asio/awaitable.hpp>

#include "app/commands/commands.h"

namespace qf::app::assistant {

commands::CommandOutcome get_assistant_command(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome set_assistant_command(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome set_group_assistant_command(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome open_key_page_command(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome forget_assistant_key_command(commands::CommandEnv& env, const commands::Args& args);
asio::awaitable<commands::CommandOutcome> test_assistant_command(commands::CommandEnv& env, commands::Args args);

}  // namespace qf::app::assistant
