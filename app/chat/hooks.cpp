// The chat module's seams: the hooks it takes from modules above it.
#include "app/chat/chat.h"
#include "app/chat/internal.h"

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

}  // namespace qf::app::chat
