/*
 * Runs device_name_from_host over a table of host names and compares each result with the exact
 * bytes expected. Together the rows cover the cut at the first dot, the trimming of Unicode white
 * space, the repair of invalid UTF-8 and the fixed name used when nothing is left.
 */
#include <gtest/gtest.h>

#include "app/storage/config.h"

namespace {

TEST(DeviceNameFromHost, CutsTrimsRepairsAndFallsBack) {
  struct Case {
    std::string host;
    std::string expected;
    const char* why;
  };
  const std::string fallback = "Quillfern device";
  // U+FFFD in UTF-8. A sequence cut short, E2 82, gives one of these, but ED A0 80 gives three: A0
  // may not follow ED, so each byte is refused alone.
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"office-pc.corp.example", "office-pc", "cut before the first dot"},
      {"laptop", "laptop", "plain name unchanged"},
      {"ноутбук.local", "ноутбук", "non-ASCII kept as UTF-8"},
      {"", fallback, "empty host name"},
      {"   \t", fallback, "only white space"},
      {".x", fallback, "starts with a dot"},
      {"  .x", fallback, "white space then a dot"},
      {"  pc  ", "pc", "ASCII white space trimmed at both ends"},
      {"\xC2\xA0pc\xE3\x80\x80", "pc", "U+00A0 and U+3000 are white space"},
      {"\xC2\x85pc\xE2\x80\xAF", "pc", "U+0085 and U+202F are white space"},
      {"pc\xE2\x80\x8B", "pc\xE2\x80\x8B", "U+200B is not white space"},
      {"a b", "a b", "inner white space kept"},
      {"ho\xFFst", "ho" + fffd + "st", "stray byte replaced"},
      {"pc\xE2\x82", "pc" + fffd, "truncated sequence is one replacement"},
      {"\xED\xA0\x80x", fffd + fffd + fffd + "x", "encoded surrogate is refused byte by byte"},
      {"\xC0\xAFx", fffd + fffd + "x", "overlong form refused"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "four-byte sequence kept"},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd, "above U+10FFFF refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(qf::app::storage::device_name_from_host(c.host), c.expected);
  }
}

}  // namespace
