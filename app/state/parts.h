// The parts of the shared state that other modules own: the open
// invitation, the relay client's shared state and the agent inbox.
//
// The state only holds them; each owning module gives them their behaviour.
// The relay's queue and reply slots are named here and defined in
// app/relay. The plain records (PendingInvite, RelayStatus,
// AgentInboxItem) are complete.
//
// Thread safety: the locks around these parts live in AppState; the types
// here are plain values.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state/guarded.h"
#include "app/state/signals.h"
#include "core/time/clock.h"

namespace qf::app {

// ---------------------------------------------------------------------------
// Groups

// This device's single open group invitation.
struct PendingInvite {
  std::string group_id;
  std::string code;                 // 6 digits
  std::uint64_t expires_at = 0;     // Unix ms
  std::uint32_t wrong_codes = 0;

  friend bool operator==(const PendingInvite&, const PendingInvite&) = default;
};

// ---------------------------------------------------------------------------
// Relay

// What the interface shows of the relay connection.
struct RelayStatus {
  std::string addr;
  std::optional<std::string> error;
  bool enabled = false;
  bool connected = false;

  friend bool operator==(const RelayStatus&, const RelayStatus&) = default;
};

// The relay module's types, known here by name only: the state holds them
// and never looks inside.
namespace relay {
class OutboundSender;
class ReplySender;
}  // namespace relay

// A sending handle of the live relay connection's outbound queue. Copies
// share the handle; the queue counts as released when the last copy goes.
using RelaySender = std::shared_ptr<relay::OutboundSender>;

// The completing end of a one-shot slot that receives a relay request's
// reply; dropping it without completing closes the slot.
using RelayReplySlot = std::shared_ptr<relay::ReplySender>;

// The relay client's shared state. The outbound and pending parts are taken
// one after the other, never nested.
struct RelayLink {
  Guarded<RelayStatus> relay_status;
  WakeSignal relay_notify;  // the relay switch changed
  Guarded<std::optional<RelaySender>> relay_tx;  // present exactly while connected
  Guarded<std::map<std::string, RelayReplySlot>> relay_pending;  // request id -> reply slot
  // Device id -> when it last answered through the relay.
  Guarded<std::map<std::string, std::chrono::steady_clock::time_point>> relay_routes;
};

// ---------------------------------------------------------------------------
// Windows

// The page's last report of whether its window is on screen (the command
// set_foreground writes it, the incoming-call log line reads it). Kept per
// device through AppState::module_data, never saved: every start begins
// with true, as the application counts as on screen until the page says
// otherwise.
struct ScreenPresence {
  std::atomic<bool> app_on_screen{true};
};

// ---------------------------------------------------------------------------
// Agent access

// One agent-channel item: a message another device's agent sent here, or
// the copy of one an agent on this device sent. The file fields are all
// present or all absent.
struct AgentInboxItem {
  std::uint64_t seq = 0;        // given by the inbox when the item is put in
  std::string id;               // the message id
  std::string channel;
  std::string text;
  std::string from_device;      // the sending device's name for itself
  std::uint64_t created_at = 0; // Unix ms on the sending device
  std::optional<std::string> file_path;  // saved copy here; the agent's own path in a sent copy
  std::optional<std::string> file_name;  // as the sender named it
  std::optional<std::uint64_t> file_size;

  friend bool operator==(const AgentInboxItem&, const AgentInboxItem&) = default;
};

// Agent-channel items kept for the control channel, oldest first, in memory
// only (app/agents gives it its behaviour). `seq` is assigned and the item
// appended in one section under the `items` lock, so items always stand in
// seq order and a reader never sees a number whose item is missing; the
// atomic lets `status` read it without that lock.
struct AgentInbox {
  BroadcastSignal signal;  // an item was appended
  Guarded<std::deque<AgentInboxItem>> items;
  std::atomic<std::uint64_t> seq{0};  // the last sequence number handed out
};

}  // namespace qf::app
