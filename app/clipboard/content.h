// What the clipboard thread reads and writes, and the id by which it tells a
// new copy from one it has already seen.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"

namespace qf::app::clipboard {

using Bytes = std::vector<std::uint8_t>;

// ClipContent, the one form of a clipboard item in the program (text, an
// encoded picture, a file list), shared with the history. A picture is PNG
// when read from the clipboard (the clipboard's own PNG bytes, or a bitmap
// encoded as 8-bit RGBA with chunks IHDR, IDAT, IEND); when written, any
// format that image::decode_image_bytes recognises. A text from
// a read is never empty and holds no NUL.
struct ClipText {
  std::string text;  // UTF-8
};
struct ClipPicture {
  std::vector<std::uint8_t> bytes;  // encoded picture (PNG from the local clipboard)
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct ClipFileList {
  std::vector<std::filesystem::path> paths;  // in clipboard order
};
using ClipContent = std::variant<ClipText, ClipPicture, ClipFileList>;

// The outcome of a clipboard read: content, nothing (empty clipboard, no
// supported format, or an unreadable picture), or an error whose detail is
// the text handed on to whoever asked ("clipboard occupied", ...).
using ReadOutcome = Result<std::optional<ClipContent>>;

// The outcome of a clipboard write: success, or an error whose detail is the
// text that goes back to the requester unchanged.
using WriteOutcome = Result<void>;

// The content id:
// - text: "t:" + hex SHA-256 of the UTF-8 bytes;
// - image: "i:<width>x<height>:" + hex SHA-256 of the encoded bytes;
// - files: hex SHA-256 (no prefix) of "f:" followed, per path in order, by
//   "<path>|<size>|<mtime ms>;" with the path in display form and the size
//   and last-write time the file system reports now (0 and 0 when the path
//   cannot be examined), so rewriting a file under the same name changes it.
std::string clip_content_id(const ClipContent& content);

// A path as text: its bytes read as UTF-8, invalid sequences replaced by
// U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace qf::app::clipboard
