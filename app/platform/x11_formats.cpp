/*
 * Converts clipboard values between the layouts programs exchange and plain paths or bitmaps. Both
 * path lists are split by lines_of() and decoded by path_from_file_uri(), and both are written
 * through file_uri(), so the escaping rules live in that one pair; an entry that fails to convert
 * is dropped and the rest are kept. The bitmap pair adds or strips the 14-byte file header in
 * front of a packed bitmap.
 */
#include "app/platform/x11_formats.h"

#include "core/text/unicode.h"

namespace qf::app::platform::x11 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The caller makes sure that off + 4 bytes exist. The top byte is widened to unsigned first, since
// shifting an int of 128 or more left by 24 would reach the sign bit.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t off) {
  return static_cast<std::uint32_t>(b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) |
                                    (static_cast<std::uint32_t>(b[off + 3]) << 24));
}

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t off) {
  return static_cast<std::uint16_t>(b[off] | (b[off + 1] << 8));
}

void put_le32(Bytes& out, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The views point into `text`, which must outlive them. A final line break adds no empty line:
// "a\r\nb\n" gives "a" and "b". Blank lines in between are kept.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

std::span<const std::string_view> known_targets() {
  static constexpr std::string_view kTargets[] = {
      kUtf8String,          kTextPlainUtf8,        kPng,          kBmp,
      kUriList,             kGnomeCopiedFiles,     kPasswordManagerHint,
      kExcludeFromMonitor,  kViewerIgnore,         kCanIncludeInHistory,
      kCanUploadToCloud,
  };
  return kTargets;
}

std::optional<std::string> file_uri(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (char ch : path) {
    // Unsigned, so a byte above 127 gives a valid index into kHex: 0xC3 becomes "%C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri.push_back(ch);
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 0xF]);
    }
  }
  return uri;
}

std::optional<std::string> path_from_file_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size() || !text::equal_ascii_folded(uri.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  uri.remove_prefix(kScheme.size());
  const auto slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = uri.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  uri.remove_prefix(slash);
  std::string path;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] != '%') {
      path.push_back(uri[i]);
      continue;
    }
    // Both digits must lie inside the text: for "%4" at the end, i + 2 equals the size and the URI
    // is refused.
    if (i + 2 >= uri.size()) return std::nullopt;
    const int hi = hex_value(uri[i + 1]);
    const int lo = hex_value(uri[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    // A NUL inside the path would cut it short wherever it is used as a C string.
    if (c == '\0') return std::nullopt;
    path.push_back(c);
    i += 2;
  }
  return path;
}

std::vector<std::string> paths_from_uri_list(std::string_view text) {
  std::vector<std::string> paths;
  for (auto line : lines_of(text)) {
    if (line.empty() || line.front() == '#') continue;
    if (auto p = path_from_file_uri(line)) paths.push_back(std::move(*p));
  }
  return paths;
}

std::vector<std::string> paths_from_gnome_copied_files(std::string_view text) {
  auto lines = lines_of(text);
  std::vector<std::string> paths;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (auto p = path_from_file_uri(lines[i])) paths.push_back(std::move(*p));
  }
  return paths;
}

std::string uri_list(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (auto uri = file_uri(p)) out += *uri + "\r\n";
  }
  return out;
}

std::string gnome_copied_files(const std::vector<std::string>& paths, bool cut) {
  std::string out = cut ? "cut" : "copy";
  // The line break goes before each URI, so the value does not end with one.
  for (const auto& p : paths) {
    if (auto uri = file_uri(p)) out += "\n" + *uri;
  }
  return out;
}

bool is_cut(std::string_view gnome_copied_files) { return gnome_copied_files.starts_with("cut"); }

// Only the first six bytes count, so a line break or NUL after the word does not hide the mark.
bool is_secret_hint(std::string_view hint) { return hint.substr(0, 6) == kSecretHint; }

// The file header must say where the pixels start, so the sizes of all parts before them are added
// up. A 40-byte header with 8 bits per pixel, compression 0 and no colour count has 256 entries of
// 4 bytes: 14 + 40 + 1024 = 1078.
std::optional<Bytes> bmp_from_dib(std::span<const std::uint8_t> dib) {
  constexpr std::size_t kFileHeader = 14;
  if (dib.size() < 12) return std::nullopt;
  const std::uint32_t header = le32(dib, 0);
  std::uint64_t table = 0;  // masks and colour table behind the header
  // This short header has no colour count and its entries take 3 bytes: 4 bits per pixel give 16 *
  // 3 = 48.
  if (header == 12) {
    const unsigned bpp = le16(dib, 10);
    if (bpp <= 8) table = (std::uint64_t{1} << bpp) * 3;
  } else if (header >= 40 && header <= dib.size() && header <= 124) {
    const unsigned bpp = le16(dib, 14);
    const std::uint32_t compression = le32(dib, 16);
    const std::uint32_t used = le32(dib, 32);
    // Only the 40-byte header is followed by separate masks; longer ones hold them inside and
    // already count them in their size.
    if (header == 40 && compression == 3) table += 12;  // BI_BITFIELDS: three masks
    if (header == 40 && compression == 6) table += 16;  // BI_ALPHABITFIELDS: four
    const std::uint64_t colours = used != 0 ? used : (bpp <= 8 ? (std::uint64_t{1} << bpp) : 0);
    table += colours * 4;
  } else {
    return std::nullopt;
  }
  // The sums are 64-bit, so a huge colour count cannot wrap around and pass the check below.
  const std::uint64_t offset = kFileHeader + header + table;
  const std::uint64_t size = kFileHeader + dib.size();
  if (offset > size || size > 0xFFFFFFFFu) return std::nullopt;
  Bytes out(kFileHeader);
  out[0] = 'B';
  out[1] = 'M';
  put_le32(out, 2, static_cast<std::uint32_t>(size));
  put_le32(out, 10, static_cast<std::uint32_t>(offset));
  out.insert(out.end(), dib.begin(), dib.end());
  return out;
}

std::optional<Bytes> dib_from_bmp(std::span<const std::uint8_t> bmp) {
  if (bmp.size() < 14 || bmp[0] != 'B' || bmp[1] != 'M') return std::nullopt;
  return Bytes(bmp.begin() + 14, bmp.end());
}

}  // namespace qf::app::platform::x11
