// The chat file: its JSON records, its name, reading it with its journal,
// writing it, and the journal's lines.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "app/chat/chat.h"
#include "app/chat/internal.h"
#include "app/storage/atomic_file.h"
#include "app/storage/file_read.h"
#include "app/storage/journal_file.h"
#include "core/log/log.h"
#include "core/text/unicode.h"

namespace qf::app::chat {

namespace {

// A chat file holds at most 1,000 records, each with a preview of a few
// hundred KiB at worst; anything larger is not a chat file of ours. Its
// journal is rewritten into it before it grows past it.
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

void put_aside(const std::filesystem::path& path, UnixMillis now_ms) {
  std::filesystem::path aside = path;
  aside += ".bad-" + std::to_string(now_ms);
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    log::get("chat").error("cannot put aside unreadable chat file {}: {}", path_text(path),
                           storage::os_error_text(errno));
    return;
  }
  log::get("chat").warn("chat file {} kept as {}", path_text(path), path_text(aside));
}

std::filesystem::path chat_journal_path(const std::filesystem::path& chat_file) {
  std::filesystem::path journal = chat_file;
  journal += ".journal";
  return journal;
}

namespace {

// One line of a chat's journal: exactly one of the two.
struct JournalEntry {
  std::optional<ChatRecord> record;       // a record added, its seq given
  std::optional<std::uint64_t> last_read;  // the read mark moved

  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

const json::Record<JournalEntry>& journal_entry_record() {
  static const json::Record<JournalEntry> r("JournalEntry", {
      json::field<&JournalEntry::record>("record", json::optional_of(chat_record_record().codec()))
          .omit_when_empty(),
      json::field<&JournalEntry::last_read>("last_read").omit_when_empty(),
  });
  return r;
}

// The chat as its file holds it; none when the file is missing, or
// unreadable (put aside).
std::optional<GroupChat> read_whole_file(const std::filesystem::path& path, UnixMillis now_ms,
                                         std::uint64_t& file_bytes) {
  std::vector<std::uint8_t> bytes;
  auto read = storage::append_file_bytes(path, kMaxChatFileBytes, bytes);
  if (!read) {
    if (read.error() == ENOENT) return std::nullopt;
    log::get("chat").warn("cannot read chat file {}: {}", path_text(path), storage::os_error_text(read.error()));
    put_aside(path, now_ms);
    return std::nullopt;
  }
  auto parsed = group_chat_record().parse(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!parsed) {
    // The reader's text may quote the chat's content, so it stays out of the log.
    log::get("chat").warn("chat file {} is not a readable chat ({} bytes)", path_text(path), bytes.size());
    put_aside(path, now_ms);
    return std::nullopt;
  }
  file_bytes = bytes.size();
  return std::move(*parsed);
}

// Replays the journal of the chat file at `path` over `read`.
void replay_journal(const std::filesystem::path& path, ReadChat& read) {
  const std::filesystem::path journal = chat_journal_path(path);
  auto text = storage::read_journal(journal, kMaxChatFileBytes);
  if (!text) {
    if (text.error() == ENOENT) return;
    log::get("chat").warn("cannot read chat journal {}: {}", path_text(journal),
                          storage::os_error_text(text.error()));
    read.journal_unreadable = true;
    return;
  }
  GroupChat& chat = read.chat;
  const std::string_view lines(reinterpret_cast<const char*>(text->bytes.data()), text->bytes.size());
  std::size_t line_number = 0;
  for (std::size_t at = 0; at < lines.size();) {
    const std::size_t end = lines.find('\n', at);
    const std::string_view line = lines.substr(at, end - at);
    at = end + 1;
    ++line_number;
    auto entry = journal_entry_record().parse(line);
    if (!entry || entry->record.has_value() == entry->last_read.has_value()) {
      // The reader's text may quote the chat's content, so it stays out of the log.
      log::get("chat").warn("chat journal {}: line {} does not read; the lines after it are left out",
                            path_text(journal), line_number);
      read.journal_unreadable = true;
      break;
    }
    if (entry->last_read) chat.last_read = *entry->last_read;
    if (!entry->record) continue;
    // Numbered at or below what the file has given: in the file already
    // (the journal of a rewrite whose removal did not happen).
    ChatRecord& record = *entry->record;
    if (record.seq <= chat.next_seq) continue;
    const auto& records = chat.messages;
    if (std::any_of(records.begin(), records.end(), [&](const ChatRecord& r) { return r.id == record.id; })) continue;
    chat.next_seq = record.seq;
    std::vector<ChatRecord> evicted = insert_chat_record(chat, std::move(record));
    for (ChatRecord& gone : evicted) read.evicted.push_back(std::move(gone));
  }
  read.files.journal_bytes = text->bytes.size();
  if (read.journal_unreadable || text->torn_bytes == 0) return;
  // A line a crash cut short was never saved; cut off, so that the next
  // line does not join it.
  log::get("chat").info("chat journal {}: a line cut short ({} bytes) is dropped", path_text(journal),
                        text->torn_bytes);
  if (auto cut = storage::cut_journal(journal, text->bytes.size()); !cut) {
    log::get("chat").warn("cannot cut chat journal {}: {}", path_text(journal), storage::os_error_text(cut.error()));
    read.journal_unreadable = true;
  }
}

}  // namespace

std::string journal_record_line(const ChatRecord& record) {
  return journal_entry_record().to_compact(JournalEntry{record, std::nullopt});
}

std::string journal_read_mark_line(std::uint64_t last_read) {
  return journal_entry_record().to_compact(JournalEntry{std::nullopt, last_read});
}

GroupChat read_chat_file(const std::filesystem::path& path, const std::filesystem::path& files_dir,
                         UnixMillis now_ms) {
  return read_chat_files(path, files_dir, now_ms).chat;
}

ReadChat read_chat_files(const std::filesystem::path& path, const std::filesystem::path& files_dir,
                         UnixMillis now_ms) {
  ReadChat read;
  if (auto whole = read_whole_file(path, now_ms, read.files.file_bytes)) {
    read.chat = std::move(*whole);
    read.files.written = true;
  }
  GroupChat& chat = read.chat;
  for (ChatRecord& record : chat.messages) {
    if (record.seq == 0) record.seq = ++chat.next_seq;
  }
  replay_journal(path, read);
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
  return read;
}

std::optional<std::uint64_t> write_chat_file(const std::filesystem::path& path, const GroupChat& chat) {
  const std::string text = group_chat_record().to_compact(chat);
  auto written = storage::write_file_atomic(path, text);
  if (!written) {
    log::get("chat").warn("cannot save chat file: {}", written.error().detail());
    return std::nullopt;
  }
  return text.size();
}

}  // namespace qf::app::chat
