// Where the group dispatcher hands inner messages to the handlers of their
// kinds: received clips (incoming_clip.h), and the modules outside the group
// layer (chat, calls, agent access, accounts).
//
// Internal to the groups module. Each function below is the one call site of
// its module: while that module does not exist in this build, the body
// answers what a device without the feature answers (an ack refusing the
// kind, an empty chat batch, no catch-up). When the module lands, the body
// becomes a call into it, or, for modules above this one (chat), into the
// handlers app/device installed (install_chat_handlers); the dispatcher does
// not change.
//
// Thread safety: called on runtime workers without any state lock held.
#pragma once

#include <string_view>

#include <asio/awaitable.hpp>

#include "app/groups/groups.h"

namespace qf::app::groups {

asio::awaitable<TextResult<void>> deliver_clip(AppHandle app, std::string_view sender_name, const msg::Clip& clip,
                                               crypto::Bytes payload);
TextResult<void> deliver_agent(AppHandle app, std::string_view sender_name, const msg::Agent& agent,
                               crypto::ByteView payload);
// A live chat item: refused with "sender mismatch" unless its author device
// is the message's sender.
TextResult<void> deliver_chat(AppHandle app, std::string_view group_id, const msg::Chat& chat,
                              crypto::ByteView payload);
// The answer to a chat catch-up, before sealing.
proto::Frame chat_batch_for(AppHandle app, std::string_view group_id, const msg::ChatSync& sync);
TextResult<void> deliver_call(AppHandle app, std::string_view group_id, const msg::Call& call);
// An account share from `sender_id`, the envelope's proven sender, a member
// of `group_id` (`claimed_name`: the name inside the message).
TextResult<void> deliver_account_share(AppHandle app, std::string_view group_id, std::string_view sender_id,
                                       std::string_view claimed_name, crypto::ByteView payload);
// Ends a contact chat through the installed remover (install_contact_remover).
Result<void, std::string> remove_contact(AppHandle app, std::string_view group_id);
// Task body: one chat catch-up with one device of one group.
asio::awaitable<void> catch_up_chat(AppHandle app, SendTarget target);

}  // namespace qf::app::groups
