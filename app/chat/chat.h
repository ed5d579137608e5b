// Group chats: the chat files and the store that keeps them, posting an item
// (message, file, picture, reaction) to every member device, storing what
// other devices post, the catch-up that brings a device the items it missed,
// and the chat view with its reactions and read marks.
//
// Files. Each group's chat is one compact JSON file "<stem>.json" in the
// chat folder ("chat" in the data folder), its attachments in the one flat
// folder "chat/files". The reader is strict (a known key given twice, null
// where the record allows none, a fraction or a negative number, trailing
// text: the whole file is unreadable); the records also read from their
// positional array form. A missing file is an empty chat; an unreadable one
// is moved aside as "<stem>.json.bad-<unix ms>" and logged, never silently
// replaced. The file is written whole through a temporary sibling, fsync
// and rename. The changes made since then are lines of its journal
// "<stem>.json.journal" beside it, one compact JSON object a line: a record
// added ({"record":{…}}) or the read mark moved ({"last_read":…}), each
// flushed to disk before the change counts as saved. The reader replays the
// journal over the file as the store made the changes (a record whose seq
// the file has given already is in it: a journal the last rewrite could not
// remove); a last line without its line break was cut short by a crash and
// is cut off; a line that does not read ends the replay, and the journal is
// moved aside as "<stem>.json.journal.bad-<unix ms>" once the file holds
// what came before that line.
//
// Store. Each device's chat store belongs to this module (kept per device
// in AppState::module_state) behind its own lock, the chat lock, which no
// other module takes: they call the functions below, each of which takes it
// itself. The store caches every chat used since start; a chat file is read
// at most once per process. A change is appended to the chat's journal; the
// file is written whole (and the journal removed) when the chat has no file
// yet, or once the journal has grown past both the file and 1 MiB: a save
// costs the change, and the rewrites together about twice what was
// appended. At most 1,000 records and 16 MiB of texts (chat_text_bytes) per
// chat, in ascending created_at order: beyond either the oldest records are
// evicted, taking their attachments with them. No item carries a text of
// more than 1 MiB: a longer one is refused, posted here or sent by another
// device (which records the refusal as this device's last error), and a
// catch-up answer leaves out the records that hold one. Attachment names
// come from the item's id and file name, made safe for paths: an id from
// another device never steers a path outside "chat/files", and two items
// never share one attachment file (a name is taken only by creating its
// file).
//
// A removed group. Forgetting a group's chat (forget_group_chat, after the
// group has left the settings) marks it under the chat lock; a write for
// the group that began before the mark (an item being stored, a read mark,
// a send) is then dropped when it comes to the chat lock, and removes the
// attachment it wrote, so a removed group never gets its chat file back.
//
// Roads. send_chat_message stores an item written here and starts one
// delivery task per member device (sealed with the group key, directly or
// through the relay). Items of other devices reach store_received_chat and
// chat_sync requests the catch-up answer through the device's inbox, by the
// envelope way; the group layer starts catch_up_chat when a member device
// comes online. install registers the kinds and sets these follow-ups.
//
// Events. Every stored change raises "chat-changed" (the group id), wakes
// the waiters of chat_signal, then raises "state-changed"; always after
// every lock is released.
//
// Thread safety: every function may run on any thread; none may be called
// with a lock of the state held. Locks and I/O: an attachment (up to 100
// MiB) is written and its preview made before any lock is taken. The chat
// lock is the only one held over file work: reading a chat file on its
// first use, writing it at a change, removing it and the files of evicted
// records. The configuration lock is taken only for short looks at the
// settings, never over file work and never together with the chat lock.
//
// Errors: texts the interface or the sending device shows ("группа не
// найдена", "пустое сообщение", "сообщение больше 1 МБ", "файл больше 100
// МБ", "не удалось сохранить файл: …", "нет данных файла", "нет группы"). Reading and writing chat files
// report nothing (failures are logged); nothing throws across this face.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/groups/groups.h"
#include "app/image/image.h"
#include "app/pictures/pictures.h"
#include "app/runtime/runtime.h"
#include "app/state/app_state.h"
#include "app/storage/file_name.h"
#include "core/crypto/bytes.h"
#include "core/json/json.h"
#include "core/protocol/frame.h"
#include "core/protocol/records.h"

