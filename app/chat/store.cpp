// The chat store: this device's store, cached chats and their saves,
// records made from items, appends and the budgets, forgetting a group and
// the change announcement.
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <variant>

#include <asio/error.hpp>
#include <fmt/format.h>

#include "app/chat/chat.h"
#include "app/chat/internal.h"
#include "app/image/image.h"
#include "app/storage/atomic_file.h"
#include "app/storage/journal_file.h"
#include "core/crypto/encoding.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/text/unicode.h"

namespace qf::app::chat {

namespace {

// A journal shorter than this is never rewritten into its chat file: a
// small chat's read marks cost a line each, not a rewrite each.
constexpr std::uint64_t kMinJournalRewriteBytes = 1ull << 20;

// Where a device keeps its store and its attachment writer.
struct StoreState {
  std::once_flag made;
  Guarded<ChatStore> store;
  BroadcastSignal changed;  // a chat changed
  WriteOnce<AttachmentWriter> writer;
  WriteOnce<AttachmentReader> reader;
};

}  // namespace

bool is_picture_name(std::string_view name) {
  // Lower-casing only matters for the ASCII letters of these endings: no
  // other character lower-cases to one of them.
  const std::string lower = text::ascii_lower(name);
  for (std::string_view ext : {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"}) {
    if (lower.ends_with(ext)) return true;
  }
  return false;
}

namespace {

// The preview of a picture and its own size.
struct Preview {
  std::string thumb;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The preview of a thumbnail; none when it cannot be encoded.
std::optional<Preview> preview_of(const image::Image& thumbnail, image::ImageSize source) {
  auto png = image::encode_png(thumbnail);
  if (!png) return std::nullopt;
  return Preview{"data:image/png;base64," + crypto::base64_encode(*png), source.width, source.height};
}

}  // namespace

Guarded<ChatStore>& chat_store(AppState& state) {
  StoreState& seat = state.module_state<StoreState>();
  std::call_once(seat.made, [&] {
    auto store = seat.store.lock();
    store->dir = chat_dir(state);
    store->clock = state.clock;
  });
  return seat.store;
}

BroadcastSignal& chat_signal(AppState& state) { return state.module_state<StoreState>().changed; }

AttachmentWriter attachment_writer(AppState& state) {
  const AttachmentWriter* set = state.module_state<StoreState>().writer.get();
  return set != nullptr ? *set : AttachmentWriter(write_new_file);
}

void set_attachment_writer(AppState& state, AttachmentWriter writer) {
  state.module_state<StoreState>().writer.set(std::move(writer));
}

AttachmentReader attachment_reader(AppState& state) {
  const AttachmentReader* set = state.module_state<StoreState>().reader.get();
  return set != nullptr ? *set : AttachmentReader(storage::FilePieces::open);
}

void set_attachment_reader(AppState& state, AttachmentReader reader) {
  state.module_state<StoreState>().reader.set(std::move(reader));
}

std::optional<WriteClaim> claim_group(AppState& state, std::string_view group_id) {
  WriteClaim claim;
  {
    // Read before the settings are looked at: a forget that follows the
    // group's removal from them then always shows as a changed count.
    auto store = chat_store(state).lock();
    auto it = store->forgotten.find(std::string(group_id));
    if (it != store->forgotten.end()) claim.forgotten = it->second;
  }
  std::optional<storage::Group> group = group_copy(state, group_id);
  if (!group) return std::nullopt;
  claim.group = std::move(*group);
  return claim;
}

bool claim_holds(const ChatStore& store, const WriteClaim& claim) {
  auto it = store.forgotten.find(claim.group.id);
  const std::uint64_t now = it == store.forgotten.end() ? 0 : it->second;
  return now == claim.forgotten;
}

namespace {

UnixMillis store_now(const ChatStore& store) { return store.clock ? store.clock() : now_unix_ms(); }

// What becomes of the journal once its chat is written whole.
enum class JournalAfter { kRemove, kPutAside };

// Writes the cached chat whole, then removes its journal (or puts it aside,
// a journal no further line may follow: also when the write failed).
void write_whole(ChatStore& store, std::string_view group_id, JournalAfter after) {
  const std::filesystem::path path = chat_file_path(store.dir, group_id);
  const std::filesystem::path journal = chat_journal_path(path);
  ChatFileState& files = store.files[std::string(group_id)];
  const std::optional<std::uint64_t> written = write_chat_file(path, store.chats.at(std::string(group_id)));
  // Not written: the file lacks what the journal held, so the next save
  // tries again.
  files.written = written.has_value();
  if (written) files.file_bytes = *written;
  if (after == JournalAfter::kPutAside) {
    put_aside(journal, store_now(store));
  } else if (written) {
    // Should the removal not reach the disk, the journal's records are
    // numbered within what the file has given, and its read marks end at
    // the one the file holds (every change is appended before a rewrite):
    // replayed again, it changes nothing.
    std::error_code ec;
    std::filesystem::remove(journal, ec);
    if (ec) log::get("chat").warn("cannot remove chat journal {}: {}", path_text(journal), ec.message());
  } else {
    return;
  }
  files.journal_bytes = 0;
}

// Saves one change of the cached chat: its journal line, flushed; then the
// chat written whole when it has no file yet, when the line could not be
// appended, or once the journal has grown past the file (and 1 MiB), so the
// rewrites cost at most about twice what the journal took in.
void save_change(ChatStore& store, std::string_view group_id, std::string_view line) {
  const std::filesystem::path journal = chat_journal_path(chat_file_path(store.dir, group_id));
  ChatFileState& files = store.files[std::string(group_id)];
  auto appended = storage::append_journal_line(journal, line);
  if (appended) {
    files.journal_bytes = *appended;
  } else {
    log::get("chat").warn("cannot append to chat journal {}: {}", path_text(journal),
                          storage::os_error_text(appended.error()));
  }
  if (!appended || !files.written || files.journal_bytes > std::max(files.file_bytes, kMinJournalRewriteBytes)) {
    write_whole(store, group_id, JournalAfter::kRemove);
  }
}

}  // namespace

GroupChat& load_chat(ChatStore& store, std::string_view group_id) {
  auto it = store.chats.find(std::string(group_id));
  if (it != store.chats.end()) return it->second;
  ReadChat read = read_chat_files(chat_file_path(store.dir, group_id), chat_files_dir(store.dir), store_now(store));
  // Evicted while the journal was replayed: the store evicted them too, but
  // may have been stopped before their files went.
  for (const ChatRecord& gone : read.evicted) remove_attachment(chat_files_dir(store.dir), gone.file_path);
  GroupChat& chat = store.chats.emplace(std::string(group_id), std::move(read.chat)).first->second;
  store.files[std::string(group_id)] = read.files;
  // No line may follow one that does not read: what came before it is
  // written whole first, then the journal is kept aside for the user.
  if (read.journal_unreadable) write_whole(store, group_id, JournalAfter::kPutAside);
  return chat;
}

void save_read_mark(ChatStore& store, std::string_view group_id) {
  save_change(store, group_id, journal_read_mark_line(load_chat(store, group_id).last_read));
}

std::vector<std::filesystem::path> drop_chat(ChatStore& store, std::string_view group_id) {
  // Read first when never used: its records name the attachments to delete.
  GroupChat& chat = load_chat(store, group_id);
  const std::filesystem::path files = chat_files_dir(store.dir);
  std::vector<std::filesystem::path> attachments;
  for (const ChatRecord& record : chat.messages) {
    if (record.file_path && is_attachment_path(files, *record.file_path)) attachments.emplace_back(*record.file_path);
  }
  store.chats.erase(std::string(group_id));
  store.files.erase(std::string(group_id));
  const std::filesystem::path path = chat_file_path(store.dir, group_id);
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  std::filesystem::remove(chat_journal_path(path), ignored);
  return attachments;
}

void forget_group_chat(AppState& state, std::string_view group_id) {
  std::vector<std::filesystem::path> attachments;
  {
    auto store = chat_store(state).lock();
    attachments = drop_chat(*store, group_id);
    ++store->forgotten[std::string(group_id)];
  }
  for (const auto& path : attachments) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

std::vector<ChatRecord> chat_snapshot(AppState& state, std::string_view group_id) {
  return with_chat(state, group_id, [](const GroupChat& chat) { return chat.messages; });
}

ChatPage chat_records_after(AppState& state, std::string_view group_id, std::uint64_t cursor) {
  ChatPage page = with_chat(state, group_id, [cursor](const GroupChat& chat) {
    ChatPage look;
    for (const ChatRecord& r : chat.messages) {
      if (r.seq > cursor && !r.react_to) look.records.push_back(r);
    }
    look.next_seq = chat.next_seq;
    return look;
  });
  std::stable_sort(page.records.begin(), page.records.end(),
                   [](const ChatRecord& a, const ChatRecord& b) { return a.seq < b.seq; });
  return page;
}

std::uint64_t chat_cursor(AppState& state, std::string_view group_id) {
  return with_chat(state, group_id, [](const GroupChat& chat) { return chat.next_seq; });
}

TextResult<ChatRecord> make_chat_record(const std::filesystem::path& chat_dir, const msg::ChatMeta& meta,
                                        std::string text, std::optional<crypto::ByteView> file_bytes,
                                        const AttachmentWriter& write, const std::optional<DecodedPreview>* decoded) {
  ChatRecord record;
  record.id = meta.id;
  record.device_id = meta.device_id;
  record.device_name = meta.device_name;
  record.author = meta.author;
  record.kind = "text";
  record.text = std::move(text);
  record.file_name = meta.file_name;
  record.file_size = meta.file_size;
  record.width = meta.width;
  record.height = meta.height;
  record.created_at = meta.created_at;
  record.to = meta.to;
  record.ask = meta.ask;
  record.react_to = meta.react_to;
  if (!meta.file_name) return record;

  record.kind = "file";
  // Known but not on this device: no bytes, or a file left out of a batch.
  if (!file_bytes || (file_bytes->empty() && meta.file_size != 0)) return record;

  auto path = write_attachment(chat_files_dir(chat_dir), meta.id, *meta.file_name, *file_bytes,
                               write ? write : AttachmentWriter(write_new_file));
  if (!path) return Unexpected{save_file_error(storage::os_error_text(path.error()))};
  record.file_path = path_text(*path);

  if (!is_picture_name(*meta.file_name) || decoded == nullptr || !*decoded) return record;
  std::optional<Preview> preview = preview_of((*decoded)->thumbnail, (*decoded)->source);
  if (!preview) return record;
  record.kind = "image";
  record.thumb = std::move(preview->thumb);
  record.width = preview->width;
  record.height = preview->height;
  return record;
}

std::uint64_t chat_text_bytes(const ChatRecord& record) {
  auto optional = [](const std::optional<std::string>& text) { return text ? text->size() : 0; };
  return record.text.size() + record.id.size() + record.device_id.size() + record.device_name.size() +
         optional(record.author) + optional(record.file_name) + optional(record.to) + optional(record.react_to);
}

std::vector<ChatRecord> insert_chat_record(GroupChat& chat, ChatRecord record) {
  auto& records = chat.messages;
  auto at = std::upper_bound(records.begin(), records.end(), record.created_at,
                             [](std::uint64_t t, const ChatRecord& r) { return t < r.created_at; });
  records.insert(at, std::move(record));
  std::uint64_t text_bytes = 0;
  for (const ChatRecord& r : records) text_bytes += chat_text_bytes(r);
  std::size_t evicted = 0;
  while (evicted < records.size() &&
         (records.size() - evicted > kMaxChatRecords || text_bytes > kChatTextBudgetBytes)) {
    text_bytes -= chat_text_bytes(records[evicted]);
    ++evicted;
  }
  std::vector<ChatRecord> gone(std::make_move_iterator(records.begin()),
                               std::make_move_iterator(records.begin() + static_cast<std::ptrdiff_t>(evicted)));
  records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(evicted));
  return gone;
}

bool append_chat_record(ChatStore& store, std::string_view group_id, ChatRecord record) {
  GroupChat& chat = load_chat(store, group_id);
  const auto& records = chat.messages;
  if (std::any_of(records.begin(), records.end(), [&](const ChatRecord& r) { return r.id == record.id; })) {
    return false;
  }
  record.seq = ++chat.next_seq;
  const std::uint64_t seq = record.seq;
  const std::string line = journal_record_line(record);
  const std::vector<ChatRecord> evicted = insert_chat_record(chat, std::move(record));
  save_change(store, group_id, line);
  // Their files go once the change that evicts them is saved.
  const std::filesystem::path files = chat_files_dir(store.dir);
  bool kept = true;
  for (const ChatRecord& gone : evicted) {
    remove_attachment(files, gone.file_path);
    if (gone.seq == seq) kept = false;
  }
  return kept;
}

std::string text_too_long_error() { return fmt::format("сообщение больше {} МБ", kMaxChatTextMib); }

TextResult<std::string> received_chat_text(const msg::ChatMeta& meta, crypto::ByteView payload) {
  const std::size_t text_len = static_cast<std::size_t>(std::min<std::uint64_t>(meta.text_len, payload.size()));
  if (text_len > kMaxChatTextBytes) return Unexpected{text_too_long_error()};
  std::string text = text::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(payload.data()), text_len));
  // Each bad byte becomes three: the repaired text is held to the limit too.
  if (text.size() > kMaxChatTextBytes) return Unexpected{text_too_long_error()};
  return text;
}

void emit_chat_changed(AppHandle app, std::string_view group_id) {
  std::string payload;
  json::append_string(payload, group_id);
  app.shell.emit("chat-changed", std::move(payload));
  chat_signal(app.state).wake_all();
  emit_state_changed(app.shell);
}

}  // namespace qf::app::chat
