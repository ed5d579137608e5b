// The chat file: its JSON records, its name, reading and writing it.
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "app/chat/chat.h"
#include "app/chat/internal.h"
#include "app/storage/atomic_file.h"
#include "app/storage/file_read.h"
#include "core/log/log.h"
#include "core/text/unicode.h"

namespace qf::app::chat {

namespace {

// A chat file holds at most 1,000 records, each with a preview of a few
// hundred KiB at worst; anything larger is not a chat file of ours.
constexpr std::uint64_t kMaxChatFileBytes = 1ull << 30;

// The longest stem a chat file name keeps, in bytes: "<stem>.json.bad-<13
// digits>" must stay within the file system's 255-byte names.
constexpr std::size_t kMaxChatStemBytes = 200;

}  // namespace

std::string chat_file_stem(std::string_view text, std::size_t max_bytes) {
  return storage::clean_file_name(text, storage::FileNameRule{
                                            .keep = storage::NameChars::kLettersNumbersAndPunctuation,
                                            .max_chars = kMaxStemChars,
                                            .max_bytes = max_bytes,
                                            .drop_leading_dots = true,
                                        });
}

std::filesystem::path chat_file_path(const std::filesystem::path& chat_dir, std::string_view group_id) {
  return chat_dir / (chat_file_stem(group_id, kMaxChatStemBytes) + ".json");
}

std::filesystem::path chat_files_dir(const std::filesystem::path& chat_dir) { return chat_dir / "files"; }

std::filesystem::path chat_dir(const AppState& state) { return state.data_dir / "chat"; }

std::string path_text(const std::filesystem::path& path) { return text::to_valid_utf8(path.native()); }

const json::Record<ReactionView>& reaction_view_record() {
  static const json::Record<ReactionView> r("ReactionView", {
      json::field<&ReactionView::emoji>("emoji"),
      json::field<&ReactionView::count>("count"),
      json::field<&ReactionView::mine>("mine"),
      json::field<&ReactionView::who>("who"),
  });
  return r;
}

const json::Record<ChatRecord>& chat_record_record() {
  static const json::Record<ChatRecord> r("ChatRecord", {
      json::field<&ChatRecord::seq>("seq").with_default(),
      json::field<&ChatRecord::id>("id"),
      json::field<&ChatRecord::device_id>("device_id"),
      json::field<&ChatRecord::device_name>("device_name"),
      json::field<&ChatRecord::author>("author"),
      json::field<&ChatRecord::kind>("kind"),
      json::field<&ChatRecord::text>("text").with_default(),
      json::field<&ChatRecord::file_name>("file_name"),
      json::field<&ChatRecord::file_size>("file_size").with_default(),
      json::field<&ChatRecord::file_path>("file_path"),
      json::field<&ChatRecord::thumb>("thumb"),
      json::field<&ChatRecord::width>("width"),
      json::field<&ChatRecord::height>("height"),
      json::field<&ChatRecord::created_at>("created_at"),
      json::field<&ChatRecord::to>("to"),
      json::field<&ChatRecord::ask>("ask").with_default(),
      json::field<&ChatRecord::react_to>("react_to").omit_when_empty(),
      json::field<&ChatRecord::reactions>("reactions", json::list_of(reaction_view_record()))
          .with_default()
          .omit_when_empty(),
  });
  return r;
}

const json::Record<GroupChat>& group_chat_record() {
  static const json::Record<GroupChat> r("GroupChat", {
      json::field<&GroupChat::messages>("messages", json::list_of(chat_record_record())),
      json::field<&GroupChat::last_read>("last_read").with_default(),
      json::field<&GroupChat::next_seq>("next_seq").with_default(),
  });
  return r;
}

std::string serialize_chat_records(const std::vector<ChatRecord>& records) {
  static const json::Codec<std::vector<ChatRecord>> list = json::list_of(chat_record_record());
  return list.to_compact(records);
}

namespace {

// Keeps an unusable chat file for the user: the next save would otherwise
// replace the only copy of the history.
void put_aside(const std::filesystem::path& path, UnixMillis now_ms) {
  std::filesystem::path aside = path;
  aside += ".bad-" + std::to_string(now_ms);
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    log::get("chat").error("cannot put aside unreadable chat file {}: {}", path_text(path),
                           storage::os_error_text(errno));
    return;
  }
  log::get("chat").warn("chat file {} kept as {}; the chat starts empty", path_text(path), path_text(aside));
}

}  // namespace

GroupChat read_chat_file(const std::filesystem::path& path, const std::filesystem::path& files_dir,
                         UnixMillis now_ms) {
  std::vector<std::uint8_t> bytes;
  auto read = storage::append_file_bytes(path, kMaxChatFileBytes, bytes);
  if (!read) {
    if (read.error() == ENOENT) return {};
    log::get("chat").warn("cannot read chat file {}: {}", path_text(path), storage::os_error_text(read.error()));
    put_aside(path, now_ms);
    return {};
  }
  auto parsed = group_chat_record().parse(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!parsed) {
    // The reader's text may quote the chat's content, so it stays out of the log.
    log::get("chat").warn("chat file {} is not a readable chat ({} bytes)", path_text(path), bytes.size());
    put_aside(path, now_ms);
    return {};
  }
  GroupChat chat = std::move(*parsed);
  for (ChatRecord& record : chat.messages) {
    if (record.seq == 0) record.seq = ++chat.next_seq;
  }
  for (ChatRecord& record : chat.messages) {
    if (!record.file_path) continue;
    const std::filesystem::path stored(*record.file_path);
    std::error_code ec;
    if (std::filesystem::symlink_status(stored, ec).type() != std::filesystem::file_type::not_found && !ec) {
      continue;
    }
    // The data folder moved: the file may sit in this folder's files folder.
    const std::filesystem::path name = stored.filename();
    if (name.empty()) continue;
    const std::filesystem::path here = files_dir / name;
    if (std::filesystem::symlink_status(here, ec).type() == std::filesystem::file_type::not_found || ec) continue;
    record.file_path = path_text(here);
  }
  return chat;
}

void write_chat_file(const std::filesystem::path& path, const GroupChat& chat) {
  auto written = storage::write_file_atomic(path, group_chat_record().to_compact(chat));
  if (!written) log::get("chat").warn("cannot save chat file: {}", written.error().detail());
}

}  // namespace qf::app::chat