namespace qf::app::chat {

// ---------------------------------------------------------------------------
// Limits and texts

// A chat keeps this many records; older ones are evicted with their files.
inline constexpr std::size_t kMaxChatRecords = 1'000;
// A chat keeps this many bytes of texts (16 MiB, counted by
// chat_text_bytes); older records are evicted with their files. A long chat
// of everyday messages holds well under 1 MiB.
inline constexpr std::uint64_t kChatTextBudgetBytes = 16ull << 20;
// The longest text an item carries (1 MiB, some 300 pages): a longer one
// is refused where it is posted and where it arrives.
inline constexpr std::size_t kMaxChatTextBytes = 1'048'576;
inline constexpr std::size_t kMaxChatTextMib = 1;
// Longest stem of a chat file or attachment name, in characters.
inline constexpr std::size_t kMaxStemChars = 120;
// The longer side of a picture's preview.
inline constexpr std::uint32_t kThumbBound = 360;
// Largest attachment a device posts (100 MiB).
inline constexpr std::uint64_t kMaxAttachmentBytes = 104'857'600;
inline constexpr std::uint64_t kMaxAttachmentMib = 100;
// A reaction keeps this many characters of its emoji.
inline constexpr std::size_t kMaxEmojiChars = 8;
// A text digest keeps this many characters.
inline constexpr std::size_t kDigestChars = 80;
// Catch-up asks for the items of the last 14 days.
inline constexpr std::uint64_t kCatchUpWindowMs = 1'209'600'000;

inline constexpr std::string_view kGroupNotFound = "группа не найдена";
inline constexpr std::string_view kEmptyMessage = "пустое сообщение";
inline constexpr std::string_view kNoFileData = "нет данных файла";
inline constexpr std::string_view kNoGroup = "нет группы";
// The pet event's name for a question without an author.
inline constexpr std::string_view kAgentName = "ИИ-агент";

// "файл больше 100 МБ"
std::string file_too_large_error();
// "сообщение больше 1 МБ"
std::string text_too_long_error();
// "не удалось сохранить файл: {}" with the operating system's text.
std::string save_file_error(std::string_view os_text);

// ---------------------------------------------------------------------------
// Records

// One reaction as the chat view shows it on an item.
struct ReactionView {
  std::string emoji;
  std::uint64_t count = 0;        // devices whose reaction is this emoji
  bool mine = false;              // this device is one of them
  std::vector<std::string> who;   // their device ids, in the order they reacted

  friend bool operator==(const ReactionView&, const ReactionView&) = default;
};

// One stored chat item: a message, a file, a picture or a reaction. The
// field order is the key order of the chat file and of its array form.
struct ChatRecord {
  std::uint64_t seq = 0;  // 1, 2, 3 … in the order this device stored them; 0: not numbered yet
  std::string id;
  std::string device_id;
  std::string device_name;
  std::optional<std::string> author;  // an agent's or the assistant's name; none for the user
  std::string kind = "text";          // "text", "file" or "image"
  std::string text;                   // caption for files, emoji for reactions
  std::optional<std::string> file_name;
  std::uint64_t file_size = 0;              // as the sender declared it
  std::optional<std::string> file_path;     // the attachment on this device; none when not here
  std::optional<std::string> thumb;         // "data:image/png;base64,…" for pictures
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::uint64_t created_at = 0;             // Unix ms on the posting device
  std::optional<std::string> to;
  bool ask = false;
  std::optional<std::string> react_to;      // set only on reactions
  std::vector<ReactionView> reactions;      // filled only for the chat view, never stored

  friend bool operator==(const ChatRecord&, const ChatRecord&) = default;
};

// One group's chat as its file holds it.
struct GroupChat {
  std::vector<ChatRecord> messages;  // ascending created_at
  std::uint64_t last_read = 0;       // Unix ms up to which the chat counts as read here
  std::uint64_t next_seq = 0;        // the highest seq given so far

