// Delivering this device's copies to the devices of its clipboard-sharing
// groups, and the clipboard thread's way into the rest of the program.
//
// GroupClipboardHost is the product's ClipboardHost: a new local copy goes
// to the front of the history ("history-changed"), a picture's thumbnail
// given to its entry once the picture decoder has made it (a task of the
// runtime: the copy is sent and recorded without waiting for it); with
// synchronisation on it is built into one clip frame shared by one detached
// clip_send_task per target (collect_send_targets with clipboard_only
// true); a refused copy of files is told to the user through show_notice;
// another program's bitmap is decoded by the picture decoder on the
// clipboard thread (pictures::decode_picture_here).
//
// Thread safety: the host's methods run on the clipboard thread and never
// wait for a delivery; the tasks run on the runtime and share only the
// immutable frame. spawn_clip_send may be called from any thread.
//
// Errors: a failed delivery is logged (warn "send to {} failed: {}", target
// "marlicot_lib::clipsync") and shows in the target's peer entry; nothing is
// retried.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "app/clipboard/watcher.h"
#include "app/groups/groups.h"
#include "app/runtime/runtime.h"

namespace qf::app::clipsync {

using groups::InnerFrame;
using groups::SendTarget;

// Starts one clip_send_task as a task of the runtime and returns at once.
void spawn_clip_send(AppHandle app, SendTarget target, InnerFrame clip);

// Sends the clip to one target, logs a failure, then emits "state-changed"
// in every case so the interface shows the outcome sealed_send recorded.
asio::awaitable<void> clip_send_task(AppHandle app, SendTarget target, InnerFrame clip);

// Logs info "clipboard files not sent: {}", then emits a pet event of kind
// "notice" with an empty name and the text, then the "notice" event.
void show_notice(AppHandle app, const std::string& text);

// The clip message of a new local copy: from this device, with its meta and
// payload.
proto::Frame local_clip_frame(const msg::DeviceInfo& me, clipboard::OutgoingClip clip);

class GroupClipboardHost : public clipboard::ClipboardHost {
 public:
  // `app` and what it refers to must outlive the clipboard thread.
  explicit GroupClipboardHost(AppHandle app) : app_(app) {}

  // History entry of origin "local" under this device's name, then
  // "history-changed"; a picture's thumbnail follows.
  void record_local_clip(const std::string& entry_id, const clipboard::ClipContent& content) override;
  // No target: `build` is not called and nothing is sent. Otherwise one
  // task per target, in target order, all holding the same frame.
  void share_local_clip(const std::function<std::optional<clipboard::OutgoingClip>()>& build) override;
  void show_notice(const std::string& text) override { clipsync::show_notice(app_, text); }
  Result<image::Image> decode_bitmap(image::ByteView block) override;

 private:
  AppHandle app_;
};

}  // namespace qf::app::clipsync
