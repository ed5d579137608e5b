// A journal: a file of whole lines beside a document, each line one change
// that counts as saved once it and its line break are flushed to disk; the
// document's owner replays the lines over the document when it reads it, and
// writes the document anew (dropping the journal) once the journal has
// grown. A save then costs the change, not the document.
//
// A crash or a kill can cut only the line being appended: it then lacks its
// line break. read_journal leaves such a tail out and says how long it is;
// the owner cuts it off (cut_journal) before it appends again, so the next
// line never joins a torn one. A failed append is rolled back to the old
// length, for the same reason.
//
// Thread safety: none of its own; the owner serializes the appends and
// reads of one journal (as it does the saves of its document).
//
// Errors: the operating system's error number (ENOENT when the journal is
// missing, EFBIG past the read limit, ...).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qf::app::storage {

// Appends `line` (which holds no line break) and "\n" to the journal at
// `path`, made with mode 0600 when missing (a link at `path` is never
// followed), flushes it to disk, and the folder too when the journal was
// made now. Returns the journal's size afterwards.
Result<std::uint64_t, int> append_journal_line(const std::filesystem::path& path, std::string_view line);

// A journal as read: its bytes up to the end of its last whole line, and
// the length of what follows (a line a crash cut short; 0 normally).
struct JournalText {
  std::vector<std::uint8_t> bytes;
  std::uint64_t torn_bytes = 0;
};

// Reads the journal at `path` when it holds at most `max_bytes`.
Result<JournalText, int> read_journal(const std::filesystem::path& path, std::uint64_t max_bytes);

// Cuts the journal at `path` to its first `length` bytes and flushes it.
Result<void, int> cut_journal(const std::filesystem::path& path, std::uint64_t length);

}  // namespace qf::app::storage
