#include "app/groups/kind_seams.h"

#include "app/groups/incoming_clip.h"
#include "core/log/log.h"

namespace qf::app::groups {

namespace {

TextResult<void> refuse() { return Unexpected{std::string(kUnexpectedMessage)}; }

// The per-device seat of the chat handlers: written once at setup, read
// without a lock afterwards.
struct ChatSeat {
  WriteOnce<ChatHandlers> handlers;
};

// The same for ending contact chats.
struct ContactSeat {
  WriteOnce<ContactRemover> remover;
};

// The same for the agent channel's handler.
struct AgentSeat {
  WriteOnce<AgentMessageHandler> handler;
};

// The same for the call module's handler.
struct CallSeat {
  WriteOnce<CallSignalHandler> handler;
};

// The same for offers of an own device's nick.
struct AccountShareSeat {
  WriteOnce<AccountShareHandler> handler;
};

}  // namespace

void install_chat_handlers(AppState& state, ChatHandlers handlers) {
  state.module_data<ChatSeat>().handlers.set(std::move(handlers));
}

const ChatHandlers* chat_handlers(AppState& state) { return state.module_data<ChatSeat>().handlers.get(); }

void install_contact_remover(AppState& state, ContactRemover remover) {
  state.module_data<ContactSeat>().remover.set(std::move(remover));
}

Result<void, std::string> remove_contact(AppHandle app, std::string_view group_id) {
  const ContactRemover* remover = app.state.module_data<ContactSeat>().remover.get();
  if (remover == nullptr || !*remover) return Unexpected<std::string>{"contacts are not available in this build"};
  return (*remover)(app, group_id);
}

void install_agent_handler(AppState& state, AgentMessageHandler handler) {
  state.module_data<AgentSeat>().handler.set(std::move(handler));
}

void install_call_handler(AppState& state, CallSignalHandler handler) {
  state.module_data<CallSeat>().handler.set(std::move(handler));
}

asio::awaitable<TextResult<void>> deliver_clip(AppHandle app, std::string_view sender_name, const msg::Clip& clip,
                                               crypto::Bytes payload) {
  // Writing to the clipboard may block: it runs on the blocking pool.
  co_return co_await receive_clip_blocking(app, std::string(sender_name), clip.meta, std::move(payload));
}

TextResult<void> deliver_agent(AppHandle app, std::string_view sender_name, const msg::Agent& agent,
                               crypto::ByteView payload) {
  if (!app.state.agent_access.load()) return Unexpected{std::string(kAgentAccessOff)};
  const AgentMessageHandler* handler = app.state.module_data<AgentSeat>().handler.get();
  if (handler == nullptr || !*handler) return refuse();
  return (*handler)(app, sender_name, agent.meta, payload);
}

TextResult<void> deliver_chat(AppHandle app, std::string_view group_id, const msg::Chat& chat,
                              crypto::ByteView payload) {
  // The envelope proved who sent it; an item claiming another author device
  // would let one member post, or react, in another device's name.
  if (chat.meta.device_id != chat.from.id) return Unexpected{std::string(kSenderMismatch)};
  const ChatHandlers* chat_side = chat_handlers(app.state);
  if (chat_side == nullptr || !chat_side->store_received) return refuse();
  return chat_side->store_received(app, group_id, chat.meta, payload);
}

proto::Frame chat_batch_for(AppHandle app, std::string_view group_id, const msg::ChatSync& sync) {
  const ChatHandlers* chat_side = chat_handlers(app.state);
  if (chat_side != nullptr && chat_side->build_batch) return chat_side->build_batch(app, group_id, sync);
  // A device without stored chats has nothing the other side lacks.
  return proto::Frame{msg::ChatBatch{app.state.me, {}}, {}};
}

TextResult<void> deliver_call(AppHandle app, std::string_view group_id, const msg::Call& call) {
  const CallSignalHandler* handler = app.state.module_data<CallSeat>().handler.get();
  if (handler == nullptr || !*handler) return refuse();
  return (*handler)(app, group_id, call);
}

void install_account_share_handler(AppState& state, AccountShareHandler handler) {
  state.module_data<AccountShareSeat>().handler.set(std::move(handler));
}

TextResult<void> deliver_account_share(AppHandle app, std::string_view group_id, std::string_view sender_id,
                                       std::string_view claimed_name, crypto::ByteView payload) {
  const AccountShareHandler* handler = app.state.module_data<AccountShareSeat>().handler.get();
  if (handler == nullptr || !*handler) return refuse();
  // The offer is shown under the name this device knows the proven sender
  // by, so a member cannot pass it off as coming from another device.
  std::string member_name(claimed_name);
  {
    auto config = app.state.config.lock();
    if (const storage::Group* group = storage::find_group(*config, group_id)) {
      for (const auto& m : group->members) {
        if (m.id == sender_id) member_name = m.name;
      }
    }
  }
  return (*handler)(app, device_display_name(app.state, sender_id, member_name), payload);
}

asio::awaitable<void> catch_up_chat(AppHandle app, SendTarget target) {
  const ChatHandlers* chat_side = chat_handlers(app.state);
  if (chat_side == nullptr || !chat_side->catch_up) {
    log::get("groups").debug("no chat store here: nothing to catch up with {}", target.name);
    co_return;
  }
  co_await chat_side->catch_up(app, std::move(target));
}

}  // namespace qf::app::groups
