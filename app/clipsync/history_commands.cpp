/*
 * Serves the page's clipboard history commands by joining the locked history store to the
 * clipboard channel. Each command handler unpacks its arguments, calls the store or a copy
 * function, and answers JSON, null or an error text. Copying an item back takes the longest path:
 * look up, decode if it is a picture, then write with broadcast on. Copying a bare text goes
 * straight to the write with broadcast off.
 */
#include "app/clipsync/history_commands.h"

#include <utility>
#include <vector>

#include "app/clipboard/channel.h"
#include "app/clipsync/clipsync.h"
#include "app/pictures/pictures.h"
#include "app/runtime/blocking.h"

namespace qf::app::clipsync {

using commands::CommandOutcome;

namespace {

Result<void, std::string> put_on_clipboard(AppState& state, ClipContent content, bool broadcast) {
  auto written = clipboard::clipboard_write_if_ready(state.clipboard_tx.get(), std::move(content), broadcast);
  if (!written) return Unexpected{written.error().detail()};
  return {};
}

// Success carries no value, so the page gets null; a failure's text reaches it unchanged.
CommandOutcome history_reply(const Result<void, std::string>& done) {
  if (!done) return commands::command_error(done.error());
  return commands::reply_null();
}

}  // namespace

asio::awaitable<Result<void, std::string>> copy_history_item(AppHandle app, std::string id) {
  // The item's picture is read from disk: on the blocking pool.
  auto read = [&state = app.state, id] { return history_item(state, id); };
  std::optional<ClipContent> content = co_await on_blocking_pool(app.runtime, std::move(read));
  if (!content) co_return Unexpected{std::string(kHistoryItemNotFound)};
  // Points into `content`, which lives in this coroutine's frame, so it stays valid across the
  // decoding below until the picture is moved out.
  auto* picture = std::get_if<ClipPicture>(&*content);
  if (picture == nullptr) {
    auto put = [&state = app.state, content = std::move(*content)]() mutable {
      return put_on_clipboard(state, std::move(content), true);
    };
    co_return co_await on_blocking_pool(app.runtime, std::move(put));
  }
  // A picture of the history came from this computer's clipboard or from
  // another device: either way its bitmap is made by the picture decoder,
  // the bytes served as they are kept.
  if (app.state.clipboard_tx.get() == nullptr) co_return Unexpected{std::string(clipboard::kErrNotReady)};
  const pictures::PictureJob job{pictures::PictureJob::Kind::kBitmap, 0, false};
  auto decoded = co_await pictures::decode_local_picture(app, picture->bytes, job);
  if (!decoded) {
    // A kIo error is passed on bare because it concerns this device, not the picture. With any
    // other code, a detail of "x" is answered as "bad PNG: x".
    if (decoded.error().code() == Error::Code::kIo) co_return Unexpected{decoded.error().detail()};
    co_return Unexpected{"bad PNG: " + decoded.error().detail()};
  }
  auto put = [&state = app.state, picture = std::move(*picture), bitmap = std::move(*decoded->bitmap)]() mutable
      -> Result<void, std::string> {
    // Looked up again because the decoding suspended this coroutine since the first check, which
    // only spares a pointless decode.
    const auto* tx = state.clipboard_tx.get();
    if (tx == nullptr) return Unexpected{std::string(clipboard::kErrNotReady)};
    // Must come before the write below, which moves `picture` away together with its bytes.
    clipboard::EncodedPicture encoded{picture.bytes, std::move(bitmap)};
    auto written = clipboard::clipboard_write_encoded(*tx, std::move(picture), std::move(encoded), true);
    if (!written) return Unexpected{written.error().detail()};
    return {};
  };
  co_return co_await on_blocking_pool(app.runtime, std::move(put));
}

Result<void, std::string> copy_local_text(AppState& state, std::string text) {
  return put_on_clipboard(state, ClipText{std::move(text)}, false);
}

CommandOutcome get_history_command(commands::CommandEnv& env, const commands::Args&) {
  // The entries are copied under the history lock and turned into JSON after it is released.
  return commands::reply_json(history_list_codec().to_compact(history_entries(env.app->state)));
}

// `args` is taken by value so that it lives in the coroutine's frame; `env` is a reference and
// must still be alive when the body runs.
asio::awaitable<CommandOutcome> copy_history_item_command(commands::CommandEnv& env, commands::Args args) {
  co_return history_reply(co_await clipsync::copy_history_item(*env.app, args.text("id")));
}

CommandOutcome delete_history_item_command(commands::CommandEnv& env, const commands::Args& args) {
  // An unknown id is no error: the answer is null and "history-changed" is raised all the same.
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