  friend bool operator==(const GroupChat&, const GroupChat&) = default;
};

// ---------------------------------------------------------------------------
// Chat files

// The file-name-safe form of a group id or an attached file's name
// (storage::clean_file_name): leading "." are removed; every character that
// is not a Unicode letter or number, nor one of " ()-._", becomes "_"; empty
// becomes "file"; at most the first 120 characters and `max_bytes` bytes,
// cut on a character boundary.
std::string chat_file_stem(std::string_view text, std::size_t max_bytes = storage::kMaxFileNameBytes);

// "<chat_dir>/<stem>.json". A stem whose UTF-8 form would make the file name
// too long for the file system (255 bytes with ".json.tmp") is cut on a
// character boundary.
std::filesystem::path chat_file_path(const std::filesystem::path& chat_dir, std::string_view group_id);

// The files folder of a chat folder.
std::filesystem::path chat_files_dir(const std::filesystem::path& chat_dir);

// The device's chat folder: "chat" in its data folder.
std::filesystem::path chat_dir(const AppState& state);

// Woken at every stored change of any chat of the device (emit_chat_changed).
BroadcastSignal& chat_signal(AppState& state);

// The JSON descriptions: the record writer of chat files and of get_chat.
const json::Record<ReactionView>& reaction_view_record();
const json::Record<ChatRecord>& chat_record_record();
const json::Record<GroupChat>& group_chat_record();

// Records as one compact JSON array (the answer of get_chat).
std::string serialize_chat_records(const std::vector<ChatRecord>& records);

// The chat in a file and its journal ("<name>.journal"). Missing: the
// empty chat. Unreadable or unparsable: logged at warn level, moved aside as
// "<name>.bad-<now_ms>", the empty chat. Unnumbered records (seq 0) are
// numbered after next_seq in stored order; then the journal is replayed
// (see "Files" above; a line cut short is cut off the journal here, a line
// that does not read ends the replay); a file_path whose file is gone is
// re-pointed to `files_dir` when a file of its name is there. These repairs
// reach the disk when the chat is next written whole.
GroupChat read_chat_file(const std::filesystem::path& path, const std::filesystem::path& files_dir,
                         UnixMillis now_ms);

// Writes the chat in the compact form: "<name>.tmp", fsync, rename. The
// bytes written; none after a failure, which is logged at warn level (the
// old file stays). The journal is left as it is.
std::optional<std::uint64_t> write_chat_file(const std::filesystem::path& path, const GroupChat& chat);

// ---------------------------------------------------------------------------
// The store. Each function takes the chat lock itself, for one short look
// or change; a chat not used before is read from its file then.

// Copies of the group's records in stored order.
std::vector<ChatRecord> chat_snapshot(AppState& state, std::string_view group_id);

// What one look at a chat found: records and the chat's counter, read
// under the same lock, so nothing stored in between is passed over.
struct ChatPage {
  std::vector<ChatRecord> records;
  std::uint64_t next_seq = 0;  // the highest seq given so far
};

// Copies of the group's records numbered above `cursor`, reactions left
// out, by seq (stable), with the counter.
ChatPage chat_records_after(AppState& state, std::string_view group_id, std::uint64_t cursor);

// The highest seq the group's chat has given so far (0: none).
std::uint64_t chat_cursor(AppState& state, std::string_view group_id);

// Deletes the group's chat: its attachments (only files directly in
// "chat/files"), its cached copy and its file; and marks the group
// forgotten, so that a write for it that began earlier is dropped (see "A
// removed group" above). Call it once the group has left the settings.
void forget_group_chat(AppState& state, std::string_view group_id);

// "chat-changed" with the group id, wake-up of chat_signal, "state-changed".
// Call it with no lock held.
void emit_chat_changed(AppHandle app, std::string_view group_id);

// ---------------------------------------------------------------------------
// Sending

struct ChatAttachment {
  std::string name;     // as the writer gave it
  crypto::Bytes bytes;
};

struct ChatSendOptions {
  std::optional<std::string> author;    // an agent's or the assistant's name; none: the user
  std::optional<std::string> to;        // whom the item addresses
  std::optional<std::string> react_to;  // the item a reaction is on
  bool ask = false;                     // a question waiting for the user
};

// Posts one item written on this device: checks it, writes its attachment
// and preview (no lock held), stores it, announces it, and starts one
// delivery per member device. The stored record (seq
// set) or "группа не найдена", "пустое сообщение", "сообщение больше 1 МБ",
// "файл больше 100 МБ", "не удалось сохранить файл: …". Delivery never changes the result.
TextResult<ChatRecord> send_chat_message(AppHandle app, std::string_view group_id, std::string text,
                                         std::optional<ChatAttachment> attachment, ChatSendOptions options);

// ---------------------------------------------------------------------------
// Receiving and catch-up

// A picture another device sent, as the picture decoder saw it: its
// thumbnail (kThumbBound) and its own size.
struct DecodedPreview {
  image::Image thumbnail;
  image::ImageSize source;
};

// Stores one item another device wrote (live or from a catch-up batch),
// its attachment written before the chat lock is taken. The names it
// carries (device, author, file) are kept as text::clean_name leaves them,
// and the pet hears them so. A picture's
// preview is `decoded` (see make_chat_record): store_received_chat_off_network
// has the picture decoder make it; without one a picture is stored as a
// file. Skipped with success: an item of this device, an item of a group
// not in the settings (or forgotten meanwhile), an id already stored, an
// item older than every record of a full chat (or one the budgets evict at
// once). Errors: a text of more than 1 MiB ("сообщение больше 1 МБ", also
// once its bad UTF-8 is replaced), the attachment could not be written.
TextResult<void> store_received_chat(AppHandle app, std::string_view group_id, const msg::ChatMeta& meta,
                                     crypto::ByteView payload,
                                     const std::optional<DecodedPreview>* decoded = nullptr);

// store_received_chat as the network's handlers call it, for an item that
// `sender` handed over (pictures::sender_of: what it cannot choose): an
// item with a file is stored off the network threads; a picture is first
// decoded in the picture decoder (app/pictures), in its turn among the
// pictures `sender` and other senders sent, unless the item is known
// already; a text item is stored at once. A picture past its sender's bound
// is refused at once (transport::kTooManyRequests), and one no decoder
// could be started for is refused as this device's failure to store it:
// either comes again with a later catch-up. `payload` must stay valid until
// the step ends. Throws operation_aborted when cancelled, or when the
// device quits before the picture's turn or while it is decoded (the item
// is then not stored and arrives again with the next catch-up).
asio::awaitable<TextResult<void>> store_received_chat_off_network(AppHandle app, pictures::PictureSender sender,
                                                                  std::string group_id, msg::ChatMeta meta,
                                                                  crypto::ByteView payload);

// What one catch-up answer may hold.
struct BatchLimits {
  std::size_t max_items = 300;
  std::uint64_t file_budget = 157'286'400;  // attachment bytes, spent oldest first
  // Items stop before the payload passes this, or the items' JSON passes
  // `max_meta_bytes`, so the sealed answer stays within the frame limits.
  std::uint64_t max_payload = 209'715'200;
  std::uint64_t max_meta_bytes = 786'432;
};

// The answer to a catch-up request: the records newer than `since` whose
// ids are not in `known`, the newest `max_items`, oldest first, with their
// files while the budget lasts.
proto::Frame build_chat_batch(AppHandle app, std::string_view group_id, std::uint64_t since,
                              const std::vector<std::string>& known, const BatchLimits& limits = {});

// Stores the items of a batch in order: stops at the first slice that does
// not fit the payload, skips (warn) a slice whose checksum differs. Returns
// how many items were stored or skipped as known. Each item through
// store_received_chat_off_network, as handed over by `sender`: a
// cancellation (shutdown) ends the walk between items, and what was not
// stored comes again with the next catch-up.
asio::awaitable<std::size_t> store_chat_batch(AppHandle app, std::string sender, std::string_view group_id,
                                              const msg::ChatBatch& batch,
                             crypto::ByteView payload);

// Task body: asks one member device of one group for the items of the last
// 14 days that this device lacks, and stores them.
asio::awaitable<void> catch_up_chat(AppHandle app, groups::SendTarget target);

// ---------------------------------------------------------------------------
// The chat view and read marks

struct ChatSummary {
  std::uint64_t unread = 0;
  // All three present, or all absent when the chat holds no message.
  std::optional<std::string> last_text;
  std::optional<std::string> last_from;
  std::optional<std::uint64_t> last_at;

