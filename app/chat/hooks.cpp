// The chat module's seams: the hooks it takes from modules above it, the
// kinds it registers in the device's inbox and its follow-ups in the group
// layer below it.
#include "app/chat/chat.h"
#include "app/chat/internal.h"
#include "app/transport/inbox.h"

namespace qf::app::chat {

namespace {

// Written once at setup, read without a lock afterwards.
struct HookState {
  WriteOnce<ChatHooks> hooks;
};

}  // namespace

void set_chat_hooks(AppState& state, ChatHooks hooks) { state.module_state<HookState>().hooks.set(std::move(hooks)); }

const ChatHooks& chat_hooks(AppState& state) {
  static const ChatHooks kNone;
  const ChatHooks* set = state.module_state<HookState>().hooks.get();
  return set != nullptr ? *set : kNone;
}

void offer_to_assistant(AppHandle app, std::string_view group_id, std::string_view text) {
  const ChatHooks& hooks = chat_hooks(app.state);
  if (hooks.assistant_on_mention) hooks.assistant_on_mention(app, group_id, text);
}

namespace {

asio::awaitable<transport::Answer> take_chat_item(AppHandle app, transport::Delivery d) {
  const auto& chat = std::get<msg::Chat>(d.message);
  // The envelope proved who sent it; an item claiming another author device
  // would let one member post, or react, in another device's name.
  if (chat.meta.device_id != chat.from.id) co_return transport::ack_refusal(groups::kSenderMismatch);
  co_return transport::ack_of(store_received_chat(app, d.origin.group->id, chat.meta, d.payload));
}

}  // namespace

void install(AppHandle app) {
  chat_store(app.state);
  transport::Inbox& inbox = app.net.inbox;
  inbox.add<msg::Chat>(transport::Way::kEnvelope,
                       [app](transport::Delivery d) { return take_chat_item(app, std::move(d)); });
  inbox.add<msg::ChatSync>(transport::Way::kEnvelope,
                           [app](transport::Delivery d) { return answer_catch_up(app, std::move(d)); });
  groups::set_chat_follow_ups(app.state, catch_up_chat, forget_group_chat);
}

}  // namespace qf::app::chat
