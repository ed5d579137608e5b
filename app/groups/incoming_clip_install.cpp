// Clips inside group envelopes, as the inbox hands them over: the check
// that this device shares its clipboard with the sender, then
// receive_clip_blocking. Apart from incoming_clip.cpp, whose readers the
// fuzz targets drive without the rest of the device.
#include <utility>
#include <variant>

#include "app/groups/groups.h"
#include "app/groups/incoming_clip.h"
#include "app/transport/inbox.h"

namespace qf::app::groups {
namespace {

asio::awaitable<transport::Answer> take_clip(AppHandle app, transport::Delivery d) {
  auto& clip = std::get<msg::Clip>(d.message);
  const storage::Group& group = *d.origin.group;
  bool accepted = group.clipboard;
  if (!accepted) {
    auto config = app.state.config.lock();
    accepted = clipboard_shared_with(config->groups, *d.origin.sender);
  }
  if (!accepted) co_return transport::ack_refusal(clipboard_off_error(app.state.me.name, group.name));
  // Writing to the clipboard may block: it runs on the blocking pool.
  co_return transport::ack_of(
      co_await receive_clip_blocking(app, std::move(clip.from.name), std::move(clip.meta), std::move(d.payload)));
}

}  // namespace

void install_incoming_clips(AppHandle app) {
  app.net.inbox.add<msg::Clip>(transport::Way::kEnvelope,
                               [app](transport::Delivery d) { return take_clip(app, std::move(d)); });
}

}  // namespace qf::app::groups
