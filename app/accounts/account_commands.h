// The interface's nick account and contact commands: looking a nick up,
// creating, restoring and sharing one, removing a device, linking a device
// by code, and asking, answering, blocking, removing and checking contacts
// (the functions of accounts.h, whose thread safety and errors they share).
#pragma once

#include <asio/awaitable.hpp>

#include "app/commands/commands.h"

namespace qf::app::accounts {

asio::awaitable<commands::CommandOutcome> nick_lookup_command(commands::CommandEnv& env, commands::Args args);
asio::awaitable<commands::CommandOutcome> nick_create_command(commands::CommandEnv& env, commands::Args args);
commands::CommandOutcome nick_phrase_command(commands::CommandEnv& env, const commands::Args& args);
asio::awaitable<commands::CommandOutcome> nick_restore_command(commands::CommandEnv& env, commands::Args args);
asio::awaitable<commands::CommandOutcome> nick_remove_device_command(commands::CommandEnv& env, commands::Args args);
asio::awaitable<commands::CommandOutcome> nick_share_command(commands::CommandEnv& env, commands::Args args);
asio::awaitable<commands::CommandOutcome> nick_answer_share_command(commands::CommandEnv& env, commands::Args args);
commands::CommandOutcome nick_link_open_command(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome nick_link_close_command(commands::CommandEnv& env, const commands::Args& args);
asio::awaitable<commands::CommandOutcome> nick_link_join_command(commands::CommandEnv& env, commands::Args args);
commands::CommandOutcome nick_show_device_command(commands::CommandEnv& env, const commands::Args& args);
asio::awaitable<commands::CommandOutcome> contact_request_command(commands::CommandEnv& env, commands::Args args);
commands::CommandOutcome contact_answer_command(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome contact_block_command(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome contact_remove_command(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome contact_safety_code_command(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome contact_set_devices_command(commands::CommandEnv& env, const commands::Args& args);

}  // namespace qf::app::accounts
