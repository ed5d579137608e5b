/*
 * Checks the clipboard history both as a list in memory and as the files it keeps under a data
 * folder. The fixture loads a history from an empty temporary folder, adds clips under a clock it
 * moves itself, and compares the list with what a second load reads back from history.json. The
 * tests of the file format use no fixture: they write or serialize the JSON themselves and load it
 * again. Loading comes first everywhere, because it gives the state its folder and creates the
 * images folder that later steps write into.
 */
#include "app/clipsync/history.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>

#include <gtest/gtest.h>

#include "app/image/image.h"
#include "core/crypto/encoding.h"
#include "core/json/json.h"
#include "support/recording_shell.h"
#include "fixtures.h"
#include "support/files.h"
#include "support/image_bytes.h"
#include "support/test_clock.h"

namespace fs = std::filesystem;
using namespace qf::app;
using namespace qf::app::clipsync;
using qf::test::TestClock;
using qf::app::testing::png_of;
using qf::test::read_file;
using qf::test::TempFolder;
using qf::test::write_file;

namespace {

constexpr std::string_view kUuidA = "0b1c2d3e-4f50-4617-8899-aabbccddeeff";

// Holds one history over its own folder and clock. Tests that need a prepared history.json write
// it first and then assign a fresh load to history_, since the load in SetUp saw an empty folder.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override { history_ = load_history(dir_.path(), clock_.clock()); }

  // Moves the clock by 10 before the add, so two entries made through this helper do not share a
  // creation time. Tests that check an exact time call add_history_entry themselves.
  void add(std::string_view id, const ClipContent& content, std::string_view origin = "local") {
    clock_.advance(10);
    add_history_entry(history_, id, content, origin, "laptop");
  }
  fs::path images() const { return history_.dir / "images"; }
  fs::path json_path() const { return history_.dir / "history.json"; }
  // The ids in list order, newest first, so one comparison checks order, count and identity
  // together.
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& e : history_.entries) out.push_back(e.id);
    return out;
  }
  // The entries that "history.json" holds now.
  std::vector<HistoryEntry> on_disk() const { return load_history(dir_.path()).entries; }
  // Iterates the real folder rather than the list, so a stray picture file without an entry shows
  // up too.
  std::set<std::string> image_files() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(images())) out.insert(e.path().filename().string());
    return out;
  }

  // Declared first and therefore destroyed last: the history and the clock go before the folder is
  // removed.
  TempFolder dir_;
  TestClock clock_;
  HistoryState history_;
};

