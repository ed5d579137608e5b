// Helpers shared by the chat module's files; not part of its face.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/chat/chat.h"
#include "app/clipboard/channel.h"
#include "app/transport/inbox.h"
#include "app/state/guarded.h"
#include "app/storage/file_read.h"
#include "app/storage/records.h"
#include "core/time/clock.h"

namespace qf::app::chat {

// ---------------------------------------------------------------------------
// The store behind the chat lock

// What the store knows of a chat's files on disk.
struct ChatFileState {
  bool written = false;             // the chat file holds the chat (else the next save writes it whole)
  std::uint64_t file_bytes = 0;     // the chat file's size
  std::uint64_t journal_bytes = 0;  // the journal's size, whole lines only
};

// The chats in memory: each is read from its file in `dir` on first use and
// then only written.
struct ChatStore {
  std::filesystem::path dir;               // "chat" in the data folder
  std::map<std::string, GroupChat> chats;  // group id -> chat
  Clock clock;                             // the state's clock
  // Group id -> how often its chat was forgotten: a write compares the count
  // it saw before it looked the group up with the count it meets when it
  // comes to store.
  std::map<std::string, std::uint64_t> forgotten;
  // (group id, item id) of the received pictures being decoded now: a copy
  // of such an item that comes meanwhile (a catch-up brings one the live
  // road is still decoding) is left to the one under way.
  std::set<std::pair<std::string, std::string>> decoding;
  // Group id -> its files, for every cached chat.
  std::map<std::string, ChatFileState> files;
};

// This device's store (made at install, or on first use, from chat_dir and
// the state's clock). Its lock is the chat lock.
Guarded<ChatStore>& chat_store(AppState& state);

// The functions taking a ChatStore& REQUIRE the chat lock.

// The group's cached chat, read from its file and journal on first use
// (the attachments of records the journal's replay evicted are removed; a
// journal with a line that does not read is put aside once the chat is
// written whole); never fails.
GroupChat& load_chat(ChatStore& store, std::string_view group_id);
// Saves the cached chat's read mark (last_read): a line of its journal.
void save_read_mark(ChatStore& store, std::string_view group_id);
// Drops the cached chat and deletes its file and journal; returns the
// attachment paths its records name (only files directly in "chat/files"),
// for the caller to remove once the lock is released.
std::vector<std::filesystem::path> drop_chat(ChatStore& store, std::string_view group_id);

// Adds the record unless its id is stored (then nothing changes, not even
// next_seq; false): seq = next_seq + 1, inserted and evicted as
// insert_chat_record does, saved (a line of the journal), then the evicted
// records' attachments deleted. False too when the record itself was
// evicted at once (the oldest of a full chat).
bool append_chat_record(ChatStore& store, std::string_view group_id, ChatRecord record);

// The bytes of the texts a record carries from its writer: its text, ids
// and names. Its preview, made on this device and bounded, does not count.
std::uint64_t chat_text_bytes(const ChatRecord& record);

// Puts a numbered record after every record not newer, then evicts the
// oldest records beyond kMaxChatRecords or kChatTextBudgetBytes; returns
// the evicted ones (the new record among them when it was the oldest).
// How the store adds a record and how its journal is replayed.
std::vector<ChatRecord> insert_chat_record(GroupChat& chat, ChatRecord record);

// The text of an item another device sent: the first text_len bytes of the
// payload (all of it when shorter), bad UTF-8 replaced; text_too_long_error
// when it passes kMaxChatTextBytes, before or after the repair.
TextResult<std::string> received_chat_text(const msg::ChatMeta& meta, crypto::ByteView payload);

// ---------------------------------------------------------------------------
// The chat file's journal

// "<chat file>.journal".
std::filesystem::path chat_journal_path(const std::filesystem::path& chat_file);

// The journal line of a record added, and of the read mark moved.
std::string journal_record_line(const ChatRecord& record);
std::string journal_read_mark_line(std::uint64_t last_read);

// A chat as read from its file and journal (read_chat_file), with what the
// store keeps of its files and what the reading leaves to it.
struct ReadChat {
  GroupChat chat;
  ChatFileState files;
  // A line of the journal (or the journal itself) did not read: the chat is
  // to be written whole, and the journal then put aside.
  bool journal_unreadable = false;
  std::vector<ChatRecord> evicted;  // records the replay evicted: their attachments go
};
ReadChat read_chat_files(const std::filesystem::path& path, const std::filesystem::path& files_dir,
                         UnixMillis now_ms);

// Keeps an unusable chat file or journal for the user as
// "<name>.bad-<now_ms>" (logged): the next save would otherwise replace the
// only copy of what it holds.
void put_aside(const std::filesystem::path& path, UnixMillis now_ms);

// Writes an attachment's bytes to a new file at `path`: fails with EEXIST
// when anything is there already (so a name is taken only by creating its
// file), else with the operating system's error number.
using AttachmentWriter = std::function<Result<void, int>(const std::filesystem::path& path, crypto::ByteView bytes)>;

// The writer this device's attachments go through: the file system's,
// unless a test set its own (once, before any item is stored), to hold a
// write at a known point.
AttachmentWriter attachment_writer(AppState& state);
// The file system's writer: a new private file (0600), never one that
// exists; a partly written one is removed.
Result<void, int> write_new_file(const std::filesystem::path& path, crypto::ByteView bytes);
// Writes an item's attachment into `files_dir` under the first free name:
// "<id prefix>-<stem>", else names of its own, so a later item never
// replaces (and its eviction never deletes) another item's file. The error
// is the last errno.
Result<std::filesystem::path, int> write_attachment(const std::filesystem::path& files_dir, std::string_view id,
                                                    std::string_view file_name, crypto::ByteView bytes,
                                                    const AttachmentWriter& write);
void set_attachment_writer(AppState& state, AttachmentWriter writer);

// Opens an attachment for reading in pieces (a catch-up answer reads its
// files only while it is made and written), as storage::FilePieces::open
// does: the file system's, unless a test set its own (once, before any
// answer), to hold the reads at a known point.
using AttachmentReader =
    std::function<Result<storage::FilePieces, int>(const std::filesystem::path& path, std::uint64_t max_bytes)>;
AttachmentReader attachment_reader(AppState& state);
void set_attachment_reader(AppState& state, AttachmentReader reader);

// Whether a file of this name is taken for a picture: .png .jpg .jpeg
// .gif .webp .bmp, any case.
bool is_picture_name(std::string_view name);

// The record of an item (seq 0), its attachment written into "chat/files"
// through `write` (empty: the file system's) when bytes are given (none, or
// empty bytes while file_size > 0: known but not on this device). A
// picture name (is_picture_name) whose bytes decoded becomes kind "image"
// with a 360-pixel PNG preview and the picture's own width and height:
// `decoded` is the preview the picture decoder made of it (none, or null:
// its bytes did not decode, and it stays a file).
// Error: "не удалось сохранить файл: …". Touches no store and takes no lock:
// call it before the chat lock.
TextResult<ChatRecord> make_chat_record(const std::filesystem::path& chat_dir, const msg::ChatMeta& meta,
                                        std::string text, std::optional<crypto::ByteView> file_bytes,
                                        const AttachmentWriter& write = {},
                                        const std::optional<DecodedPreview>* decoded = nullptr);

// ---------------------------------------------------------------------------
// Live deliveries under way

// Marks one item's live delivery to one member device as under way for as
// long as it lives, and once delivered() for kDeliveredMarkMs after;
// items_under_way_to lists what is marked for a device, so that a catch-up
// answer to it leaves those items to the live road (a large file would
// otherwise cross twice, and be read and sealed once more). A delivery that
// failed leaves no mark: the next catch-up brings the item.
inline constexpr UnixMillis kDeliveredMarkMs = 60'000;

class LiveSend {
 public:
  LiveSend(AppState& state, std::string device_id, std::string item_id);
  // The device has taken the item.
  void delivered();
  LiveSend(LiveSend&& other) noexcept;
  LiveSend(const LiveSend&) = delete;
  LiveSend& operator=(const LiveSend&) = delete;
  LiveSend& operator=(LiveSend&&) = delete;
  ~LiveSend();

