// Where the group layer calls the follow-ups the modules above it set
// (groups.h): a chat catch-up with a device met again, the removal of a left
// group's chat, the end of a contact chat. Internal to the groups module.
//
// Thread safety: any thread; the follow-ups are read without a lock once set.
#pragma once

#include <string_view>

#include <asio/awaitable.hpp>

#include "app/groups/groups.h"

namespace qf::app::groups {

// Task body: the chat's catch-up with one device of one group; nothing
// while the chat has set none.
asio::awaitable<void> catch_up_chat(AppHandle app, SendTarget target);

// Removes the group's chat through the chat's follow-up (nothing without
// one). Call it after the group left the settings, holding no lock.
void forget_chat(AppState& state, std::string_view group_id);

// Ends a contact chat through the accounts' follow-up.
Result<void, std::string> leave_contact(AppHandle app, std::string_view group_id);

}  // namespace qf::app::groups
