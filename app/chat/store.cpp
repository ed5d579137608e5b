// The chat store: cached chats, records made from items, appends, removal
// and the change announcement.
#include <algorithm>
#include <system_error>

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

// Attachment names stay within the file system's 255-byte names: the stem
// keeps at most this many bytes, the whole cleaned id at most 64.
constexpr std::size_t kMaxAttachmentStemBytes = 180;
constexpr std::size_t kMaxCleanIdBytes = 64;

bool id_byte_kept(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

std::string clean_id(std::string_view id, std::size_t max_bytes) {
  std::string out(id.substr(0, max_bytes));
  for (char& c : out) {
    if (!id_byte_kept(c)) c = '_';
  }
  return out;
}

bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

// Where an item's attachment goes: "<id prefix>-<stem>", or, when another
// item's file already has that name, a name of its own, so a later item
// never replaces (and its eviction never deletes) another item's file.
std::filesystem::path attachment_path(const std::filesystem::path& files_dir, std::string_view id,
                                      std::string_view file_name) {
  const std::string stem = fit_utf8_bytes(chat_file_stem(file_name), kMaxAttachmentStemBytes);
  std::filesystem::path path = files_dir / (attachment_prefix(id) + "-" + stem);
  if (!entry_exists(path)) return path;
  const std::string whole = clean_id(id, kMaxCleanIdBytes);
  path = files_dir / (whole + "-" + stem);
  // Bounded: a folder that cannot be looked into makes every name look taken,
  // and the write then reports the real cause.
  for (unsigned n = 2; n <= 1000 && entry_exists(path); ++n) {
    path = files_dir / fmt::format("{}-{}-{}", whole, n, stem);
  }
  return path;
}

bool is_picture_name(std::string_view name) {
  // Lower-casing only matters for the ASCII letters of these endings: no
  // other character lower-cases to one of them.
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view ext : {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"}) {
    if (lower.ends_with(ext)) return true;
  }
  return false;
}

// The preview of a picture and its own size; none when the bytes do not
// decode (a picture above the pixel cap is refused from its header) or the
// preview cannot be made.
struct Preview {
  std::string thumb;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

std::optional<Preview> make_preview(crypto::ByteView bytes) {
  auto picture = image::decode_image_bytes(bytes);
  if (!picture) return std::nullopt;
  const image::ImageSize size = image::thumbnail_size(picture->width, picture->height, kThumbBound);
  auto small = image::resize(*picture, size.width, size.height);
  if (!small) return std::nullopt;
  auto png = image::encode_png(*small);
  if (!png) return std::nullopt;
  return Preview{"data:image/png;base64," + crypto::base64_encode(*png), picture->width, picture->height};
}

void remove_attachment(const std::filesystem::path& files_dir, const std::optional<std::string>& path) {
  if (!path || !is_attachment_path(files_dir, *path)) return;
  std::error_code ignored;
  std::filesystem::remove(std::filesystem::path(*path), ignored);
}

}  // namespace

std::string attachment_prefix(std::string_view id) { return clean_id(id, 8); }

bool is_attachment_path(const std::filesystem::path& files_dir, std::string_view path) {
  const std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  const std::filesystem::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return false;
  return p.parent_path() == files_dir.lexically_normal();
}

std::string file_too_large_error() { return fmt::format("файл больше {} МБ", kMaxAttachmentMib); }

std::string save_file_error(std::string_view os_text) { return fmt::format("не удалось сохранить файл: {}", os_text); }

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

void delete_chat(ChatStore& store, std::string_view group_id) {
  GroupChat& chat = load_chat(store, group_id);
  const std::filesystem::path files = chat_files_dir(store.dir);
  for (const ChatRecord& record : chat.messages) remove_attachment(files, record.file_path);
  store.chats.erase(std::string(group_id));
  std::error_code ignored;
  std::filesystem::remove(chat_file_path(store.dir, group_id), ignored);
}

std::vector<ChatRecord> chat_snapshot(ChatStore& store, std::string_view group_id) {
  return load_chat(store, group_id).messages;
}

TextResult<ChatRecord> make_chat_record(const std::filesystem::path& chat_dir, const msg::ChatMeta& meta,
                                        std::string text, std::optional<crypto::ByteView> file_bytes) {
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

  const std::filesystem::path path = attachment_path(chat_files_dir(chat_dir), meta.id, *meta.file_name);
  auto written = storage::write_private_file(
      path, std::string_view(reinterpret_cast<const char*>(file_bytes->data()), file_bytes->size()));
  if (!written) return Unexpected{save_file_error(storage::os_error_text(written.error()))};
  record.file_path = path_text(path);

  if (!is_picture_name(*meta.file_name)) return record;
  auto preview = make_preview(*file_bytes);
  if (!preview) return record;
  record.kind = "image";
  record.thumb = std::move(preview->thumb);
  record.width = preview->width;
  record.height = preview->height;
  return record;
}

void append_chat_record(ChatStore& store, std::string_view group_id, ChatRecord record) {
  GroupChat& chat = load_chat(store, group_id);
  auto& records = chat.messages;
  if (std::any_of(records.begin(), records.end(), [&](const ChatRecord& r) { return r.id == record.id; })) return;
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
}

void emit_chat_changed(AppHandle app, std::string_view group_id) {
  std::string payload;
  json::append_string(payload, group_id);
  app.shell.emit("chat-changed", std::move(payload));
  app.state.chat_signal.wake_all();
  emit_state_changed(app.shell);
}

}  // namespace qf::app::chat