// A PNG signature and IHDR chunk announcing `width` × `height`, the start of
// the image data and IEND: a header that promises far more pixels than any
// decoder may allocate, read up to where the pixels would begin.
std::vector<std::uint8_t> png_header_claiming(std::uint32_t width, std::uint32_t height) {
  // The head carries the claimed size; the two chunks after it make the file complete in form, so
  // a reader meets the size before anything else can stop it.
  auto out = qf::test::png_head(width, height);
  for (const auto& chunk : {qf::test::png_chunk("IDAT", {1, 2, 3}), qf::test::png_chunk("IEND", {})}) {
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

// An add may remove older entries by content or by id, and the content rule differs by kind. The
// cases come in pairs where one small difference, such as a trailing blank or a swapped order,
// turns a replacement into a second entry.
TEST_F(HistoryTest, DuplicateRulesPerKind) {
  struct Add {
    std::string id;
    ClipContent content;
  };
  struct Case {
    const char* why;
    std::vector<Add> adds;
    std::vector<std::string> expected_ids;  // newest first
  };
  // Both picture adds use these same bytes, so the two entries that remain show that pictures are
  // not compared by content.
  const auto pic = png_of(4, 4);
  const Case cases[] = {
      {"the same text twice leaves one entry, the newer one",
       {{"t1", ClipText{"hello"}}, {"t2", ClipText{"hello"}}},
       {"t2"}},
      {"texts differing in one byte both stay",
       {{"t1", ClipText{"hello"}}, {"t2", ClipText{"hello "}}},
       {"t2", "t1"}},
      {"a text equal to the joined paths of a file list removes that list",
       {{"f1", ClipFileList{{"/a/x.txt", "/b/y.txt"}}}, {"t1", ClipText{"/a/x.txt\n/b/y.txt"}}},
       {"t1"}},
      {"a file list equal to an earlier text does not remove the text",
       {{"t1", ClipText{"/a/x.txt"}}, {"f1", ClipFileList{{"/a/x.txt"}}}},
       {"f1", "t1"}},
      {"the same files in the same order replace the earlier list",
       {{"f1", ClipFileList{{"/a/x", "/b/y"}}}, {"f2", ClipFileList{{"/a/x", "/b/y"}}}},
       {"f2"}},
      {"the same files in another order give a second entry",
       {{"f1", ClipFileList{{"/a/x", "/b/y"}}}, {"f2", ClipFileList{{"/b/y", "/a/x"}}}},
       {"f2", "f1"}},
      {"the same picture twice gives two entries",
       {{"p1", ClipPicture{pic, 4, 4}}, {"p2", ClipPicture{pic, 4, 4}}},
       {"p2", "p1"}},
      {"an item with the id of an older one replaces it, whatever the kind",
       {{"x1", ClipText{"one"}}, {"x1", ClipText{"two"}}, {"x1", ClipFileList{{"/z"}}}},
       {"x1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A folder per case keeps one case's entries out of the next. It goes away at the end of the
    // pass, so history_ has to be loaded anew before the next add.
    TempFolder dir;
    history_ = load_history(dir.path(), clock_.clock());
    for (const auto& a : c.adds) add(a.id, a.content);
    // For the last case three adds under x1 must leave one entry: the id rule removes the text
    // before the file list takes its place.
    EXPECT_EQ(ids(), c.expected_ids);
    // What is saved is what is in memory.
    EXPECT_EQ(load_history(dir.path()).entries, history_.entries);
  }
}

// The same text is added twice, first locally and then from another device. The surviving entry
// must carry the data of the second add in full, not a mix of the two.
TEST_F(HistoryTest, TextEntryFields) {
  add("t1", ClipText{"first"});
  // Set to a fixed time, and followed by a direct call, because add() would move the clock another
  // 10 and spoil the exact comparison of created_at.
  clock_.set(1'800'000'000'000);
  add_history_entry(history_, kUuidA, ClipText{"first"}, "remote", "phone");
  ASSERT_EQ(history_.entries.size(), 1u);
  const HistoryEntry& e = history_.entries[0];
  EXPECT_EQ(e.id, kUuidA);
  EXPECT_EQ(e.kind, "text");
  EXPECT_EQ(e.text, "first");
  EXPECT_EQ(e.preview, "first");
  EXPECT_EQ(e.thumb, std::nullopt);
  EXPECT_EQ(e.width, std::nullopt);
  EXPECT_EQ(e.size_bytes, 5u);
  EXPECT_EQ(e.origin, "remote");
  EXPECT_EQ(e.device_name, "phone");
  EXPECT_EQ(e.created_at, 1'800'000'000'000u);
}

// A preview is cut at 300 characters while size_bytes counts the bytes of the whole text. With 301
// two-byte letters the preview holds 600 bytes and the size is 602.
TEST_F(HistoryTest, PreviewsCountUnicodeScalarValues) {
  struct Case {
    const char* why;
    std::string text;
    std::string preview;
    std::uint64_t size_bytes;
  };
  auto repeat = [](std::string_view unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
  };
  // In the mixed case x and 299 euro signs make exactly 300 characters, so yz falls off the
  // preview. The size is 1 + 897 + 2 = 900 bytes.
  const Case cases[] = {
      {"301 ASCII characters keep their first 300", repeat("a", 301), repeat("a", 300), 301},
      {"exactly 300 stay whole", repeat("b", 300), repeat("b", 300), 300},
      {"two-byte letters are counted as one each", repeat("я", 301), repeat("я", 300), 602},
      {"four-byte characters are never split", repeat("😀", 302), repeat("😀", 300), 1208},
      {"mixed widths", "x" + repeat("€", 299) + "yz", "x" + repeat("€", 299), 1 + 299 * 3 + 2},
      {"an empty text", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The id is the same in each pass, so every case replaces the entry of the one before and
    // front() is the entry under test.
    add("t", ClipText{c.text});
    const HistoryEntry& e = history_.entries.front();
    EXPECT_EQ(e.preview, c.preview);
    // The text itself is kept whole; the limit applies to the preview alone.
    EXPECT_EQ(e.text, c.text);
    EXPECT_EQ(e.size_bytes, c.size_bytes);
  }
}

// A file list is kept as its paths joined by newlines, with a label of bare names and a size
// summed from what stat reports. Nothing requires the paths to exist.
TEST_F(HistoryTest, FileListEntry) {
  const fs::path a = dir_.path() / "a.txt";
  const fs::path b = dir_.path() / "sub";
  // Five bytes, the fixed part of the size expected in the first case.
  write_file(a, "12345");
  fs::create_directories(b);
  // Gives the folder content that must not be counted: a recursive sum would add these 1000 bytes
  // to the expected size.
  write_file(b / "inner.bin", std::string(1000, 'x'));
  // What the file system reports, 0 when it cannot be examined.
  auto reported = [](const fs::path& p) -> std::uint64_t {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  };
  // Were the folder reported as 0 bytes, the first case could not tell a folder that is counted
  // from one that is skipped.
  ASSERT_GT(reported(b), 0u);

  struct Case {
    const char* why;
    std::vector<fs::path> paths;
    std::string text;
    std::string preview;
    std::uint64_t size_bytes;
  };
  const std::string long_name(400, 'n');
  // The long name shows that the limit covers the label too: the paper clip and the blank take 2
  // of the 300 characters, which leaves 298 for the name. In the last case one invalid byte
  // becomes the three bytes of U+FFFD, in the text as well as in the preview.
  const Case cases[] = {
      {"names joined by a comma; a folder counts its own reported size",
       {a, b},
       a.string() + "\n" + b.string(),
       "📎 a.txt, sub",
       5 + reported(b)},
      {"a path that cannot be examined counts 0",
       {dir_.path() / "missing.doc"},
       (dir_.path() / "missing.doc").string(),
       "📎 missing.doc",
       0},
      {"a root adds no name; a trailing separator still names the folder",
       {"/", "/srv/share/"},
       "/\n/srv/share/",
       "📎 share",
       reported("/") + reported("/srv/share/")},
      {"the whole label is cut to 300 characters",
       {"/x/" + long_name},
       "/x/" + long_name,
       "📎 " + long_name.substr(0, 298),
       0},
      {"bytes that are not UTF-8 become U+FFFD",
       {fs::path(std::string("/x/bad\xff.txt"))},
       "/x/bad\xEF\xBF\xBD.txt",
       "📎 bad\xEF\xBF\xBD.txt",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Reuses one id, so the list does not grow and front() belongs to this case.
    add("f", ClipFileList{c.paths});
    const HistoryEntry& e = history_.entries.front();
    EXPECT_EQ(e.kind, "files");
    EXPECT_EQ(e.text, c.text);
    EXPECT_EQ(e.preview, c.preview);
    EXPECT_EQ(e.size_bytes, c.size_bytes);
    EXPECT_EQ(e.thumb, std::nullopt);
  }
}

// A picture's entry writes its file; its thumbnail, which the picture
// decoder makes meanwhile, is given to it later, once.
TEST_F(HistoryTest, PictureEntryWritesItsFileAndTakesItsThumbnailLater) {
  struct Case {
    const char* why;
    std::uint32_t width, height;
  };
  // Sizes of very different proportions; the entry must repeat the given width and height whatever
  // the shape.
  const Case cases[] = {
      {"a small picture", 100, 50},
      {"a wide strip", 1000, 10},
      {"a tall picture", 30, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto png = png_of(c.width, c.height);
    // Built from the size, which gives the id pic-1000x10 that the thumbnail checks after the loop
    // look for.
    const std::string id = "pic-" + std::to_string(c.width) + "x" + std::to_string(c.height);
    add(id, ClipPicture{png, c.width, c.height});
    // A reference into the list, so it has to be taken after the add and must not be used past the
    // next one.
    const HistoryEntry& e = history_.entries.front();
    EXPECT_EQ(e.id, id);
    EXPECT_EQ(e.kind, "image");
    EXPECT_EQ(e.text, std::nullopt);
    EXPECT_EQ(e.preview, "Изображение " + std::to_string(c.width) + "×" + std::to_string(c.height));
    EXPECT_EQ(e.width, c.width);
    EXPECT_EQ(e.height, c.height);
    EXPECT_EQ(e.size_bytes, png.size());
    EXPECT_EQ(e.thumb, std::nullopt) << "nothing is decoded here";
    const auto path = history_image_path(history_.dir, id);
    ASSERT_TRUE(path.has_value());
    const std::string on_disk = read_file(*path);
    // The file must hold the given bytes unchanged; the history does not encode the picture again.
    EXPECT_EQ(on_disk, std::string(png.begin(), png.end()));
  }
  const std::string thumb = "data:image/png;base64,AA==";
  // A text entry is added so that the refusal below comes from its kind and not from a missing id.
  add("words", ClipText{"words"});
  EXPECT_FALSE(set_history_thumb(history_, "words", thumb)) << "a text has no thumbnail";
  EXPECT_FALSE(set_history_thumb(history_, "nope", thumb)) << "no such entry";
  // The wide strip is neither the first nor the last entry at this point, so the id has to be
  // searched for.
  ASSERT_TRUE(set_history_thumb(history_, "pic-1000x10", thumb));
  EXPECT_FALSE(set_history_thumb(history_, "pic-1000x10", "data:image/png;base64,BB==")) << "given once";
  // Without this flag the loop would pass silently if the saved list had lost the entry.
  bool found = false;
  for (const HistoryEntry& e : on_disk()) {
    if (e.id != "pic-1000x10") continue;
    found = true;
    // Expects the first value, which also shows that the refused second call left nothing on disk.
    EXPECT_EQ(e.thumb, thumb) << "saved";
  }
  EXPECT_TRUE(found);
}

// Bytes that cannot be decoded are still a clip worth keeping: the entry takes the size it was
// given, the file takes the bytes as they came, and the thumbnail stays empty.
TEST_F(HistoryTest, PictureWithoutUsableThumbnailIsStillAdded) {
  struct Case {
    const char* why;
    std::vector<std::uint8_t> bytes;
    std::uint32_t width, height;
  };
  auto png = png_of(8, 8);
  // Half of a valid file: it begins with a correct signature and then stops short.
  std::vector<std::uint8_t> truncated(png.begin(), png.begin() + static_cast<long>(png.size() / 2));
  const Case cases[] = {
      {"bytes of no known format", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}, 3, 2},
      {"a truncated PNG", truncated, 8, 8},
      {"a header claiming 100000 x 100000 pixels is refused before decoding",
       png_header_claiming(100000, 100000), 100000, 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Named by length, for example p12 for the twelve bytes of the first case, so a failed check
    // can be traced to its input.
    const std::string id = "p" + std::to_string(c.bytes.size());
    const auto start = std::chrono::steady_clock::now();
    add(id, ClipPicture{c.bytes, c.width, c.height});
    // A generous bound that only an attempt to work through the claimed pixels should reach:
    // 100000 x 100000 at four bytes each would be 40 billion bytes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    const HistoryEntry& e = history_.entries.front();
    EXPECT_EQ(e.id, id);
    EXPECT_EQ(e.thumb, std::nullopt);
    // The width comes from the clip and is not read from the bytes, which in the first case hold
    // none.
    EXPECT_EQ(e.width, c.width);
    EXPECT_EQ(read_file(*history_image_path(history_.dir, id)), std::string(c.bytes.begin(), c.bytes.end()));
  }
}

// The list holds at most 50 entries, and the file of a dropped picture has to go with its entry or
// the images folder would grow without end.
TEST_F(HistoryTest, FiftyFirstItemDropsTheOldestWithItsPicture) {
  add("oldest", ClipPicture{png_of(2, 2), 2, 2});
  // One picture and 49 texts make 50. The texts differ, so the duplicate rule removes none of them
  // and the count depends on the limit alone.
  for (int i = 1; i < 50; ++i) add("t" + std::to_string(i), ClipText{"text " + std::to_string(i)});
  ASSERT_EQ(history_.entries.size(), 50u);
  EXPECT_TRUE(fs::exists(images() / "oldest.png"));

  add("newest", ClipText{"the 51st"});
  EXPECT_EQ(history_.entries.size(), 50u);
  EXPECT_EQ(history_.entries.front().id, "newest");
  // With the picture gone, the first text added is now the oldest.
  EXPECT_EQ(history_.entries.back().id, "t1");
  EXPECT_FALSE(fs::exists(images() / "oldest.png"));
  EXPECT_EQ(on_disk().size(), 50u);
}

// Loading does not enforce the limit; the next add does. The cut has to remove all the surplus at
// once, not just one entry per add.
TEST_F(HistoryTest, LongListFromDiskIsCutAtTheNextAdd) {
  std::vector<HistoryEntry> sixty;
  for (int i = 0; i < 60; ++i) {
    HistoryEntry e;
    e.id = "img-" + std::to_string(i);
    e.kind = "image";
    e.preview = "Изображение 1×1";
    e.origin = "local";
    e.device_name = "laptop";
    // Times grow towards the end of the list, against its newest-first order. The entries dropped
    // are the last ones, which have the latest times, so position decides and not created_at.
    e.created_at = 1000 + i;
    sixty.push_back(e);
  }
  write_file(json_path(), serialize_history(sixty));
  for (const auto& e : sixty) write_file(images() / (e.id + ".png"), "png");

  history_ = load_history(dir_.path(), clock_.clock());
  // All 60 are still there after the load, so the cut checked below is the work of the add.
  ASSERT_EQ(history_.entries.size(), 60u);

  add("new", ClipText{"x"});
  ASSERT_EQ(history_.entries.size(), 50u);
  std::set<std::string> expected_files;
  // The new text takes one of the 50 places, which leaves 49 for img-0 to img-48. The files of
  // img-49 to img-59 must be gone.
  for (int i = 0; i < 49; ++i) expected_files.insert("img-" + std::to_string(i) + ".png");
  // Comparing whole sets catches both a file left behind and one removed by mistake.
  EXPECT_EQ(image_files(), expected_files);
  EXPECT_EQ(on_disk().size(), 50u);
}

// Before the file of a dropped entry is deleted, the rest of the list must be checked for the same
// id. Otherwise the older entry would take the picture of the newer one with it.
TEST_F(HistoryTest, DroppingAnEntryKeepsAPictureThatALiveEntryNames) {
  // A list written before ids were unique may name one picture twice.
  std::vector<HistoryEntry> list;
  for (int i = 0; i < 50; ++i) {
    HistoryEntry e;
    // The first and the last of 50 entries share an id. The add makes 51, so the last one is
    // dropped while the first still names the file.
    e.id = (i == 0 || i == 49) ? "shared" : "t" + std::to_string(i);
    e.kind = (i == 0 || i == 49) ? "image" : "text";
    if (e.kind == "text") e.text = "text " + std::to_string(i);
    e.origin = "remote";
    e.device_name = "phone";
    list.push_back(e);
  }
  write_file(json_path(), serialize_history(list));
  write_file(images() / "shared.png", "picture");
  history_ = load_history(dir_.path(), clock_.clock());

  add("n", ClipText{"new"});
  EXPECT_EQ(history_.entries.size(), 50u);
  // The surviving entry has moved down one place behind the new text.
  EXPECT_EQ(history_.entries[1].id, "shared");
  EXPECT_EQ(read_file(images() / "shared.png"), "picture");
}

// The old and the new entry share one file path, so the order matters: deleting the old picture
// after writing the new one would leave the entry without its file.
TEST_F(HistoryTest, ReplacingAPictureBySameIdNeverLeavesAStrayOrStaleFile) {
  const auto first = png_of(3, 3, 1);
  const auto second = png_of(5, 5, 2);
  add("same", ClipPicture{first, 3, 3});
  add("same", ClipPicture{second, 5, 5});
  ASSERT_EQ(ids(), std::vector<std::string>{"same"});
  EXPECT_EQ(history_.entries[0].width, 5u);
  // The second picture's bytes rule out both a deleted file and one left over from the first add.
  EXPECT_EQ(read_file(images() / "same.png"), std::string(second.begin(), second.end()));

  // A text that takes the id over leaves no picture behind.
  add("same", ClipText{"now a text"});
  EXPECT_EQ(ids(), std::vector<std::string>{"same"});
  EXPECT_FALSE(fs::exists(images() / "same.png"));
}

// An id becomes part of a file name, so a received one is used as it is only when it consists of
// ASCII letters, digits and dashes and is 1 to 64 characters long. Any other id is replaced and
// the clip is still kept.
TEST_F(HistoryTest, OnlyFileSafeIdsNameFiles) {
  struct Case {
    std::string id;
    bool kept;
  };
  // The 64 and 65 character ids sit on either side of the limit. The id with a NUL is built with
  // an explicit length of 5, because a plain literal would end at the NUL and turn into an
  // acceptable id.
  const Case cases[] = {
      {std::string(kUuidA), true},
      {"ABC-def-019", true},
      {std::string(64, 'z'), true},
      {std::string(65, 'z'), false},
      {"", false},
      {"../../config", false},
      {"a/b", false},
      {"a.b", false},
      {"with space", false},
      {"ünïcode", false},
      {std::string("nul\0x", 5), false},
  };
  // One picture serves all cases, since equal pictures do not replace each other.
  const auto png = png_of(2, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_file_safe_history_id(c.id), c.kept);
    // The path function applies the same rule itself and yields no path for an unsafe id, so it
    // does not depend on its caller having checked.
    EXPECT_EQ(history_image_path(history_.dir, c.id).has_value(), c.kept);
    add(c.id, ClipPicture{png, 2, 2}, "remote");
    const std::string& used = history_.entries.front().id;
    if (c.kept) {
      EXPECT_EQ(used, c.id);
    } else {
      // A fresh UUID v4 in its place, and the file inside "images".
      EXPECT_EQ(used.size(), 36u);
      // In the 8-4-4-4-12 form of a UUID, index 14 is the first digit of the third group, which
      // holds the version.
      EXPECT_EQ(used[14], '4');
      EXPECT_TRUE(is_file_safe_history_id(used));
    }
    EXPECT_TRUE(fs::exists(images() / (used + ".png")));
  }
  // Nothing was written outside the images folder.
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(dir_.path())) top.insert(e.path().filename().string());
  // One folder is all that may appear at the top; an id with parent steps would have added
  // something beside it.
  EXPECT_EQ(top, std::set<std::string>{"history"});
}

// The picture file is written before the list changes. If that fails there must be no entry that
// names a missing file, so both the list and history.json stay as they were.
TEST_F(HistoryTest, PictureThatCannotBeWrittenChangesNothing) {
  add("t1", ClipText{"kept"});
  // Read after the first add, so the comparison at the end is against a file that really has an
  // entry.
  const std::string saved = read_file(json_path());
  fs::remove_all(images());
  write_file(images(), "a file where the folder should be");

  add("p1", ClipPicture{png_of(2, 2), 2, 2});
  EXPECT_EQ(ids(), std::vector<std::string>{"t1"});
  EXPECT_EQ(read_file(json_path()), saved);
}

// Unlike a failed picture, a failed save does not undo the add: the list in memory moves ahead of
// the disk, and the old history.json stays whole.
TEST_F(HistoryTest, SaveThatCannotBeWrittenKeepsTheListInMemory) {
  add("t1", ClipText{"one"});
  const std::string saved = read_file(json_path());
  // The temporary sibling cannot be created where a folder stands.
  fs::create_directories(history_.dir / "history.json.tmp");
  add("t2", ClipText{"two"});
  EXPECT_EQ(ids(), (std::vector<std::string>{"t2", "t1"}));
  // The write goes to the temporary file first, so failing there cannot damage the saved list.
  EXPECT_EQ(read_file(json_path()), saved);
}

// Fixes the saved form byte for byte: the order of keys, two blanks per level, null for what is
// absent, and letters outside ASCII written as they are while quotes and tabs are escaped.
TEST(HistoryFile, SavedFormIsExact) {
  HistoryEntry text;
  text.id = "a";
  text.kind = "text";
  text.text = "tab\there \"q\" я";
  text.preview = "p";
  // Does not match the length of the text on purpose of the check: the serializer writes the
  // stored number and does not work it out again.
  text.size_bytes = 3;
  text.origin = "local";
  text.device_name = "d";
  text.created_at = 7;
  HistoryEntry image;
  image.id = "b";
  image.kind = "image";
  image.preview = "Изображение 1×2";
  image.thumb = "data:image/png;base64,AA==";
  image.width = 1;
  image.height = 2;
  image.origin = "remote";
  image.device_name = "e";
  image.created_at = 8;

  // An empty list has no line break inside the brackets, unlike a filled one.
  EXPECT_EQ(serialize_history({}), "[]");
  EXPECT_EQ(serialize_history({text, image}),
            "[\n"
            "  {\n"
            "    \"id\": \"a\",\n"
            "    \"kind\": \"text\",\n"
            "    \"text\": \"tab\\there \\\"q\\\" я\",\n"
            "    \"preview\": \"p\",\n"
            "    \"thumb\": null,\n"
            "    \"width\": null,\n"
            "    \"height\": null,\n"
            "    \"size_bytes\": 3,\n"
            "    \"origin\": \"local\",\n"
            "    \"device_name\": \"d\",\n"
            "    \"created_at\": 7\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"b\",\n"
            "    \"kind\": \"image\",\n"
            "    \"text\": null,\n"
            "    \"preview\": \"Изображение 1×2\",\n"
            "    \"thumb\": \"data:image/png;base64,AA==\",\n"
            "    \"width\": 1,\n"
            "    \"height\": 2,\n"
            "    \"size_bytes\": 0,\n"
            "    \"origin\": \"remote\",\n"
            "    \"device_name\": \"e\",\n"
            "    \"created_at\": 8\n"
            "  }\n"
            "]");
}

// Saving replaces the file through a temporary sibling, which must be gone once the save has
// succeeded.
TEST(HistoryFile, EmptyListIsSavedAsEmptyArray) {
  TempFolder dir;
  HistoryState h = load_history(dir.path());
  save_history(h);
  EXPECT_EQ(read_file(dir.path() / "history" / "history.json"), "[]");
  EXPECT_FALSE(fs::exists(dir.path() / "history" / "history.json.tmp"));
}

// Neither parent folder exists yet, so the load has to create the whole chain, and a missing
// history.json counts as an empty history.
TEST(HistoryFile, LoadCreatesTheImagesFolder) {
  TempFolder dir;
  HistoryState h = load_history(dir.path() / "nested" / "data");
  EXPECT_EQ(h.dir, dir.path() / "nested" / "data" / "history");
  EXPECT_TRUE(fs::is_directory(h.dir / "images"));
  EXPECT_TRUE(h.entries.empty());
}

// A history file is taken whole or not at all. A bad file loads as an empty list without an error,
// is left untouched by the load, and is overwritten by the next add.
TEST(HistoryFile, AnyFaultRejectsTheWholeFile) {
  // Valid although it omits preview, thumb, the sizes and size_bytes, so the cases built from it
  // fail for the one fault they add.
  const std::string good =
      R"({"id":"a","kind":"text","text":"x","origin":"local","device_name":"d","created_at":1})";
  struct Case {
    const char* why;
    std::string content;
  };
  // Each entry here is sound except for the named fault. The width 4294967296 is 2 to the power of
  // 32, one more than an unsigned 32-bit number can hold.
  const Case cases[] = {
      {"empty file", ""},
      {"truncated", "[" + good},
      {"not an array", good},
      {"entry without origin", R"([{"id":"a","kind":"text","device_name":"d","created_at":1}])"},
      {"entry without id", R"([{"kind":"text","origin":"local","device_name":"d","created_at":1}])"},
      {"a key given twice", R"([{"id":"a","id":"b","kind":"text","origin":"local","device_name":"d","created_at":1}])"},
      {"a wrong type", R"([{"id":"a","kind":"text","origin":"local","device_name":"d","created_at":"1"}])"},
      {"null for the preview", R"([{"id":"a","kind":"text","preview":null,"origin":"l","device_name":"d","created_at":1}])"},
      {"a negative size", R"([{"id":"a","kind":"text","size_bytes":-1,"origin":"l","device_name":"d","created_at":1}])"},
      {"width beyond 32 bits", R"([{"id":"a","kind":"image","width":4294967296,"origin":"l","device_name":"d","created_at":1}])"},
      {"text after the array", "[" + good + "] x"},
      {"one good entry and one bad", "[" + good + ",{}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempFolder dir;
    // The first load sets up the folder and tells where the file belongs; the second one reads the
    // planted content.
    HistoryState h = load_history(dir.path());
    write_file(h.dir / "history.json", c.content);
    h = load_history(dir.path());
    EXPECT_TRUE(h.entries.empty());
    // The file stays as it was until the next add replaces it.
    EXPECT_EQ(read_file(h.dir / "history.json"), c.content);
    add_history_entry(h, "n", ClipText{"new"}, "local", "d");
    auto again = load_history(dir.path());
    // One entry, also for the case with a good entry beside a bad one: the good one was not
    // rescued by the load.
    ASSERT_EQ(again.entries.size(), 1u);
    EXPECT_EQ(again.entries[0].id, "n");
  }
}

// Absent keys and explicit nulls give the same entry, and unknown keys are skipped.
TEST(HistoryFile, MissingOptionalKeysTakeTheirDefaults) {
  struct Case {
    const char* why;
    std::string content;
  };
  // The array form has no keys, so position decides: the 11 values stand in the order in which the
  // object form is saved, from id to created_at.
  const Case cases[] = {
      {"object form with white space around",
       " \n\t[{\"id\":\"a\",\"kind\":\"text\",\"origin\":\"local\",\"device_name\":\"d\",\"created_at\":5,"
       "\"unknown\":{\"x\":[1]}}]\r\n"},
      {"object form with explicit nulls",
       R"([{"id":"a","kind":"text","text":null,"thumb":null,"width":null,"height":null,"origin":"local","device_name":"d","created_at":5}])"},
      {"array form with the required values only",
       R"([["a","text",null,"",null,null,null,0,"local","d",5]])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempFolder dir;
    HistoryState h = load_history(dir.path());
    write_file(h.dir / "history.json", c.content);
    h = load_history(dir.path());
    ASSERT_EQ(h.entries.size(), 1u);
    const HistoryEntry& e = h.entries[0];
    EXPECT_EQ(e.id, "a");
    EXPECT_EQ(e.preview, "");
    EXPECT_EQ(e.text, std::nullopt);
    EXPECT_EQ(e.thumb, std::nullopt);
    EXPECT_EQ(e.width, std::nullopt);
    EXPECT_EQ(e.height, std::nullopt);
    EXPECT_EQ(e.size_bytes, 0u);
    EXPECT_EQ(e.created_at, 5u);
  }
}

// Neither saving nor loading sorts. The times here run oldest first, so a sort by created_at on
// either side would reverse the list.
TEST(HistoryFile, OrderOfTheFileIsKept) {
  TempFolder dir;
  HistoryState h = load_history(dir.path());
  for (int i = 0; i < 5; ++i) {
    HistoryEntry e;
    e.id = "e" + std::to_string(i);
    e.kind = "text";
    e.text = e.id;
    e.origin = "local";
    e.device_name = "d";
    e.created_at = static_cast<std::uint64_t>(i);  // oldest first: the file decides
    h.entries.push_back(e);
  }
  save_history(h);
  auto loaded = load_history(dir.path());
  EXPECT_EQ(loaded.entries, h.entries);
}

// The event names no window, which addresses all of them, and carries no data: a listener has to
// fetch the list itself.
TEST(HistoryEvent, HistoryChangedGoesToEveryWindowWithNull) {
  qf::test::RecordingShell shell;
  emit_history_changed(shell);
  EXPECT_EQ(shell.events(),
            (std::vector<qf::test::RecordedEvent>{{std::nullopt, "history-changed", "null"}}));
}

}  // namespace