  friend bool operator==(const ChatSummary&, const ChatSummary&) = default;
};

// The records that are not reactions, in stored order, each with the
// reactions on it folded in (one per device: its latest; an empty emoji
// withdraws); "mine" is this device's.
std::vector<ChatRecord> chat_view(AppState& state, std::string_view group_id);

// Moves the chat's read mark to now and saves, then "state-changed". An id
// that names no group, or a group forgotten meanwhile, changes nothing.
void mark_chat_read(AppHandle app, std::string_view group_id);

// Unread count (items of other devices newer than the read mark) and digest
// of the newest message; its author named by `aliases` (device id -> name,
// a copy the caller took from the settings) when it has one there.
ChatSummary chat_summary(AppState& state, std::string_view group_id,
                         const std::map<std::string, std::string>& aliases);

// ---------------------------------------------------------------------------
// Seams

// What this module needs from modules above it, filled by app/device.
struct ChatHooks {
  // Offers a user's message to the group's assistant, which decides whether
  // it is addressed; empty: no assistant in this build.
  std::function<void(AppHandle app, std::string_view group_id, std::string_view text)> assistant_on_mention;
};

// Sets the hooks of this device once; later calls change nothing.
void set_chat_hooks(AppState& state, ChatHooks hooks);

// Registers the chat's kinds inside group envelopes in app.net's inbox: a
// chat item (refused with "sender mismatch" unless its author device is the
// envelope's sender, else stored by store_received_chat) and a catch-up
// request (answered with what build_chat_batch would build, made off the
// network threads, one answer at a time per asking device and group, an
// answer with files in the large turns of the group layer; a large one is
// sealed while it is written on the direct connection the request came on,
// any other is sealed by the group layer);
// and sets the group layer's chat follow-ups (catch_up_chat with a device
// that comes online, forget_group_chat for a left group). Once, before
// services start.
void install(AppHandle app);

}  // namespace qf::app::chat
