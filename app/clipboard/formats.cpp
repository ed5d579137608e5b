/*
 * Converts between raw clipboard blocks and UTF-8 strings or path lists, working purely on the
 * bytes passed in. Incoming blocks are checked for length before they are indexed, and a malformed
 * file list yields none, not a partial list. Outgoing text is made or proven valid UTF-8 first,
 * because the shared UTF-16 encoder does no checking of its own. Both directions treat units as
 * low byte first, whatever the host's byte order.
 */
#include "app/clipboard/formats.h"

#include "core/text/unicode.h"

namespace qf::app::clipboard {
namespace {

std::uint16_t unit_at(std::span<const std::uint8_t> b, std::size_t i) {
  return static_cast<std::uint16_t>(b[2 * i] | (b[2 * i + 1] << 8));
}

// UTF-16 units to UTF-8, unpaired surrogates as U+FFFD.
std::string units_to_utf8(std::span<const std::uint8_t> bytes, std::size_t first, std::size_t count) {
  std::string out;
  out.reserve(count);
  for (std::size_t i = first; i < first + count; ++i) {
    char32_t u = unit_at(bytes, i);
    // A high surrogate is joined only with a low one inside the range: D83D DE00 gives 0x10000 +
    // 0xF400 + 0x200 = U+1F600. Otherwise it alone is replaced, and the next unit is examined on
    // its own.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < first + count) {
      char32_t lo = unit_at(bytes, i + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    text::append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? U'\uFFFD' : u);
  }
  return out;
}

void put_unit(std::vector<std::uint8_t>& out, std::uint32_t u) {
  out.push_back(static_cast<std::uint8_t>(u & 0xFF));
  out.push_back(static_cast<std::uint8_t>((u >> 8) & 0xFF));
}

void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Appends valid UTF-8 as UTF-16LE units.
void append_utf16(std::vector<std::uint8_t>& out, std::string_view s) {
  // The lead byte alone decides how many bytes are read, with no bounds check, so input cut off
  // inside a sequence would be read past its end. Callers must pass valid UTF-8.
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if (c < 0xE0) {
      cp = c & 0x1F, len = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0F, len = 3;
    } else {
      cp = c & 0x07, len = 4;
    }
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      // Splits the 20 bits left after the subtraction: U+1F600 leaves 0xF600, whose upper ten bits
      // 0x3D give D83D and lower ten 0x200 give DE00.
      cp -= 0x10000;
      put_unit(out, 0xD800 | (cp >> 10));
      put_unit(out, 0xDC00 | (cp & 0x3FF));
    } else {
      put_unit(out, cp);
    }
  }
}

}  // namespace

std::string utf16le_block_to_utf8(std::span<const std::uint8_t> block) {
  return units_to_utf8(block, 0, block.size() / 2);
}

std::optional<std::vector<std::uint8_t>> utf8_to_utf16le_block(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  std::vector<std::uint8_t> out;
  // Enough for any text: a UTF-8 byte never yields more than one two-byte unit, and the last two
  // bytes hold the terminator.
  out.reserve(text.size() * 2 + 2);
  append_utf16(out, text);
  put_unit(out, 0);
  return out;
}

std::optional<std::vector<std::filesystem::path>> parse_drop_files(std::span<const std::uint8_t> block) {
  constexpr std::size_t kHeader = 20;
  auto le32 = [&](std::size_t off) {
    // The top byte is widened to unsigned before the shift, as 0x80 or more shifted by 24 would
    // reach the sign bit of an int.
    return static_cast<std::uint32_t>(block[off] | (block[off + 1] << 8) | (block[off + 2] << 16) |
                                      (static_cast<std::uint32_t>(block[off + 3]) << 24));
  };
  // Must come before the le32 calls, which index up to byte 19 unchecked.
  if (block.size() < kHeader) return std::nullopt;
  const std::size_t offset = le32(0);
  const bool wide = le32(16) != 0;
  if (offset < kHeader || offset > block.size()) return std::nullopt;
  std::vector<std::filesystem::path> paths;
  if (wide) {
    auto units = block.subspan(offset);
    const std::size_t n = units.size() / 2;
    // Each round takes one name and steps over its NUL. For the units a, 0, b, 0, 0 the names
    // start at 0 and 2, and the empty name at 4 ends the list.
    std::size_t i = 0;
    for (;;) {
      if (i >= n) return std::nullopt;  // no final NUL
      std::size_t end = i;
      while (end < n && unit_at(units, end) != 0) ++end;
      if (end >= n) return std::nullopt;  // unterminated name
      if (end == i) break;                // the empty name ends the list
      paths.emplace_back(units_to_utf8(units, i, end - i));
      i = end + 1;
    }
  } else {
    auto chars = block.subspan(offset);
    std::size_t i = 0;
    for (;;) {
      if (i >= chars.size()) return std::nullopt;
      std::size_t end = i;
      while (end < chars.size() && chars[end] != 0) ++end;
      if (end >= chars.size()) return std::nullopt;
      if (end == i) break;
      paths.emplace_back(std::string(reinterpret_cast<const char*>(chars.data() + i), end - i));
      i = end + 1;
    }
  }
  return paths;
}

std::vector<std::uint8_t> build_drop_files(const std::vector<std::string>& paths) {
  std::vector<std::uint8_t> out;
  // The five header fields take 20 bytes, which is the list offset written first; the last one, at
  // byte 16, is the wide flag that parse_drop_files tests.
  put_le32(out, 20);
  put_le32(out, 0);
  put_le32(out, 0);
  put_le32(out, 0);
  put_le32(out, 1);
  for (const auto& p : paths) {
    append_utf16(out, text::to_valid_utf8(p));
    put_unit(out, 0);
  }
  // Needed even after the last path's own NUL, or parse_drop_files would reject the block. "/a"
  // gives 20 + 4 + 2 + 2 = 28 bytes.
  put_unit(out, 0);
  return out;
}

std::optional<std::uint32_t> read_le32(std::span<const std::uint8_t> block) {
  if (block.size() < 4) return std::nullopt;
  return static_cast<std::uint32_t>(block[0] | (block[1] << 8) | (block[2] << 16) |
                                    (static_cast<std::uint32_t>(block[3]) << 24));
}

}  // namespace qf::app::clipboard
