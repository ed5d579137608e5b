#include "app/clipsync/history_commands.h"

#include <utility>
#include <vector>

#include "app/clipboard/channel.h"
#include "app/clipsync/clipsync.h"
#include "app/pictures/pictures.h"

namespace qf::app::clipsync {

using commands::CommandOutcome;

namespace {

Result<void, std::string> put_on_clipboard(AppState& state, ClipContent content, bool broadcast) {
  auto written = clipboard::clipboard_write_if_ready(state.clipboard_tx.get(), std::move(content), broadcast);
  if (!written) return Unexpected{written.error().detail()};
  return {};
}

CommandOutcome history_reply(const Result<void, std::string>& done) {
  if (!done) return commands::command_error(done.error());
  return commands::reply_null();
}

}  // namespace

Result<void, std::string> copy_history_item(AppHandle app, std::string_view id) {
  std::optional<ClipContent> content = history_item(app.state, id);
  if (!content) return Unexpected{std::string(kHistoryItemNotFound)};
  auto* picture = std::get_if<ClipPicture>(&*content);
  if (picture == nullptr) return put_on_clipboard(app.state, std::move(*content), true);
  // A picture of the history came from this computer's clipboard or from
  // another device: either way its bitmap is made by the picture decoder,
  // the bytes served as they are kept.
  const auto* tx = app.state.clipboard_tx.get();
  if (tx == nullptr) return Unexpected{std::string(clipboard::kErrNotReady)};
  const pictures::PictureJob job{pictures::PictureJob::Kind::kBitmap, 0, false};
  auto decoded = pictures::decode_received_picture_blocking(app, app.state.me.id, picture->bytes, job);
  if (!decoded) return Unexpected{"bad PNG: " + decoded.error().detail()};
  clipboard::EncodedPicture encoded{picture->bytes, std::move(*decoded->bitmap), false};
  auto written = clipboard::clipboard_write_encoded(*tx, std::move(*picture), std::move(encoded), true);
  if (!written) return Unexpected{written.error().detail()};
  return {};
}

Result<void, std::string> copy_local_text(AppState& state, std::string text) {
  return put_on_clipboard(state, ClipText{std::move(text)}, false);
}

CommandOutcome get_history_command(commands::CommandEnv& env, const commands::Args&) {
  return commands::reply_json(history_list_codec().to_compact(history_entries(env.app->state)));
}

CommandOutcome copy_history_item_command(commands::CommandEnv& env, const commands::Args& args) {
  return history_reply(clipsync::copy_history_item(*env.app, args.text("id")));
}

CommandOutcome delete_history_item_command(commands::CommandEnv& env, const commands::Args& args) {
  delete_from_history(env.app->state, env.app->shell, args.text("id"));
  return commands::reply_null();
}

CommandOutcome clear_history_command(commands::CommandEnv& env, const commands::Args&) {
  clipsync::clear_history(env.app->state, env.app->shell);
  return commands::reply_null();
}

CommandOutcome copy_local_command(commands::CommandEnv& env, const commands::Args& args) {
  return history_reply(copy_local_text(env.app->state, args.text("text")));
}

CommandOutcome check_clipboard_command(commands::CommandEnv&, const commands::Args&) { return commands::reply_null(); }

}  // namespace qf::app::clipsync
