// The helpers of unicode.h that need ICU's tables.
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/text/unicode.h"

namespace qf::text {

std::string lower_full(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result independent of the process's locale: "I" becomes "i" even
  // under a Turkish one.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_letter_or_number(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  // Digits and signs such as "²" are not Alphabetic, so their general categories are tested below.
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace qf::text
