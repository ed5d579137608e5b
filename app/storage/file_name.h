// File names made from texts other people chose (a file's name as a peer
// sent it, a group id): the one cleaner every module runs such a text
// through before it creates a file under it.
//
// Thread safety: pure functions; any thread.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace qf::app::storage {

// The longest file name the file systems of Linux take, in bytes. A module
// that adds parts of its own around a cleaned name (a prefix, a number, an
// extension) gives the cleaner what is left of it.
inline constexpr std::size_t kMaxFileNameBytes = 255;

inline constexpr std::size_t kNoNameLimit = std::numeric_limits<std::size_t>::max();

// Which characters of a name stay as they are; every other one becomes "_".
enum class NameChars {
  // Letters and numbers of any script and " ()-._": a name that reads the
  // same on every system.
  kLettersNumbersAndPunctuation,
  // Everything but the control characters (C0, DEL, C1) and < > : " / \ |
  // ? *, which no desktop file system takes, and the direction controls
  // (text::is_direction_control), which would show the name's end turned
  // around in a file manager.
  kAllButReserved,
};

struct FileNameRule {
  NameChars keep = NameChars::kAllButReserved;
  // At most this many characters, and this many bytes of UTF-8: the name
  // ends before the first character that would pass either, so no
  // character is ever split.
  std::size_t max_chars = kNoNameLimit;
  std::size_t max_bytes = kMaxFileNameBytes;
  // Dots at the start are dropped before anything else: the name then
  // hides nothing and names no folder.
  bool drop_leading_dots = false;
  // After the cut, Unicode white space at both ends and then the dots at the
  // end are removed (names other systems refuse or change).
  bool trim_ends = false;
  // A name of nothing but white space counts as nothing left.
  bool blank_is_empty = false;
};

// `name` cleaned by `rule`; a sequence that is not UTF-8 counts as one
// U+FFFD for each of its maximal parts. "file" when nothing is left, or
// only "." or "..". Never fails.
std::string clean_file_name(std::string_view name, const FileNameRule& rule);

}  // namespace qf::app::storage
