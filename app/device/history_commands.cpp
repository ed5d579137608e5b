/*
 * Serves the clipboard history: listing it, copying an entry back, deleting and clearing. The
 * history lock covers just the copy or the change; clipboard writes, JSON and change events follow
 * after its release. Both copying commands pass through write_clipboard, and reply_of turns their
 * result into an error or a null reply.
 */
#include "app/device/history_commands.h"

#include <utility>
#include <vector>

#include "app/clipboard/channel.h"
#include "app/state/history.h"

namespace qf::app {

using commands::CommandOutcome;

namespace {

// `broadcast` is handed on to the writer: true for a history item, false for local text. A failure
// is reduced to its detail text.
Result<void, std::string> write_clipboard(AppState& state, ClipContent content, bool broadcast) {
  auto written = clipboard::clipboard_write_if_ready(state.clipboard_tx.get(), std::move(content), broadcast);
  if (!written) return Unexpected{written.error().detail()};
  return {};
}

CommandOutcome reply_of(const Result<void, std::string>& done) {
  if (!done) return commands::command_error(done.error());
  return commands::reply_null();
}

}  // namespace

Result<void, std::string> copy_history_item(AppState& state, std::string_view id) {
  std::optional<ClipContent> content;
  {
    // The content is copied out here, so deleting the entry a moment later does not affect the
    // write.
    auto history = state.history.lock();
    content = history_item_content(*history, id);
  }
  if (!content) return Unexpected{std::string(kHistoryItemNotFound)};
  return write_clipboard(state, std::move(*content), true);
}

Result<void, std::string> copy_local_text(AppState& state, std::string text) {
  return write_clipboard(state, ClipText{std::move(text)}, false);
}

CommandOutcome get_history_command(commands::CommandEnv& env, const commands::Args&) {
  std::vector<HistoryEntry> entries;
  {
    auto history = env.app->state.history.lock();
    entries = history->entries;
  }
  return commands::reply_json(history_list_codec().to_compact(entries));
}

CommandOutcome copy_history_item_command(commands::CommandEnv& env, const commands::Args& args) {
  return reply_of(copy_history_item(env.app->state, args.text("id")));
}

CommandOutcome delete_history_item_command(commands::CommandEnv& env, const commands::Args& args) {
  {
    auto history = env.app->state.history.lock();
    delete_history_entries(*history, args.text("id"));
  }
  // Sent even if no entry matched, and outside the lock, so that a listener can read the history
  // at once.
  emit_history_changed(env.app->shell);
  return commands::reply_null();
}

CommandOutcome clear_history_command(commands::CommandEnv& env, const commands::Args&) {
  {
    auto history = env.app->state.history.lock();
    clear_history_entries(*history);
  }
  emit_history_changed(env.app->shell);
  return commands::reply_null();
}

CommandOutcome copy_local_command(commands::CommandEnv& env, const commands::Args& args) {
  return reply_of(copy_local_text(env.app->state, args.text("text")));
}

CommandOutcome check_clipboard_command(commands::CommandEnv&, const commands::Args&) { return commands::reply_null(); }

}  // namespace qf::app
