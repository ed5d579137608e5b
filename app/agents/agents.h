// The agent channel: short messages (often JSON) with an optional file that
// AI agents on the user's devices send one another on named channels,
// outside the group chats and the clipboard, and the inbox they land in.
//
// Inbox. The device's AgentInboxState (agent_inbox) keeps the last 500 items in memory, oldest
// first, numbered 1, 2, 3 … from the start of the process (nothing is
// saved; a restart starts again at 1), and at most 32 MiB of their texts
// (agent_text_bytes): beyond either the oldest items go first. No item's
// text passes 8 MiB: a longer one is refused, sent from here or arriving.
// push_agent_inbox assigns the number and appends in one section under the
// inbox lock, so items stand in number order and a reader after cursor N
// never skips an item numbered above N.
// Every push wakes every waiting reader, whatever its channel.
//
// Sending. send_agent_message puts this device's own copy into the inbox
// first (so it stays even when the named device is not found), then
// delivers one sealed "agent" message (text bytes followed by file bytes)
// to every device of the groups whose agents switch is on, or to the ones
// "device" names, and reports per device. Small payloads go to all targets
// at once; large ones (over kSequentialSendBytes) to one target after
// another, so a 100 MiB file is never sealed for several devices at once.
//
// Receiving. handle_agent_message stores a message another device sent:
// the text (cut at text_len, bad UTF-8 repaired with U+FFFD) and, with a
// file name, the file, saved in "inbox" of the data folder under
// "<id prefix>-<safe name>", or under a longer name when that one is taken:
// a file is only ever created new, so nothing that arrived earlier is
// replaced, and each item records the path that holds its own bytes. Both
// parts of that name go through the safe form (only letters, numbers,
// ". - _" and space; everything else "_"), and the joined path must lie
// directly in "inbox", so no id or name a sender picks can write anywhere
// else. The folder holds at most kMaxInboxFolderBytes: the oldest files go
// first to make room. A message id is marked seen only once the item is
// stored, so a failed write is not answered positively to a later
// re-delivery; an id the inbox still holds counts as seen too.
//
// Thread safety: every function may run on any thread. The inbox lock is
// held only to append and trim or to copy items; no file or network work
// happens under it. Waits hold no lock and no thread (they suspend).
//
// Errors: the texts the agent or the sending device sees: "нужен text
// и/или file_path", "текст больше 8 МБ", "устройство «{}» не найдено в
// ваших группах — см. marlicot_status", "доступ ИИ-агентов выключен на
// получателе", "cannot save file: {}", "payload checksum mismatch",
// per-device delivery texts (a receiver's refusal among them).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/runtime/runtime.h"
#include "app/state/app_state.h"
#include "core/crypto/bytes.h"
#include "core/json/json.h"
#include "core/protocol/records.h"
#include "core/result.h"

