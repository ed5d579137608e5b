#include "app/groups/kind_seams.h"

#include "app/groups/incoming_clip.h"
#include "core/log/log.h"

namespace qf::app::groups {

namespace {
TextResult<void> refuse() { return Unexpected{std::string(kUnexpectedMessage)}; }
}  // namespace

asio::awaitable<TextResult<void>> deliver_clip(AppHandle app, std::string_view sender_name, const msg::Clip& clip,
                                               crypto::Bytes payload) {
  // Writing to the clipboard may block: it runs on the blocking pool.
  co_return co_await receive_clip_blocking(app, std::string(sender_name), clip.meta, std::move(payload));
}

TextResult<void> deliver_agent(AppHandle app, std::string_view, const msg::Agent&, crypto::ByteView) {
  if (!app.state.agent_access.load()) return Unexpected{std::string(kAgentAccessOff)};
  return refuse();
}

TextResult<void> deliver_chat(AppHandle, std::string_view, const msg::Chat&, crypto::ByteView) { return refuse(); }

proto::Frame chat_batch_for(AppHandle app, std::string_view, const msg::ChatSync&) {
  // A device without stored chats has nothing the other side lacks.
  return proto::Frame{msg::ChatBatch{app.state.me, {}}, {}};
}

TextResult<void> deliver_call(AppHandle, std::string_view, const msg::Call&) { return refuse(); }

TextResult<void> deliver_account_share(AppHandle, std::string_view, crypto::ByteView) { return refuse(); }

asio::awaitable<void> catch_up_chat(AppHandle, SendTarget target) {
  log::get("groups").debug("no chat store here: nothing to catch up with {}", target.name);
  co_return;
}

}  // namespace qf::app::groups
