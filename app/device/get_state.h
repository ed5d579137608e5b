// The page's snapshot of the device (the command get_state): this device,
// its switches and addresses, the visible groups with their members'
// presence and chat digests, the devices nearby that share no group, the
// open invitation, the relay connection, the nick account, contact requests,
// blocked nicks, a nick offered by another own device and the pending
// nearby requests. The page redraws from it at start, on every
// "state-changed" and every 20 s.
//
// It is built fresh for every call and changes nothing, except that an
// expired invitation and expired nearby requests are dropped for good as it
// reads them.
//
// Thread safety: any thread. Slow reads come first and hold no lock: the
// machine's addresses are enumerated before anything else and the chat
// digests are read before the configuration and peer-table locks are taken;
// those two are then held together (configuration first) while groups,
// presence, the account and "nearby" are copied, so they come from one
// consistent state. The JSON is written after every lock is released.
//
// Errors: none. Whatever is missing is written as null or an empty list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/chat/chat.h"
#include "app/commands/commands.h"
#include "app/state/app_state.h"

namespace qf::app {

// What a group's entry in the list shows of its chat: the number of unread
// items and the digest of the newest one.
using ChatSummary = chat::ChatSummary;

// The snapshot as compact JSON, keys in the page's order: "me", "port",
// "sync_enabled", "agent_access", "local_ips", "groups", "nearby",
// "invite", "relay", "account", "contact_requests", "blocked_nicks",
// "pending_share", "nearby_asks". `local_ips` are this machine's addresses,
// best first, read by the caller before any lock.
std::string state_view_json(AppState& state, const std::vector<std::string>& local_ips);

// get_state: the snapshot with this machine's addresses.
commands::CommandOutcome get_state_command(commands::CommandEnv& env, const commands::Args& args);

}  // namespace qf::app
