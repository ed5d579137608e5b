// Received file names and file-list limits: the parts of a received clip that
// decide what may be written where.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/clipsync/incoming_clip.h"
#include "core/text/unicode.h"

using qf::app::clipsync::file_list_fits;
using qf::app::clipsync::kMaxReceivedNameBytes;
using qf::app::clipsync::sanitize_file_name;
using qf::app::clipsync::unique_file_names;
using qf::msg::ClipFile;

namespace {

// Counts characters rather than bytes; the callback ignores the value it is given.
std::size_t scalar_count(const std::string& s) {
  std::size_t n = 0;
  qf::text::for_each_code_point(s, [&](char32_t) { ++n; });
  return n;
}

// Pins the order of the steps as well as their results. The folder part goes first, then unsafe
// characters are replaced, the length is cut, white space is trimmed, and trailing dots are
// removed last. A name with nothing left becomes file.
TEST(SanitizeFileName, MakesSenderNamesSafeInsideTheFolder) {
  struct Case {
    std::string name;
    std::string expected;
    const char* why;
  };
  const std::string a180(180, 'a');
  // The control character case is split into several literals because a hex escape takes in the
  // hex digits after it: x01 followed by c would be read as x1c. In the last case 181 characters
  // are cut to 180, which leaves a dot and a blank at the end, so the end is cleaned after the
  // cut.
  const Case cases[] = {
      {"report.txt", "report.txt", "an ordinary name stays"},
      {"../../x.txt", "x.txt", "parent steps are cut with the folder part"},
      {"a/b\\c.txt", "c.txt", "the last of slash or backslash counts"},
      {"C:\\Users\\me\\doc.pdf", "doc.pdf", "a Windows path"},
      {"re:port?.txt", "re_port_.txt", "reserved characters become underscores"},
      {"<>:\"|?*.bin", "_______.bin", "all nine reserved characters, one underscore each"},
      {"a\tb\x01" "c\x7f" "d.txt", "a_b_c_d.txt", "C0 controls and DEL"},
      {"x\xc2\x85y\xc2\x9f.txt", "x_y_.txt", "C1 controls U+0085 and U+009F"},
      {"x\xc2\xa0y.txt", "x\xc2\xa0y.txt", "U+00A0 inside the name is not a control"},
      {"photo\u202Egpj.exe", "photo_gpj.exe", "a right-to-left override that would show the name as photoexe.jpg"},
      {"\u2067a\u2069\u200F.txt", "_a__.txt", "isolates and marks"},
      {"report. ", "report", "a dot and a blank at the end"},
      {"report...", "report", "every trailing dot"},
      {"  report.txt\xe2\x80\x83", "report.txt", "Unicode white space at both ends (U+2003)"},
      {"...", "file", "only dots"},
      {"", "file", "empty"},
      {"folder/", "file", "a name that ends with a slash"},
      {"..", "file", "the parent folder itself"},
      {" . . ", ". ", "white space is trimmed before the dots, not after"},
      {"\xd0\x9e\xd1\x82\xd1\x87\xd1\x91\xd1\x82.docx", "\xd0\x9e\xd1\x82\xd1\x87\xd1\x91\xd1\x82.docx",
       "Cyrillic letters stay"},
      {std::string(200, 'a'), a180, "at most 180 characters"},
      {std::string(178, 'a') + ". x", std::string(178, 'a'), "a dot and a blank left at the cut end are removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(sanitize_file_name(c.name), c.expected);
  }
}

// Two limits apply, one in characters and one in bytes. For letters of more than one byte the byte
// limit is reached first.
TEST(SanitizeFileName, LongNamesFitALinuxFileNameWithRoomForTheNumber) {
  // 200 Cyrillic letters are 400 bytes: 180 of them (360 bytes) would not
  // fit a file name of 255 bytes, so the name is cut at whole letters.
  std::string cyr;
  for (int i = 0; i < 200; ++i) cyr += "\xd0\xaf";
  const std::string safe = sanitize_file_name(cyr);
  EXPECT_LE(safe.size(), kMaxReceivedNameBytes);
  EXPECT_LE(safe.size() + 3, 255u) << "\"20 \" in front must still fit";
  EXPECT_TRUE(qf::text::is_valid_utf8(safe));
  // The limit is reached exactly, so no letter more than necessary was dropped.
  EXPECT_EQ(safe.size(), kMaxReceivedNameBytes);
  // Two bytes per letter, hence half as many letters as bytes.
  EXPECT_EQ(scalar_count(safe), kMaxReceivedNameBytes / 2);

  // Four-byte characters are never split either.
  std::string emoji;
  for (int i = 0; i < 100; ++i) emoji += "\xf0\x9f\x99\x82";
  const std::string e = sanitize_file_name(emoji);
  EXPECT_TRUE(qf::text::is_valid_utf8(e));
  // Holds only while the byte limit is a multiple of 4; a new limit must also stay at or below 252
  // for the number in front to fit.
  EXPECT_EQ(e.size(), kMaxReceivedNameBytes);
}

// Names are cleaned first and compared afterwards, so two different sent names can still collide.
// A repeat gets the lowest number from 2 upwards that is not yet taken.
TEST(UniqueFileNames, NumbersRepeatsWithinOneClip) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> expected;
    const char* why;
  };
  // In the third case the sender already uses 2 a.txt, so the second a.txt has to move on to 3.
  const Case cases[] = {
      {{"a.txt", "a.txt", "a.txt"}, {"a.txt", "2 a.txt", "3 a.txt"}, "three equal names"},
      {{"x/a.txt", "y\\a.txt"}, {"a.txt", "2 a.txt"}, "equal after the folder part is cut"},
      {{"a.txt", "2 a.txt", "a.txt"}, {"a.txt", "2 a.txt", "3 a.txt"}, "a sent name that looks numbered"},
      {{"a.txt", "A.txt"}, {"a.txt", "A.txt"}, "compared character for character"},
      {{"", "..."}, {"file", "2 file"}, "both fall back to file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<ClipFile> files;
    for (const auto& n : c.names) files.push_back({n, 1});
    EXPECT_EQ(unique_file_names(files), c.expected);
  }
}

// A list fits when it has 1 to 20 files, at most 100 MiB in total, and sizes that add up to
// exactly the payload length. The sum must not be allowed to wrap.
TEST(FileListFits, LimitsOnCountBytesAndPayload) {
  constexpr std::uint64_t kMiB100 = 104'857'600;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  auto many = [](std::size_t n, std::uint64_t each) { return std::vector<ClipFile>(n, ClipFile{"f", each}); };
  struct Case {
    std::vector<ClipFile> files;
    std::uint64_t payload;
    bool fits;
    const char* why;
  };
  // 104,857,600 / 20 = 5,242,880 without remainder, so this list meets the count limit and the
  // byte limit at the same time.
  std::vector<ClipFile> twenty_exact = many(20, kMiB100 / 20);
  // The last two cases wrap in 64 bits: the largest value plus 2 gives 1, and 2 to the power of 63
  // taken twice gives 0. Both match the payload given, so a plain sum followed by a comparison
  // would accept them.
  const Case cases[] = {
      {{}, 0, false, "no file"},
      {many(1, 0), 0, true, "one empty file"},
      {many(20, 1), 20, true, "twenty files"},
      {many(21, 1), 21, false, "twenty-one files"},
      {twenty_exact, kMiB100, true, "twenty files of exactly 100 MiB together"},
      {{{"a", kMiB100}, {"b", 1}}, kMiB100 + 1, false, "104,857,601 bytes"},
      {{{"a", 3}, {"b", 4}}, 8, false, "sizes short of the payload"},
      {{{"a", 3}, {"b", 4}}, 6, false, "sizes beyond the payload"},
      {{{"a", kMax}, {"b", 2}}, 1, false, "a sum that wraps around to the payload length"},
      {{{"a", kMax / 2 + 1}, {"b", kMax / 2 + 1}}, 0, false, "a sum that wraps to exactly zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(file_list_fits(c.files, c.payload), c.fits);
  }
}

}  // namespace
