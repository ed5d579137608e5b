// Small Unicode helpers over UTF-8 texts: validity, the White_Space
// property, trimming and lossy repair. For full case mapping use ICU.
#pragma once

#include <string>
#include <string_view>

namespace qf::text {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF, no truncated sequence).
bool is_valid_utf8(std::string_view s);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// True when `s` (valid UTF-8) is empty or holds only White_Space characters.
bool is_blank(std::string_view s);

// `s` without leading and trailing White_Space characters. REQUIRES: valid
// UTF-8.
std::string_view trim_white_space(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD, so the result can
// always be written as a JSON string.
std::string to_valid_utf8(std::string_view s);

}  // namespace qf::text
