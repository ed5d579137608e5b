// The chat module's seams: the hooks it takes from modules above it, and the
// handlers it puts into the group layer below it.
#include "app/chat/chat.h"
#include "app/chat/internal.h"

namespace qf::app::chat {

namespace {

// Written once at setup, read without a lock afterwards.
struct HookSeat {
  WriteOnce<ChatHooks> hooks;
};

}  // namespace

void set_chat_hooks(AppState& state, ChatHooks hooks) { state.module_data<HookSeat>().hooks.set(std::move(hooks)); }

const ChatHooks& chat_hooks(AppState& state) {
  static const ChatHooks kNone;
  const ChatHooks* set = state.module_data<HookSeat>().hooks.get();
  return set != nullptr ? *set : kNone;
}

void offer_to_assistant(AppHandle app, std::string_view group_id, std::string_view text) {
  const ChatHooks& hooks = chat_hooks(app.state);
  if (hooks.assistant_on_mention) hooks.assistant_on_mention(app, group_id, text);
}

void install_chat_handlers(AppState& state) {
  groups::ChatHandlers handlers;
  handlers.store_received = store_received_chat;
  handlers.build_batch = [](AppHandle app, std::string_view group_id, const msg::ChatSync& sync) {
    return build_chat_batch(app, group_id, sync.since, sync.known);
  };
  handlers.catch_up = catch_up_chat;
  handlers.delete_chat = [](ChatStore& store, std::string_view group_id) { chat::delete_chat(store, group_id); };
  groups::install_chat_handlers(state, std::move(handlers));
}

}  // namespace qf::app::chat
