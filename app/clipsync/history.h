// The clipboard history: the last 50 items copied on this device or received
// from a device of its groups, newest first, kept in "history/history.json"
// of the data folder, with the picture of each image item in
// "history/images/<id>.png".
//
// Item ids name picture files, so only ids made of ASCII letters, digits and
// "-" (1 to 64 of them; a hyphenated UUID is one) are ever used in a path.
// add_history_entry gives an item with any other id a fresh UUID; an entry
// loaded from disk with such an id has no picture path.
//
// Thread safety: the functions work on a HistoryState that the caller keeps
// locked for the whole call, file writes included. A device's history is
// reached only through the self-locking functions of clipsync.h, which hold
// the history lock for these calls; the functions here are that store's
// inside, and are tested on a HistoryState of their own. emit_history_changed
// takes no lock; call it after the lock is released.
//
// Errors: nothing here fails to its caller. An unreadable or invalid
// "history.json" gives an empty history (the file stays until the next save);
// a picture that cannot be written is logged and its item is not added; a
// save that cannot be written keeps the change in memory only.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/clipboard/content.h"
#include "app/image/image.h"
#include "app/state/shell.h"
#include "core/json/json.h"
#include "core/time/clock.h"

namespace qf::app::clipsync {

inline constexpr std::size_t kMaxHistoryEntries = 50;
// Previews are cut to this many Unicode scalar values.
inline constexpr std::size_t kPreviewChars = 300;

// One history item; the fields are the keys of its JSON form, in order.
struct HistoryEntry {
  std::string id;
  std::string kind;                   // "text", "image" or "files"
  std::optional<std::string> text;    // text, or the joined paths of a file list
  std::string preview;
  std::optional<std::string> thumb;   // image only: "data:image/png;base64,..."
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::uint64_t size_bytes = 0;
  std::string origin;                 // "local" or "remote"
  std::string device_name;
  std::uint64_t created_at = 0;       // Unix ms

  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

// Reads the object form (unknown keys skipped, a key given twice refused)
// and the array form; writes every key, absent values as null. The command
// that lists the history answers with this same form.
const json::Record<HistoryEntry>& history_entry_record();
// The whole list, the content of "history.json".
const json::Codec<std::vector<HistoryEntry>>& history_list_codec();

// One clipboard item as the clipboard thread reads it or a device sends it.
using clipboard::ClipContent;
using clipboard::ClipFileList;
using clipboard::ClipPicture;
using clipboard::ClipText;

// What the history lock guards: one device's history.
struct HistoryState {
  std::filesystem::path dir;            // "history" in the data folder
  std::vector<HistoryEntry> entries;    // newest first
  Clock clock = system_clock();         // stamps created_at
};

// Creates "history/images" (failure ignored) and reads "history.json". Any
// fault of the file gives an empty list; a list longer than 50 is kept whole
// until the next add.
HistoryState load_history(const std::filesystem::path& data_dir, Clock clock = system_clock());

// True when `id` may name a picture file: 1 to 64 of [A-Za-z0-9-].
bool is_file_safe_history_id(std::string_view id);

// "<history dir>/images/<id>.png", or none when the id may not name a file.
std::optional<std::filesystem::path> history_image_path(const std::filesystem::path& history_dir,
                                                        std::string_view id);

// Adds one item at the front and saves "history.json". `origin` is "local"
// or "remote"; created_at is the history's clock.
// - Text: every entry with the same text, byte for byte and whatever its
//   kind, is removed; the preview is the first 300 characters.
// - File list: every "files" entry with the same joined paths (same paths,
//   same order) is removed; the preview is "📎 " and the file names joined
//   by ", ", cut to 300 characters; size_bytes sums what the file system
//   reports (0 for a path it cannot examine).
// - Picture: nothing is removed for being equal. The thumbnail is the one
//   given (the picture fitted into 240 × 240 as a PNG data URL, made by the
//   picture decoder); none here, set later (set_history_thumb) or never
//   when the bytes do not decode. The bytes are written to the item's
//   picture file; when
//   that fails ("cannot save image: ..." is logged) nothing changes at all.
// Then any entry with the same id is removed too, so no two entries ever
// share a picture file. Entries beyond 50 are dropped from the end and
// their picture files deleted.
// An id that is not file-safe is replaced by a fresh UUID; callers record
// the received id with check_seen_id before. Emits nothing: the caller
// releases the lock, then calls emit_history_changed.
void add_history_entry(HistoryState& history, std::string_view id, const ClipContent& content,
                       std::string_view origin, std::string_view device_name);

// True when an entry has this id.
bool has_history_entry(const HistoryState& history, std::string_view id);

// The history's data URL of a thumbnail the picture decoder made; none
// when it cannot be encoded.
std::optional<std::string> thumbnail_data_url(const image::Image& thumbnail);

// add_history_entry with the picture's thumbnail already made; the other
// overload gives it none.
void add_history_entry(HistoryState& history, std::string_view id, const ClipContent& content,
                       std::string_view origin, std::string_view device_name, std::optional<std::string> thumb);

// Gives the picture entry with this id the thumbnail made for it since and
// saves; false (nothing changed) when no picture entry has the id, or it
// has a thumbnail already.
bool set_history_thumb(HistoryState& history, std::string_view id, std::string thumb);

// The clipboard content of the first entry with this id (byte for byte):
// a text item's text; a picture's file read whole with the entry's size (0
// for an absent one); a files item's lines ("\r" before "\n" dropped) that
// still name something on disk, in order. Nothing for no entry, another
// kind, no text, an unreadable picture or no path left.
std::optional<ClipContent> history_item_content(const HistoryState& history, std::string_view id);

// Removes every entry with this id, deletes the id's picture file when an
// entry was removed (never a file for an id that removed nothing or that
// may not name a file) and saves, also when nothing was removed.
void delete_history_entries(HistoryState& history, std::string_view id);

// Removes every entry, deletes each removed entry's picture file, saves.
void clear_history_entries(HistoryState& history);

// Writes the list to "history.json" (an empty list as "[]"). Failures are
// logged by the writer; the list in memory is never changed.
void save_history(const HistoryState& history);

// The list in the pretty form that save_history writes.
std::string serialize_history(const std::vector<HistoryEntry>& entries);

// Sends "history-changed" with payload null to every window.
void emit_history_changed(Shell& shell);

}  // namespace qf::app::clipsync
