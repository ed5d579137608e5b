// Texts as people write them: UTF-8 checked, repaired and walked by
// character, white space and case by the Unicode rules, the one rule for
// the names people give (device names, aliases, group names) and the one
// for the names other devices send.
//
// What it is for: validity and lossy repair (each ill-formed subpart becomes
// one U+FFFD), code point iteration, the White_Space property and trimming,
// cutting a text to a number of characters without splitting one, ASCII-only
// case folding for names matched the way users type them, full
// lower-casing and the letter-or-number class, which ICU answers, and names
// freed of the controls that would turn the text around them.
//
// Thread safety: every function is pure and may run on any thread at once.
//
// Ownership: inputs are borrowed for the call; results are new strings (or
// views into the caller's input, as trim_white_space gives).
//
// Errors: none. Ill-formed input is never refused; it is repaired, or
// counted as the replacement character, as each function says.
#pragma once

// decode_utf8, for_each_code_point, append_utf8, is_valid_utf8,
// to_valid_utf8, is_white_space, is_blank, trim_white_space, first_chars,
// ascii_lower, equal_ascii_folded, lower_full, is_letter_or_number,
// is_direction_control, clean_name, clean_label.
#include "core/text/unicode.h"
