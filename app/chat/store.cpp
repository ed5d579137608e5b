// The chat store: this device's store, cached chats, records made from
// items, appends, forgetting a group and the change announcement.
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
#include "core/crypto/encoding.h"
#include "core/json/json.h"
#include "core/text/unicode.h"

namespace qf::app::chat {

namespace {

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

GroupChat& load_chat(ChatStore& store, std::string_view group_id) {
  auto it = store.chats.find(std::string(group_id));
  if (it != store.chats.end()) return it->second;
  const UnixMillis now = store.clock ? store.clock() : now_unix_ms();
  GroupChat chat = read_chat_file(chat_file_path(store.dir, group_id), chat_files_dir(store.dir), now);
  return store.chats.emplace(std::string(group_id), std::move(chat)).first->second;
}

void save_chat(ChatStore& store, std::string_view group_id) {
  const GroupChat& chat = load_chat(store, group_id);
  write_chat_file(chat_file_path(store.dir, group_id), chat);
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
  std::error_code ignored;
  std::filesystem::remove(chat_file_path(store.dir, group_id), ignored);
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

bool append_chat_record(ChatStore& store, std::string_view group_id, ChatRecord record) {
  GroupChat& chat = load_chat(store, group_id);
  auto& records = chat.messages;
  if (std::any_of(records.begin(), records.end(), [&](const ChatRecord& r) { return r.id == record.id; })) {
    return false;
  }
  record.seq = ++chat.next_seq;
  auto at = std::upper_bound(records.begin(), records.end(), record.created_at,
                             [](std::uint64_t t, const ChatRecord& r) { return t < r.created_at; });
  records.insert(at, std::move(record));
  if (records.size() > kMaxChatRecords) {
    const std::filesystem::path files = chat_files_dir(store.dir);
    const std::size_t evicted = records.size() - kMaxChatRecords;
    for (std::size_t i = 0; i < evicted; ++i) remove_attachment(files, records[i].file_path);
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(evicted));
  }
  save_chat(store, group_id);
  return true;
}

void emit_chat_changed(AppHandle app, std::string_view group_id) {
  std::string payload;
  json::append_string(payload, group_id);
  app.shell.emit("chat-changed", std::move(payload));
  chat_signal(app.state).wake_all();
  emit_state_changed(app.shell);
}

}  // namespace qf::app::chat
