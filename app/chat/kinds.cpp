// What the chat module takes from other devices, registered in the device's
// inbox at install: chat items and catch-up requests inside group
// envelopes; and its follow-ups in the group layer below it.
#include "app/chat/chat.h"
#include "app/chat/internal.h"
#include "app/transport/inbox.h"

namespace qf::app::chat {

namespace {

asio::awaitable<transport::Answer> take_chat_item(AppHandle app, transport::Delivery d) {
  const auto& chat = std::get<msg::Chat>(d.message);
  // The author device an item names must be the envelope's sender, as the
  // inner sender field already is (what that sender is worth: groups::hand_on).
  if (chat.meta.device_id != chat.from.id) co_return transport::ack_refusal(groups::kSenderMismatch);
  co_return transport::ack_of(co_await store_received_chat_off_network(app, pictures::sender_of(d.origin),
                                                                      d.origin.group->id, chat.meta, d.payload));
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
