// Clips inside group envelopes, as the inbox hands them over: the check
// that this device shares its clipboard with the sender, then
// receive_clip_blocking.
#include <memory>
#include <utility>
#include <variant>

#include "app/clipsync/clipsync.h"
#include "app/clipsync/incoming_clip.h"
#include "app/groups/groups.h"
#include "app/transport/inbox.h"

namespace qf::app::clipsync {
namespace {

asio::awaitable<transport::Answer> take_clip(AppHandle app, transport::Delivery d) {
  auto& clip = std::get<msg::Clip>(d.message);
  const storage::Group& group = *d.origin.group;
  bool accepted = group.clipboard;
  if (!accepted) {
    auto config = app.state.config.lock();
    accepted = groups::clipboard_shared_with(config->groups, *d.origin.sender);
  }
  if (!accepted) co_return transport::ack_refusal(groups::clipboard_off_error(app.state.me.name, group.name));
  // Only place_clip places a clip's payload.
  std::unique_ptr<ArrivingFiles> arriving(dynamic_cast<ArrivingFiles*>(d.placed.get()));
  if (arriving) (void)d.placed.release();
  // Writing to the clipboard may block: it runs on the blocking pool.
  co_return transport::ack_of(co_await receive_clip_blocking(app, pictures::sender_of(d.origin), clean_announced_name(clip.from.name),
                                                             std::move(clip.meta), std::move(d.payload),
                                                             std::move(arriving)));
}

// The files of a large file clip go to temporary files while its envelope
// is opened, so they are written while they arrive; other clips stay in
// memory.
std::unique_ptr<transport::PlacedPayload> place_clip(AppHandle app, const msg::Message& message,
                                                     std::uint64_t size) {
  const msg::ClipMeta& meta = std::get<msg::Clip>(message).meta;
  if (meta.kind != msg::ClipKind::kFiles || !file_list_fits(meta.files, size)) return nullptr;
  return std::make_unique<ArrivingFiles>(clip_files_dir(app.state), meta.files, app.runtime);
}

}  // namespace

void install(AppHandle app) {
  make_history_store_state(app.state);
  app.net.inbox.add_placing<msg::Clip>(
      transport::Way::kEnvelope, [app](transport::Delivery d) { return take_clip(app, std::move(d)); },
      [app](const msg::Message& message, std::uint64_t size) { return place_clip(app, message, size); });
}

}  // namespace qf::app::clipsync
