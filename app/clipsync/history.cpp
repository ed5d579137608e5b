#include "app/clipsync/history.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <unordered_set>

#include "app/image/image.h"
#include "app/storage/atomic_file.h"
#include "core/crypto/encoding.h"
#include "core/log/log.h"
#include "core/text/unicode.h"

namespace qf::app::clipsync {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxFileSafeIdLength = 64;

std::string utf8_path(const fs::path& p) { return text::to_valid_utf8(p.native()); }

// The last component of a path, as a file name: trailing separators and "."
// components are skipped; a path that ends in ".." or is only a root has no
// name.
std::optional<std::string> listed_name(const fs::path& p) {
  std::optional<std::string> last;
  for (const auto& part : p.relative_path()) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      last.reset();
      continue;
    }
    last = s;
  }
  if (!last) return std::nullopt;
  return text::to_valid_utf8(*last);
}

// What the file system reports as the size of `p` (following links); 0 when
// it cannot be examined.
std::uint64_t reported_size(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
}

void remove_picture_file(const fs::path& history_dir, std::string_view id) {
  auto path = history_image_path(history_dir, id);
  if (!path) return;
  std::error_code ignored;
  fs::remove(*path, ignored);
}

template <class Pred>
void erase_entries(std::vector<HistoryEntry>& entries, Pred pred) {
  entries.erase(std::remove_if(entries.begin(), entries.end(), pred), entries.end());
}

}  // namespace

const json::Record<HistoryEntry>& history_entry_record() {
  static const json::Record<HistoryEntry> record("HistoryEntry", {
      json::field<&HistoryEntry::id>("id"),
      json::field<&HistoryEntry::kind>("kind"),
      json::field<&HistoryEntry::text>("text"),
      json::field<&HistoryEntry::preview>("preview").with_default(),
      json::field<&HistoryEntry::thumb>("thumb"),
      json::field<&HistoryEntry::width>("width"),
      json::field<&HistoryEntry::height>("height"),
      json::field<&HistoryEntry::size_bytes>("size_bytes").with_default(),
      json::field<&HistoryEntry::origin>("origin"),
      json::field<&HistoryEntry::device_name>("device_name"),
      json::field<&HistoryEntry::created_at>("created_at"),
  });
  return record;
}

const json::Codec<std::vector<HistoryEntry>>& history_list_codec() {
  static const json::Codec<std::vector<HistoryEntry>> codec = json::list_of(history_entry_record());
  return codec;
}

HistoryState load_history(const fs::path& data_dir, Clock clock) {
  HistoryState state;
  state.dir = data_dir / "history";
  state.clock = std::move(clock);
  std::error_code ignored;
  fs::create_directories(state.dir / "images", ignored);

  // No size limit: the file is our own, and refusing a large one would
  // replace it with an empty history at the next save.
  std::ifstream in(state.dir / "history.json", std::ios::binary);
  if (!in) return state;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return state;

  auto entries = history_list_codec().parse(bytes);
  if (!entries) return state;
  state.entries = std::move(*entries);
  return state;
}

bool is_file_safe_history_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxFileSafeIdLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::optional<fs::path> history_image_path(const fs::path& history_dir, std::string_view id) {
  if (!is_file_safe_history_id(id)) return std::nullopt;
  return history_dir / "images" / (std::string(id) + ".png");
}

std::optional<std::string> thumbnail_data_url(const image::Image& thumbnail) {
  auto png = image::encode_png(thumbnail);
  if (!png) return std::nullopt;
  return "data:image/png;base64," + crypto::base64_encode(*png);
}

void add_history_entry(HistoryState& history, std::string_view id, const ClipContent& content,
                       std::string_view origin, std::string_view device_name) {
  add_history_entry(history, id, content, origin, device_name, std::nullopt);
}

bool set_history_thumb(HistoryState& history, std::string_view id, std::string thumb) {
  auto it = std::find_if(history.entries.begin(), history.entries.end(),
                         [&](const HistoryEntry& e) { return e.id == id && e.kind == "image"; });
  if (it == history.entries.end() || it->thumb) return false;
  it->thumb = std::move(thumb);
  save_history(history);
  return true;
}

