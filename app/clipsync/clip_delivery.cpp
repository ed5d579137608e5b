/*
 * Carries a local copy along two independent paths. Recording puts the entry in the history first
 * and leaves a picture's thumbnail to a later task, which finds the entry again by id. Sharing
 * picks the targets, builds the clip once and starts a send for each, so one failed send does not
 * stop the others.
 */
#include "app/clipsync/clip_delivery.h"

#include <memory>
#include <utility>

#include "app/clipsync/clipsync.h"
#include "app/clipsync/history.h"
#include "app/pictures/pictures.h"
#include "app/state/notices.h"
#include "core/log/log.h"

namespace qf::app::clipsync {

void spawn_clip_send(AppHandle app, SendTarget target, InnerFrame clip) {
  app.runtime.spawn("clip-send", clip_send_task(app, std::move(target), std::move(clip)));
}

asio::awaitable<void> clip_send_task(AppHandle app, SendTarget target, InnerFrame clip) {
  // Only the clip is moved away; target must stay intact because the failure log below still reads
  // its name.
  auto sent = co_await groups::sealed_send(app, target, std::move(clip));
  if (!sent) log::get("clipsync").warn("send to {} failed: {}", log::escape_for_log(target.name), log::escape_for_log(sent.error()));
  emit_state_changed(app.shell);
}

void show_notice(AppHandle app, const std::string& text) {
  log::get("clipsync").info("clipboard files not sent: {}", text);
  emit_pet_event(app.shell, "notice", "", text);
  emit_notice(app.shell, text);
}

proto::Frame local_clip_frame(const msg::DeviceInfo& me, clipboard::OutgoingClip clip) {
  return proto::Frame{msg::Clip{me, std::move(clip.meta)}, std::move(clip.payload)};
}

namespace {

// A local picture's history thumbnail, made by the picture decoder in this
// device's turns, given to its entry when it is still there.
asio::awaitable<void> give_local_thumb(AppHandle app, std::string entry_id, image::Bytes picture) {
  const pictures::PictureJob job{pictures::PictureJob::Kind::kThumbnail, image::kThumbnailBound, false};
  auto made = co_await pictures::decode_local_picture(app, picture, job);
  // A picture that fails to decode leaves its entry in place, just without a thumbnail.
  if (!made || !made->thumbnail) co_return;
  auto thumb = thumbnail_data_url(*made->thumbnail);
  if (thumb) give_history_thumb(app.state, app.shell, entry_id, std::move(*thumb));
}

}  // namespace

void GroupClipboardHost::record_local_clip(const std::string& entry_id, const clipboard::ClipContent& content) {
  // Must come before the spawn: the thumbnail task looks the entry up once and drops its result if
  // nothing matches. The id must also be file-safe: for "a_b" the entry gets a fresh UUID, so the
  // thumbnail finds no entry.
  add_to_history(app_.state, app_.shell, entry_id, content, "local", app_.state.me.name);
  if (const auto* picture = std::get_if<clipboard::ClipPicture>(&content)) {
    app_.runtime.spawn("history thumbnail", give_local_thumb(app_, entry_id, picture->bytes));
  }
}

Result<image::Image> GroupClipboardHost::decode_bitmap(image::ByteView block) {
  pictures::PictureJob job{pictures::PictureJob::Kind::kPixels, 0, false};
  job.clipboard_bitmap = true;
  auto made = pictures::decode_picture_here(app_, block, job);
  if (!made) return made.error();
  return std::move(*made->pixels);
}

void GroupClipboardHost::share_local_clip(const std::function<std::optional<clipboard::OutgoingClip>()>& build) {
  auto targets = groups::collect_send_targets(app_.state, /*clipboard_only=*/true);
  if (targets.empty()) return;
  auto clip = build();
  if (!clip) return;
  auto frame = std::make_shared<const proto::Frame>(local_clip_frame(app_.state.me, std::move(*clip)));
  // Each task holds its own reference to the frame, so with three targets the payload lives until
  // the last of three sends ends.
  for (auto& target : targets) spawn_clip_send(app_, std::move(target), frame);
}

}  // namespace qf::app::clipsync
