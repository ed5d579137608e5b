// Nick names and recovery-phrase words.
//
// White space means the Unicode White_Space property (tab to carriage return,
// space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000; not U+200B or U+FEFF). Lower-casing is full Unicode lower-casing
// (one character may become several). Input that is not valid UTF-8 has its
// bad bytes read as U+FFFD.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qf::account {

// The normal form of a typed nick, or none when it is no valid nick: white
// space trimmed from both ends, every leading "@" removed, lower-cased; then
// 3 to 24 characters of a-z, 0-9, "_" and "-", starting with a letter and not
// ending in "-" or "_".
std::optional<std::string> normalize_nick(std::string_view input);

// The words of one phrase text, produced lazily: cut at white space, empty
// pieces skipped, each word lower-cased. Holds a copy of the phrase (a
// recovery phrase is secret), wiped when destroyed.
class PhraseWords {
 public:
  explicit PhraseWords(std::string_view phrase);
  ~PhraseWords();
  PhraseWords(const PhraseWords&) = delete;
  PhraseWords& operator=(const PhraseWords&) = delete;

  // The next word, or none once no word is left (and on every later call).
  std::optional<std::string> next();

 private:
  std::string phrase_;
  std::size_t pos_ = 0;
};

inline std::optional<std::string> next_phrase_word(PhraseWords& words) { return words.next(); }

}  // namespace qf::account