 private:
  AppState* state_;
  std::pair<std::string, std::string> key_;  // (device id, item id)
  bool delivered_ = false;
};

// Every mark that has ended is dropped whenever a mark is made or any
// device's list is asked for.
std::vector<std::string> items_under_way_to(AppState& state, std::string_view device_id);

// How many delivered marks this device keeps now, of every device (tests).
std::size_t delivered_marks(AppState& state);

// ---------------------------------------------------------------------------
// Catch-up answers

// One catch-up answer planned: the items chosen, each checked against its
// bytes, and where those bytes are, so that the files are read again only
// while the answer is made (or written, sealed, on a direct connection).
struct BatchPlan {
  msg::ChatBatch batch;
  struct Slice {
    std::string text;
    std::optional<std::filesystem::path> file;
    std::uint64_t file_len = 0;
  };
  std::vector<Slice> slices;  // one per item of the batch, in its order
  std::uint64_t payload_size = 0;
};

// The records a catch-up answer looks at: newer than `since`, not in
// `known`, with a text of at most kMaxChatTextBytes (the asker would refuse
// a longer one), the newest `max_items`, oldest first. Takes the chat lock (and
// may read the chat file on first use): call it off the network threads.
std::vector<ChatRecord> catch_up_candidates(AppState& state, std::string_view group_id, std::uint64_t since,
                                            const std::vector<std::string>& known, const BatchLimits& limits);

// The plan over the candidates: their files read through the device's
// attachment reader (while the budget lasts, counted on disk) and hashed
// piece by piece, never held; the items stop before the payload or their
// JSON would pass the limits. Reads files: off the network threads.
BatchPlan plan_chat_batch(AppState& state, const std::vector<ChatRecord>& candidates, const BatchLimits& limits);

// The plan's payload read into one buffer; an error text when a file no
// longer holds what the plan found. Reads files: off the network threads.
TextResult<crypto::Bytes> read_batch_payload(AppState& state, const BatchPlan& plan);

// The handler of a catch-up request (see install in chat.h): one answer at a
// time per asking device and group, its reads and files on the blocking
// pool, an answer with files in the large turns (groups::take_large_turn);
// the answer goes back on the road the request came by (groups::
// answer_sealed): written on the direct connection, sealed as it goes (a
// large one read from the files while it is written), or handed to the
// relay link sealed whole, a large one still in its turn. The items an
// answer carries count as under way to the asker (LiveSend), so a request
// it made meanwhile does not bring them again, and as delivered once the
// writer is done with the answer's bytes; a failed write leaves them for
// the next request. Without a road (a test's envelope) the answer is handed
// back whole for the group layer to seal.
asio::awaitable<transport::Answer> answer_catch_up(AppHandle app, transport::Delivery d);

// Removes a record's attachment (only a file directly in "chat/files"): the
// file of an item that was not stored after all.
void remove_attachment(const std::filesystem::path& files_dir, const std::optional<std::string>& path);

// A write's look at a group, taken before its slow part: the group as the
// settings hold it, and the forget count seen before that look.
struct WriteClaim {
  storage::Group group;
  std::uint64_t forgotten = 0;
};

// The claim, or none when the settings do not hold the group. Takes the
// chat lock, then (after releasing it) the configuration lock.
std::optional<WriteClaim> claim_group(AppState& state, std::string_view group_id);

// True while the group has not been forgotten since the claim. REQUIRES:
// the chat lock.
bool claim_holds(const ChatStore& store, const WriteClaim& claim);

// Runs `look` on the group's chat under the chat lock and returns its
// result; `look` must not take another lock nor keep references.
template <class F>
auto with_chat(AppState& state, std::string_view group_id, F&& look) {
  auto store = chat_store(state).lock();
  return look(static_cast<const GroupChat&>(load_chat(*store, group_id)));
}

// ---------------------------------------------------------------------------
// Helpers

// The text of a path, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

// The first 8 bytes of an item id with every byte but [0-9A-Za-z-] turned
// into "_", so that an id from another device can name no other folder.
// Identical to the id's prefix for UUID texts.
std::string attachment_prefix(std::string_view id);

// True when `path` names an entry directly inside the files folder: the only
// files eviction and forgetting a chat remove.
bool is_attachment_path(const std::filesystem::path& files_dir, std::string_view path);

// Reads the clipboard through its thread as one job on the blocking pool
// (the read may wait 20 s, too long for a runtime worker). The content,
// nothing, or the read's error text; a job that failed gives a text saying
// so.
asio::awaitable<TextResult<std::optional<clipboard::ClipContent>>> read_clipboard_off_runtime(
    AppHandle app, const clipboard::ClipboardSender& tx);

// The hooks this device was given (empty ones before set_chat_hooks).
const ChatHooks& chat_hooks(AppState& state);

// Offers the text to the assistant hook, when one is set.
void offer_to_assistant(AppHandle app, std::string_view group_id, std::string_view text);

}  // namespace qf::app::chat
