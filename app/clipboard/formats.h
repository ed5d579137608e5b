// Byte layouts of the clipboard formats (see backend.h): Unicode text
// blocks and DROPFILES file lists. Internal to the clipboard module.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qf::app::clipboard {

// A whole UTF-16LE text block turned into UTF-8 the way the system's
// converter does it: every unit, the terminator and anything behind it
// included; an unpaired surrogate becomes U+FFFD; an odd last byte is
// ignored. NUL units become zero bytes, so the caller cuts at the first one.
std::string utf16le_block_to_utf8(std::span<const std::uint8_t> block);

// UTF-8 text as a UTF-16LE block with a terminating NUL unit; none when the
// text is not valid UTF-8.
std::optional<std::vector<std::uint8_t>> utf8_to_utf16le_block(std::string_view text);

// The paths of a DROPFILES block in list order; none when the block is too
// short, its list offset points outside it, or a name runs past its end. An
// empty list is an empty vector. Wide names are converted to UTF-8; narrow
// ones are taken as path bytes unchanged.
std::optional<std::vector<std::filesystem::path>> parse_drop_files(std::span<const std::uint8_t> block);

// A wide DROPFILES block for the given UTF-8 paths (list offset 20, point
// 0/0, non-client 0, wide 1; each path NUL-terminated, one final NUL).
std::vector<std::uint8_t> build_drop_files(const std::vector<std::string>& paths);

// Little-endian 32-bit value at the start of a block, none under 4 bytes.
std::optional<std::uint32_t> read_le32(std::span<const std::uint8_t> block);

}  // namespace qf::app::clipboard
