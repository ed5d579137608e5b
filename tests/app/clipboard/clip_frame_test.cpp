// Building the clip the groups send: descriptions, payloads, and the limits
// on file lists with their notices.
#include "app/clipboard/clip_frame.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "clip_fixtures.h"
#include "core/crypto/sha256.h"

namespace {

using namespace qf::app::clipboard;
using namespace qf::app::clipboard::testing;

std::string sha(qf::crypto::ByteView b) { return qf::crypto::sha256_hex(b); }

// The payload is the content itself, UTF-8 text or the PNG bytes unchanged, and the checksum
// covers exactly those bytes. Only the picture is checked for a size; text must leave the width
// unset and the file list empty.
TEST(OutgoingClip, TextAndImageCarryTheirBytes) {
  auto text = build_outgoing_clip(ClipText{"Привет"}, "id-1", 1234);
  ASSERT_TRUE(text.clip.has_value());
  EXPECT_EQ(text.clip->meta.id, "id-1");
  EXPECT_EQ(text.clip->meta.kind, qf::msg::ClipKind::kText);
  EXPECT_EQ(text.clip->meta.created_at, 1234u);
  EXPECT_EQ(std::string(text.clip->payload.begin(), text.clip->payload.end()), "Привет");
  EXPECT_EQ(text.clip->meta.sha256, sha(text.clip->payload));
  EXPECT_FALSE(text.clip->meta.width.has_value());
  EXPECT_TRUE(text.clip->meta.files.empty());

  const Bytes png = png_of(picture(3, 2));
  auto img = build_outgoing_clip(ClipPicture{png, 3, 2}, "id-2", 5);
  ASSERT_TRUE(img.clip.has_value());
  EXPECT_EQ(img.clip->meta.kind, qf::msg::ClipKind::kImage);
  EXPECT_EQ(img.clip->payload, png);
  EXPECT_EQ(img.clip->meta.width, 3u);
  EXPECT_EQ(img.clip->meta.height, 2u);
  EXPECT_EQ(img.clip->meta.sha256, sha(png));
}

TEST(OutgoingClip, FilesBackToBackInListOrder) {
  TempFolder dir;
  const auto a = dir.write("a.txt", "first");
  // The empty file must keep its entry with size 0 although it adds nothing to the payload. A
  // receiver can split the payload by sizes alone: bytes 0 to 4 are a.txt, none belong to the
  // second file, and bytes 5 to 7 are c.bin.
  const auto b = dir.write("пусто", "");
  // The explicit length keeps the leading zero byte, at which a plain literal would end.
  const auto c = dir.write("c.bin", std::string("\0\1\2", 3));
  auto built = build_outgoing_clip(ClipFileList{{a, b, c}}, "id", 1);
  ASSERT_TRUE(built.clip.has_value());
  EXPECT_TRUE(built.notice.empty());
  EXPECT_EQ(built.clip->meta.kind, qf::msg::ClipKind::kFiles);
  EXPECT_EQ(built.clip->meta.files, (std::vector<qf::msg::ClipFile>{{"a.txt", 5}, {"пусто", 0}, {"c.bin", 3}}));
  EXPECT_EQ(built.clip->payload, (Bytes{'f', 'i', 'r', 's', 't', 0, 1, 2}));
  EXPECT_EQ(built.clip->meta.sha256, sha(built.clip->payload));
}

// Files are read in pieces of 1 MiB and checksummed as they are read: sizes
// around the piece size, and an empty file between them, still give the
// files back to back with the checksum of the whole payload.
TEST(OutgoingClip, FilesAcrossReadPiecesCarryTheChecksumOfTheWholePayload) {
  TempFolder dir;
  // Fills the file with its seed letter and overwrites one byte in each 4093 with a changing
  // value: offset 4093 gets 0, 8186 gets 1, 12279 gets 2. Because 4093 does not divide 1 MiB, the
  // marks fall at different places in successive pieces, so a piece that is repeated, dropped or
  // swapped shows up in the comparison.
  auto content = [](std::size_t size, char seed) {
    std::string s(size, seed);
    for (std::size_t i = 0; i < size; i += 4093) s[i] = static_cast<char>(i >> 12);
    return s;
  };
  // One byte short of a piece, exactly one piece, and two pieces plus one byte: a short read, a
  // full read with nothing after it, and a last read of a single byte. Together they come to
  // exactly 4 MiB.
  const std::string one = content((1u << 20) - 1, 'a');
  const std::string two = content(1u << 20, 'b');
  const std::string three = content((2u << 20) + 1, 'c');
  const auto a = dir.write("a", one);
  const auto e = dir.write("empty", "");
  const auto b = dir.write("b", two);
  const auto c = dir.write("c", three);
  auto built = build_outgoing_clip(ClipFileList{{a, e, b, c}}, "id", 1);
  ASSERT_TRUE(built.clip.has_value());
  EXPECT_EQ(built.clip->meta.files, (std::vector<qf::msg::ClipFile>{
                                        {"a", one.size()}, {"empty", 0}, {"b", two.size()}, {"c", three.size()}}));
  const std::string all = one + two + three;
  // Has to be fatal: the three-iterator std::mismatch below takes its length from the first range
  // and would run past a shorter payload.
  ASSERT_EQ(built.clip->payload.size(), all.size());
  // Finds the first differing offset, so a failure prints one number instead of megabytes of
  // bytes. The cast is needed because char may be signed, and a mark of 0x80 or more would then
  // compare unequal to the same byte.
  const auto differs = std::mismatch(all.begin(), all.end(), built.clip->payload.begin(),
                                     [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
  EXPECT_EQ(differs.first, all.end()) << "first difference at byte " << (differs.first - all.begin());
  EXPECT_EQ(built.clip->meta.sha256, qf::crypto::sha256_hex(all));
}

TEST(OutgoingClip, FileListLimits) {
  // 50 × 1024 × 1024 bytes; the limit itself is still allowed.
  constexpr std::uint64_t kLimit = 52'428'800;
  const std::string too_many =
      "Скопировано больше 20 файлов — через буфер не отправлено. Отправьте их в чат группы.";
  struct Case {
    const char* why;
    std::vector<std::uint64_t> sizes;
    bool sent;
    std::string notice;
  };
  // Splits a total over n files and gives the remainder to the last. For 20 files, the limit
  // yields 2,621,440 bytes each; one byte more makes only the last file 2,621,441.
  auto spread = [](std::size_t n, std::uint64_t total) {
    std::vector<std::uint64_t> v(n, total / n);
    v.back() += total % n;
    return v;
  };
  // Each refused row breaks one limit only: 21 files hold one byte each, and the size rows stay
  // within 20 files. One byte too many still prints as 50.0 because the notice shows a single
  // decimal.
  const Case cases[] = {
      {"20 files of exactly 50 MiB together", spread(20, kLimit), true, ""},
      {"21 files", spread(21, 21), false, too_many},
      {"one byte more", spread(20, kLimit + 1), false,
       "Файлы больше 50 МБ (50.0 МБ) — через буфер не отправлены. Перетащите их в чат группы."},
      {"60 MiB", spread(3, 60ull << 20), false,
       "Файлы больше 50 МБ (60.0 МБ) — через буфер не отправлены. Перетащите их в чат группы."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new folder for each case, since the names f0, f1 and so on repeat.
    TempFolder dir;
    ClipFileList files;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) files.paths.push_back(dir.sparse("f" + std::to_string(i), c.sizes[i]));
    auto built = build_outgoing_clip(files, "id", 1);
    EXPECT_EQ(built.clip.has_value(), c.sent);
    EXPECT_EQ(built.notice, c.notice);
    if (built.clip) {
      // Comparing with the limit works because the only row that is sent totals exactly that.
      EXPECT_EQ(built.clip->payload.size(), kLimit);
      EXPECT_EQ(built.clip->meta.files.size(), c.sizes.size());
    }
  }
}

TEST(OutgoingClip, RefusedFileLists) {
  TempFolder dir;
  // This readable file comes first in several lists to show that one bad path refuses the whole
  // list, rather than sending the files that could be read.
  const auto a = dir.write("a.txt", "A");
  std::filesystem::create_directory(dir.path() / "Фото");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so code that
  // opened the path without care would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  const auto unreadable = dir.write("secret", "S");
  std::filesystem::permissions(unreadable, std::filesystem::perms::none);
  // Root can read a file whatever its permission bits say, so the unreadable case proves nothing
  // there and is left out.
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* why;
    std::vector<std::filesystem::path> paths;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"a folder", {a, dir.path() / "Фото"},
       "«Фото» — папка; через буфер пока передаются только файлы. Отправьте её содержимое в чат."},
      {"a deleted file is refused silently", {a, dir.path() / "gone"}, ""},
      {"a pipe is refused silently, without blocking", {dir.path() / "pipe"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto built = build_outgoing_clip(ClipFileList{c.paths}, "id", 1);
    EXPECT_FALSE(built.clip.has_value());
    EXPECT_EQ(built.notice, c.notice);
  }
  if (!root) {
    auto built = build_outgoing_clip(ClipFileList{{a, unreadable}}, "id", 1);
    EXPECT_FALSE(built.clip.has_value()) << "an unreadable file";
    EXPECT_TRUE(built.notice.empty());
  }
}

}  // namespace
