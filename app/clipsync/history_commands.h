// The interface's clipboard history commands: list, copy back, delete and
// clear the history; copy a text without it entering the history; the
// empty acknowledgement the page sends when its window shows.
//
// Thread safety: any thread. The history lock is held while the list is
// copied or changed (file deletions and the save included), never while the
// clipboard thread is asked; "history-changed" is raised after it is
// released. copy_local waits up to 20 s for the clipboard thread, so its
// row runs on the blocking pool, never on the window thread;
// copy_history_item is asynchronous: it waits for its picture's turn
// holding no thread, and for the clipboard on the blocking pool.
//
// Errors: "элемент не найден", "clipboard not ready", and the clipboard
// write's own texts, unchanged.
#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/commands/commands.h"
#include "app/runtime/runtime.h"
#include "app/state/app_state.h"
#include "core/result.h"

namespace qf::app::clipsync {

inline constexpr std::string_view kHistoryItemNotFound = "элемент не найден";

// Puts the history item back on the clipboard as a new local copy (recorded
// and, with synchronisation on, shared). The item is looked up before the
// clipboard, so an unknown id answers "элемент не найден" even before the
// clipboard thread runs. A picture is decoded in the picture decoder
// (app/pictures), whatever device it came from, in this device's turns:
// "bad PNG: <reason>" when it does not decode, the decoder's error when
// none can be started.
asio::awaitable<Result<void, std::string>> copy_history_item(AppHandle app, std::string id);

// Writes the text to the clipboard marked as already seen.
Result<void, std::string> copy_local_text(AppState& state, std::string text);

// get_history -> the entries; copy_history_item {id}, delete_history_item
// {id}, clear_history, copy_local {text}, check_clipboard -> null.
commands::CommandOutcome get_history_command(commands::CommandEnv& env, const commands::Args& args);
asio::awaitable<commands::CommandOutcome> copy_history_item_command(commands::CommandEnv& env, commands::Args args);
commands::CommandOutcome delete_history_item_command(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome clear_history_command(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome copy_local_command(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome check_clipboard_command(commands::CommandEnv& env, const commands::Args& args);

}  // namespace qf::app::clipsync