namespace qf::app::agents {

// The inbox keeps this many items; the 501st push drops the oldest.
inline constexpr std::size_t kMaxInboxItems = 500;
// The inbox keeps this many bytes of texts (32 MiB, counted by
// agent_text_bytes); beyond it the oldest items are dropped.
inline constexpr std::uint64_t kInboxTextBudgetBytes = 32ull << 20;
// The longest text an agent message carries (8 MiB: room for an agent's
// answer of several megabytes); a longer one is refused.
inline constexpr std::size_t kMaxAgentTextBytes = 8ull << 20;
// The folder of received files, directly in the data folder.
inline constexpr std::string_view kInboxFolder = "inbox";
// Received files are kept up to this many bytes in all (1 GiB); beyond it
// the oldest files are deleted first. Ten full-size (100 MiB) files fit.
inline constexpr std::uint64_t kMaxInboxFolderBytes = 1ull << 30;
// Payloads larger than this (8 MiB) go to their targets one after another.
inline constexpr std::uint64_t kSequentialSendBytes = 8ull << 20;
// The channel "receive" reads on every channel.
inline constexpr std::string_view kAllChannels = "*";

inline constexpr std::string_view kNeedTextOrFile = "нужен text и/или file_path";
inline constexpr std::string_view kAgentTextTooLong = "текст больше 8 МБ";
inline constexpr std::string_view kChecksumMismatch = "payload checksum mismatch";

// "устройство «{}» не найдено в ваших группах — см. marlicot_status"
std::string device_not_found_error(std::string_view device);

// ---------------------------------------------------------------------------
// The inbox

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
// only. `seq` is assigned and the item appended in one section under the
// `items` lock, so items always stand in seq order and a reader never sees a
// number whose item is missing; the atomic lets `status` read it without
// that lock.
struct AgentInboxState {
  BroadcastSignal signal;  // an item was appended
  Guarded<std::deque<AgentInboxItem>> items;
  std::atomic<std::uint64_t> seq{0};  // the last sequence number handed out
};

// This device's inbox (AppState::module_state), made at install.
AgentInboxState& agent_inbox(AppState& state);

// The bytes of the texts an item holds: its text, channel, id, device
// name and file fields.
std::uint64_t agent_text_bytes(const AgentInboxItem& item);

// Numbers the item, appends it, drops the oldest beyond 500 items or 32 MiB
// of texts and wakes every waiter. Returns the item's number.
std::uint64_t push_agent_inbox(AgentInboxState& inbox, AgentInboxItem item);

// Copies of the items numbered above `after` on `channel` ("*": every
// channel; otherwise byte-for-byte equal), oldest first.
std::vector<AgentInboxItem> read_agent_inbox(AgentInboxState& inbox, std::string_view channel, std::uint64_t after);

// read_agent_inbox, waiting up to `wait` (from now, on the monotonic clock)
// for an item when none is there yet; one last look at the deadline.
asio::awaitable<std::vector<AgentInboxItem>> wait_agent_inbox(AgentInboxState& inbox, std::string channel,
                                                              std::uint64_t after, std::chrono::seconds wait);

// The item as the agent sees it: "seq", "id", "channel", "text",
// "from_device", "created_at", and "file_path", "file_name", "file_size"
// only when the item has a file.
json::Value agent_item_json(const AgentInboxItem& item);

// ---------------------------------------------------------------------------
// Receiving

// The safe form of a file name or id part: every character that is not a
// letter or number (Unicode), ".", "-", "_" or space becomes "_".
std::string agent_safe_name(std::string_view text);

// "<inbox>/<first 8 characters of id, safe>-<safe file name>" for attempt
// 0; the names tried when that is taken: "<id, safe>-<safe file name>" for
// attempt 1, "<id, safe>-<attempt>-<safe file name>" after it (the id's
// first 64 characters). None when the joined name would not lie directly
// in `inbox_dir` (a name that is "." or "..", or empty).
std::optional<std::filesystem::path> agent_inbox_file_path(const std::filesystem::path& inbox_dir,
                                                           std::string_view id, std::string_view file_name,
                                                           unsigned attempt = 0);

// Deletes the oldest regular files of `dir` (by modification time) until
// `incoming` more bytes fit under `cap`. Failures are logged and skipped.
void make_room_in_inbox(const std::filesystem::path& dir, std::uint64_t incoming, std::uint64_t cap);

// Stores one agent message from another device (see the file comment).
// Success also for an id seen before or still in the inbox (nothing stored
// then). A text of more than 8 MiB, also once its bad UTF-8 is replaced,
// is refused with "текст больше 8 МБ" (and its id not marked seen).
TextResult<void> handle_agent_message(AppState& state, std::string_view sender_name, const msg::AgentMeta& meta,
                                      crypto::ByteView payload);

// Registers agent messages inside group envelopes in app.net's inbox.
// Refused while agent access is off here ("доступ ИИ-агентов выключен на
// получателе"), whatever the group; then taken when the envelope's group
// has its agents switch on, or else when another such group lists the
// sender (a sender reaches a device through the first agents-enabled group
// listing it), else refused with "на «{device}» ИИ-агенты для группы
// «{group}» выключены"; what is taken goes to handle_agent_message under
// the name the sender gave itself. Once, before services start.
void install(AppHandle app);

// ---------------------------------------------------------------------------
// Sending

struct OutgoingFile {
  std::string path;  // as the agent gave it
  std::string name;  // the name the receivers see
  crypto::Bytes bytes;
};

struct OutgoingAgentMessage {
  std::string channel;
  std::string text;
  std::optional<OutgoingFile> file;
  std::optional<std::string> device;  // only the devices with this id, or this name in any ASCII case
};

struct AgentSendReport {
  std::string id;
  std::vector<std::string> delivered;  // device names
  std::vector<std::string> failed;     // "<name>: <error>"
  // Device names whose message the relay keeps until they are back: not
  // delivered yet.
  std::vector<std::string> queued;
};

// Sends one message (see the file comment). Fails before any delivery
// with "нужен text и/или file_path" (no text, no file) or "текст больше 8
// МБ", both before the own copy is made, or the device text ("device"
// matches no target and is not this device's name, in any ASCII case); the
// own copy is in the inbox by then.
asio::awaitable<TextResult<AgentSendReport>> send_agent_message(AppHandle app, OutgoingAgentMessage message);

}  // namespace qf::app::agents
