// The device name a new document takes from the host name.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/storage/config.h"
#include "core/json/json.h"

namespace qf::app::storage {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `i` of valid UTF-8; returns its length.
size_t decode_at(std::string_view s, size_t i, char32_t* cp) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) { *cp = c; return 1; }
  if (c < 0xE0) { *cp = (c & 0x1F) << 6 | (b(i + 1) & 0x3F); return 2; }
  if (c < 0xF0) { *cp = (c & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F); return 3; }
  *cp = (c & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F);
  return 4;
}

std::string_view trim_white_space(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    size_t len = decode_at(s, start, &cp);
    if (!is_white_space(cp)) break;
    start += len;
  }
  size_t end = start;  // end of the last non-white-space code point
  for (size_t i = start; i < s.size();) {
    char32_t cp;
    size_t len = decode_at(s, i, &cp);
    i += len;
    if (!is_white_space(cp)) end = i;
  }
  return s.substr(start, end - start);
}

}  // namespace

std::string device_name_from_host(std::string_view host_name) {
  // Invalid UTF-8 becomes U+FFFD, so a peer never refuses the name.
  std::string text = json::to_valid_utf8(host_name);
  std::string_view name = text;
  if (size_t dot = name.find('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  name = trim_white_space(name);
  if (name.empty()) return std::string(kFallbackDeviceName);
  return std::string(name);
}

}  // namespace qf::app::storage