// Removing same-id entries only after the picture is written keeps the list
// untouched when the write fails.
void add_history_entry(HistoryState& history, std::string_view id, const ClipContent& content,
                       std::string_view origin, std::string_view device_name, std::optional<std::string> thumb) {
  HistoryEntry entry;
  entry.id = is_file_safe_history_id(id) ? std::string(id) : crypto::new_uuid_v4();
  entry.origin = std::string(origin);
  entry.device_name = std::string(device_name);
  entry.created_at = history.clock();
  auto& entries = history.entries;

  if (const auto* clip = std::get_if<ClipText>(&content)) {
    // Texts normally arrive as UTF-8 already; repairing here keeps one bad
    // item from making every later save of the list fail.
    std::string text = text::is_valid_utf8(clip->text) ? clip->text : text::to_valid_utf8(clip->text);
    erase_entries(entries, [&](const HistoryEntry& e) { return e.text == text; });
    entry.kind = "text";
    entry.preview = text::first_chars(text, kPreviewChars);
    entry.size_bytes = text.size();
    entry.text = std::move(text);
  } else if (const auto* files = std::get_if<ClipFileList>(&content)) {
    std::string joined;
    std::string names;
    std::uint64_t size = 0;
    for (const auto& p : files->paths) {
      if (&p != &files->paths.front()) joined += '\n';
      joined += utf8_path(p);
      if (auto name = listed_name(p)) {
        if (!names.empty()) names += ", ";
        names += *name;
      }
      size += reported_size(p);
    }
    erase_entries(entries, [&](const HistoryEntry& e) { return e.kind == "files" && e.text == joined; });
    entry.kind = "files";
    entry.size_bytes = size;
    entry.preview = text::first_chars("📎 " + names, kPreviewChars);
    entry.text = std::move(joined);
  } else {
    const auto& picture = std::get<ClipPicture>(content);
    entry.kind = "image";
    entry.preview = "Изображение " + std::to_string(picture.width) + "×" + std::to_string(picture.height);
    entry.width = picture.width;
    entry.height = picture.height;
    entry.size_bytes = picture.bytes.size();
    entry.thumb = std::move(thumb);
    const auto path = *history_image_path(history.dir, entry.id);
    std::string_view bytes(reinterpret_cast<const char*>(picture.bytes.data()), picture.bytes.size());
    // Through a temporary sibling, so a failed write never damages the
    // picture of a live entry that has the same id.
    if (auto written = storage::write_file_atomic(path, bytes); !written) {
      qf::log::get("storage").warn("cannot save image: {}", written.error().detail());
      return;
    }
  }

  bool replaced_picture = false;
  erase_entries(entries, [&](const HistoryEntry& e) {
    if (e.id != entry.id) return false;
    replaced_picture |= e.kind == "image";
    return true;
  });
  // A picture whose entry was just replaced by a text or file list belongs
  // to nothing any more.
  if (replaced_picture && entry.kind != "image") remove_picture_file(history.dir, entry.id);

  entries.insert(entries.begin(), std::move(entry));
  while (entries.size() > kMaxHistoryEntries) {
    HistoryEntry dropped = std::move(entries.back());
    entries.pop_back();
    // A list loaded from disk may hold the same id twice; keep the file
    // while a live entry still names it.
    bool still_named = std::any_of(entries.begin(), entries.end(),
                                   [&](const HistoryEntry& e) { return e.id == dropped.id; });
    if (!still_named) remove_picture_file(history.dir, dropped.id);
  }
  save_history(history);
}

bool has_history_entry(const HistoryState& history, std::string_view id) {
  return std::any_of(history.entries.begin(), history.entries.end(),
                     [&](const HistoryEntry& e) { return e.id == id; });
}

std::optional<ClipContent> history_item_content(const HistoryState& history, std::string_view id) {
  auto it = std::find_if(history.entries.begin(), history.entries.end(),
                         [&](const HistoryEntry& e) { return e.id == id; });
  if (it == history.entries.end()) return std::nullopt;
  const HistoryEntry& entry = *it;
  if (entry.kind == "text") {
    if (!entry.text) return std::nullopt;
    return ClipText{*entry.text};
  }
  if (entry.kind == "image") {
    auto path = history_image_path(history.dir, entry.id);
    if (!path) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return ClipPicture{std::move(bytes), entry.width.value_or(0), entry.height.value_or(0)};
  }
  if (entry.kind == "files") {
    if (!entry.text) return std::nullopt;
    ClipFileList files;
    std::string_view rest = *entry.text;
    while (true) {
      const std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      std::error_code ec;
      if (!line.empty() && fs::exists(fs::path(line), ec)) {
        files.paths.emplace_back(line);
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    if (files.paths.empty()) return std::nullopt;
    return files;
  }
  return std::nullopt;
}

void delete_history_entries(HistoryState& history, std::string_view id) {
  const std::size_t before = history.entries.size();
  erase_entries(history.entries, [&](const HistoryEntry& e) { return e.id == id; });
  // Only the picture of an entry actually removed goes, and only through
  // history_image_path, which refuses an id that could name another file:
  // the id comes from the page.
  if (history.entries.size() != before) remove_picture_file(history.dir, id);
  save_history(history);
}

void clear_history_entries(HistoryState& history) {
  std::vector<HistoryEntry> taken = std::move(history.entries);
  history.entries.clear();
  for (const HistoryEntry& e : taken) remove_picture_file(history.dir, e.id);
  save_history(history);
}

std::string serialize_history(const std::vector<HistoryEntry>& entries) {
  return history_list_codec().to_pretty(entries);
}

void save_history(const HistoryState& history) {
  // The writer logs both kinds of failure (text it cannot serialise, a file
  // it cannot write or move); the list in memory stays as it is.
  (void)storage::write_json_atomic(history.dir / "history.json", history_list_codec(), history.entries);
}

void emit_history_changed(Shell& shell) { shell.emit("history-changed", "null"); }

}  // namespace qf::app::clipsync
