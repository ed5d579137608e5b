// The chat store: caching, appends and their order, the record limit with
// its evictions, records made from items (attachments, pictures, previews)
// and the removal of a chat.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/chat/chat.h"
#include "app/chat/internal.h"
#include "app/image/image.h"
#include "core/crypto/encoding.h"
#include "support/files.h"
#include "support/image_bytes.h"
#include "support/test_device.h"

namespace qf::app::chat {
namespace {

using test::file_names;
using test::read_file;
using test::TempFolder;
using test::write_file;

// A 4 × 2 baseline JPEG (made once with libjpeg at quality 50).
const std::uint8_t kStoreJpeg4x2[] = {
    0xff,0xd8,0xff,0xe0,0x00,0x10,0x4a,0x46,0x49,0x46,0x00,0x01,0x01,0x00,0x00,0x01,
    0x00,0x01,0x00,0x00,0xff,0xdb,0x00,0x43,0x00,0x10,0x0b,0x0c,0x0e,0x0c,0x0a,0x10,
    0x0e,0x0d,0x0e,0x12,0x11,0x10,0x13,0x18,0x28,0x1a,0x18,0x16,0x16,0x18,0x31,0x23,
    0x25,0x1d,0x28,0x3a,0x33,0x3d,0x3c,0x39,0x33,0x38,0x37,0x40,0x48,0x5c,0x4e,0x40,
    0x44,0x57,0x45,0x37,0x38,0x50,0x6d,0x51,0x57,0x5f,0x62,0x67,0x68,0x67,0x3e,0x4d,
    0x71,0x79,0x70,0x64,0x78,0x5c,0x65,0x67,0x63,0xff,0xdb,0x00,0x43,0x01,0x11,0x12,
    0x12,0x18,0x15,0x18,0x2f,0x1a,0x1a,0x2f,0x63,0x42,0x38,0x42,0x63,0x63,0x63,0x63,
    0x63,0x63,0x63,0x63,0x63,0x63,0x63,0x63,0x63,0x63,0x63,0x63,0x63,0x63,0x63,0x63,
    0x63,0x63,0x63,0x63,0x63,0x63,0x63,0x63,0x63,0x63,0x63,0x63,0x63,0x63,0x63,0x63,
    0x63,0x63,0x63,0x63,0x63,0x63,0x63,0x63,0x63,0x63,0x63,0x63,0x63,0x63,0xff,0xc0,
    0x00,0x11,0x08,0x00,0x02,0x00,0x04,0x03,0x01,0x22,0x00,0x02,0x11,0x01,0x03,0x11,
    0x01,0xff,0xc4,0x00,0x1f,0x00,0x00,0x01,0x05,0x01,0x01,0x01,0x01,0x01,0x01,0x00,
    0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x01,0x02,0x03,0x04,0x05,0x06,0x07,0x08,0x09,
    0x0a,0x0b,0xff,0xc4,0x00,0xb5,0x10,0x00,0x02,0x01,0x03,0x03,0x02,0x04,0x03,0x05,
    0x05,0x04,0x04,0x00,0x00,0x01,0x7d,0x01,0x02,0x03,0x00,0x04,0x11,0x05,0x12,0x21,
    0x31,0x41,0x06,0x13,0x51,0x61,0x07,0x22,0x71,0x14,0x32,0x81,0x91,0xa1,0x08,0x23,
    0x42,0xb1,0xc1,0x15,0x52,0xd1,0xf0,0x24,0x33,0x62,0x72,0x82,0x09,0x0a,0x16,0x17,
    0x18,0x19,0x1a,0x25,0x26,0x27,0x28,0x29,0x2a,0x34,0x35,0x36,0x37,0x38,0x39,0x3a,
    0x43,0x44,0x45,0x46,0x47,0x48,0x49,0x4a,0x53,0x54,0x55,0x56,0x57,0x58,0x59,0x5a,
    0x63,0x64,0x65,0x66,0x67,0x68,0x69,0x6a,0x73,0x74,0x75,0x76,0x77,0x78,0x79,0x7a,
    0x83,0x84,0x85,0x86,0x87,0x88,0x89,0x8a,0x92,0x93,0x94,0x95,0x96,0x97,0x98,0x99,
    0x9a,0xa2,0xa3,0xa4,0xa5,0xa6,0xa7,0xa8,0xa9,0xaa,0xb2,0xb3,0xb4,0xb5,0xb6,0xb7,
    0xb8,0xb9,0xba,0xc2,0xc3,0xc4,0xc5,0xc6,0xc7,0xc8,0xc9,0xca,0xd2,0xd3,0xd4,0xd5,
    0xd6,0xd7,0xd8,0xd9,0xda,0xe1,0xe2,0xe3,0xe4,0xe5,0xe6,0xe7,0xe8,0xe9,0xea,0xf1,
    0xf2,0xf3,0xf4,0xf5,0xf6,0xf7,0xf8,0xf9,0xfa,0xff,0xc4,0x00,0x1f,0x01,0x00,0x03,
    0x01,0x01,0x01,0x01,0x01,0x01,0x01,0x01,0x01,0x00,0x00,0x00,0x00,0x00,0x00,0x01,
    0x02,0x03,0x04,0x05,0x06,0x07,0x08,0x09,0x0a,0x0b,0xff,0xc4,0x00,0xb5,0x11,0x00,
    0x02,0x01,0x02,0x04,0x04,0x03,0x04,0x07,0x05,0x04,0x04,0x00,0x01,0x02,0x77,0x00,
    0x01,0x02,0x03,0x11,0x04,0x05,0x21,0x31,0x06,0x12,0x41,0x51,0x07,0x61,0x71,0x13,
    0x22,0x32,0x81,0x08,0x14,0x42,0x91,0xa1,0xb1,0xc1,0x09,0x23,0x33,0x52,0xf0,0x15,
    0x62,0x72,0xd1,0x0a,0x16,0x24,0x34,0xe1,0x25,0xf1,0x17,0x18,0x19,0x1a,0x26,0x27,
    0x28,0x29,0x2a,0x35,0x36,0x37,0x38,0x39,0x3a,0x43,0x44,0x45,0x46,0x47,0x48,0x49,
    0x4a,0x53,0x54,0x55,0x56,0x57,0x58,0x59,0x5a,0x63,0x64,0x65,0x66,0x67,0x68,0x69,
    0x6a,0x73,0x74,0x75,0x76,0x77,0x78,0x79,0x7a,0x82,0x83,0x84,0x85,0x86,0x87,0x88,
    0x89,0x8a,0x92,0x93,0x94,0x95,0x96,0x97,0x98,0x99,0x9a,0xa2,0xa3,0xa4,0xa5,0xa6,
    0xa7,0xa8,0xa9,0xaa,0xb2,0xb3,0xb4,0xb5,0xb6,0xb7,0xb8,0xb9,0xba,0xc2,0xc3,0xc4,
    0xc5,0xc6,0xc7,0xc8,0xc9,0xca,0xd2,0xd3,0xd4,0xd5,0xd6,0xd7,0xd8,0xd9,0xda,0xe2,
    0xe3,0xe4,0xe5,0xe6,0xe7,0xe8,0xe9,0xea,0xf2,0xf3,0xf4,0xf5,0xf6,0xf7,0xf8,0xf9,
    0xfa,0xff,0xda,0x00,0x0c,0x03,0x01,0x00,0x02,0x11,0x03,0x11,0x00,0x3f,0x00,0xcf,
    0xd6,0xe7,0x9a,0xce,0x4b,0x48,0xed,0x65,0x92,0x08,0xcd,0xba,0xb1,0x58,0x98,0xa8,
    0xce,0x5b,0x9c,0x0a,0x28,0xa2,0xb4,0x8e,0xc6,0x47,0xff,0xd9,
};

// The view does not own its bytes, so the string behind it must stay alive while the view is used.
crypto::ByteView store_bytes_of(std::string_view s) { return crypto::as_bytes(s); }

// The file size is what the item claims, set apart from any bytes handed over later. Tests use
// this to describe a file of 5 bytes that is not there.
msg::ChatMeta store_meta_of(std::string id, std::uint64_t created_at, std::optional<std::string> file_name = std::nullopt,
                      std::uint64_t file_size = 0) {
  msg::ChatMeta m;
  m.id = std::move(id);
  m.created_at = created_at;
  m.device_id = "dev-1";
  m.device_name = "One";
  m.file_name = std::move(file_name);
  m.file_size = file_size;
  return m;
}

// Leaves seq at its default, since append_chat_record gives out the number when it stores the
// record.
ChatRecord plain_store_record(std::string id, std::uint64_t created_at) {
  ChatRecord r;
  r.id = std::move(id);
  r.device_id = "dev-1";
  r.device_name = "One";
  r.created_at = created_at;
  return r;
}

// The size of a record's preview picture.
app::image::ImageSize store_thumb_size(const ChatRecord& r) {
  const std::string prefix = "data:image/png;base64,";
  // An empty size stands for every way of having no usable preview: no thumb, another kind of
  // data, broken base64 or a broken PNG header. The tables can then write {} for "no preview".
  if (!r.thumb || !r.thumb->starts_with(prefix)) return {};
  auto png = crypto::base64_decode(r.thumb->substr(prefix.size()));
  if (!png) return {};
  auto size = app::image::read_png_header(*png);
  return size ? *size : app::image::ImageSize{};
}

// Gives each test a store over its own temporary folder, with the time fixed. The store is used
// directly and without a lock, so load_chat hands out references into its cache; reading the files
// with read_chat_file beside it shows whether memory and disk agree.
class ChatStoreTest : public ::testing::Test {
 protected:
  // Creates the chat folder along with its files folder. Attachments need the latter to exist:
  // saving one fails without it.
  void SetUp() override { std::filesystem::create_directories(files); }

  // The record of an item; a picture's preview made here as the picture
  // decoder makes it.
  ChatRecord make(const msg::ChatMeta& meta, std::optional<std::string_view> bytes, std::string text = "") {
    // No value and an empty value differ here: no value means the bytes are not on this device, an
    // empty one means that bytes were given and there are none.
    std::optional<crypto::ByteView> view;
    if (bytes) view = store_bytes_of(*bytes);
    std::optional<DecodedPreview> preview;
    // A preview is tried only when there are bytes and the name is that of a picture, so "pic.txt"
    // is left alone even if it holds a real PNG.
    if (view && meta.file_name && is_picture_name(*meta.file_name)) {
      // Bytes that give no thumbnail leave the preview unset, and the record is then made as a
      // plain file.
      if (auto small = app::image::thumbnail_of(*view, kThumbBound)) {
        // The second part is the size of the original picture, not of the thumbnail; it ends up as
        // the record's width and height.
        preview = DecodedPreview{std::move(small->image), small->source};
      }
    }
    auto r = make_chat_record(dir, meta, std::move(text), view, {}, &preview);
    // The error is read only when the check fails, as the message after a passing check is not
    // evaluated.
    EXPECT_TRUE(r.has_value()) << r.error();
    // An empty record is returned on failure, so a test that runs over a table goes on to its next
    // row.
    return r ? *r : ChatRecord{};
  }

  // Lists the ids in the chat's stored order, as the cache holds them.
  std::vector<std::string> ids(std::string_view group) {
    std::vector<std::string> out;
    for (const auto& r : load_chat(store, group).messages) out.push_back(r.id);
    return out;
  }

  // The order of these members matters: each path is built from the one above, and the store takes
  // the folder.
  TempFolder folder;
  std::filesystem::path dir = folder.path() / "chat";
  std::filesystem::path files = dir / "files";
  ChatStore store{dir, {}, [] { return UnixMillis{1'700'000'000'000}; }, {}, {}, {}};
};

TEST_F(ChatStoreTest, ChatIsReadOnceAndSavedAtEveryChange) {
  // A reference into the store's cache, not a copy; asking for a chat is enough to create its
  // entry.
  GroupChat& empty = load_chat(store, "g");
  EXPECT_EQ(empty, GroupChat{});
  EXPECT_EQ(store.chats.count("g"), 1u) << "an empty chat is cached too";
  EXPECT_FALSE(std::filesystem::exists(dir / "g.json"));

  // A chat without a file is written whole at its first change.
  append_chat_record(store, "g", plain_store_record("m1", 10));
  // Only the chat file appears beside the files folder, so the first change leaves no journal.
  EXPECT_EQ(file_names(dir), (std::set<std::string>{"files", "g.json"}));
  GroupChat on_disk = read_chat_file(dir / "g.json", files, 1);
  ASSERT_EQ(on_disk.messages.size(), 1u);
  EXPECT_EQ(on_disk.messages[0].seq, 1u);
  // next_seq holds the last number given out, not the next free one: after one record with seq 1
  // it is 1.
  EXPECT_EQ(on_disk.next_seq, 1u);

  // The cached chat is the authority: the file is never read again, and a
  // later change goes to the journal, leaving the file as it is.
  write_file(dir / "g.json", R"({"messages":[]})");
  // The file now says the chat is empty, yet the cached record is still there.
  EXPECT_EQ(ids("g"), std::vector<std::string>{"m1"});
  append_chat_record(store, "g", plain_store_record("m2", 11));
  EXPECT_EQ(read_file(dir / "g.json"), R"({"messages":[]})");
  // Reading from disk puts the two together: the emptied chat file gives no records and the
  // journal adds m2. So m1 is missing here, although the store still holds it.
  on_disk = read_chat_file(dir / "g.json", files, 1);
  ASSERT_EQ(on_disk.messages.size(), 1u);
  EXPECT_EQ(on_disk.messages[0].id, "m2");
  // The number went on from the cached chat: m2 got 2 even though the file on disk knew nothing of
  // m1.
  EXPECT_EQ(on_disk.next_seq, 2u);
}

TEST_F(ChatStoreTest, DuplicateIdChangesNothing) {
  append_chat_record(store, "g", plain_store_record("m1", 10));
  const std::string before = read_file(dir / "g.json");
  // The second record has the same id but an earlier time and another text, so replacing or moving
  // the first one would show.
  ChatRecord again = plain_store_record("m1", 5);
  again.text = "other";
  append_chat_record(store, "g", again);
  EXPECT_EQ(read_file(dir / "g.json"), before);
  // A refused duplicate does not use up a sequence number.
  EXPECT_EQ(load_chat(store, "g").next_seq, 1u);
  EXPECT_EQ(load_chat(store, "g").messages.at(0).text, "");
}

TEST_F(ChatStoreTest, RecordsGoAfterEveryRecordNotNewer) {
  struct Step {
    const char* id;
    std::uint64_t at;
  };
  // Step by step: a; then b, a; then b, a, c, as c equals a in time and goes after it; then b, d,
  // a, c; then e goes after its equal b, giving b, e, d, a, c.
  const Step steps[] = {{"a", 5}, {"b", 3}, {"c", 5}, {"d", 4}, {"e", 3}};
  for (const Step& s : steps) append_chat_record(store, "g", plain_store_record(s.id, s.at));
  EXPECT_EQ(ids("g"), (std::vector<std::string>{"b", "e", "d", "a", "c"}));
  // Collected in the order of the chat, so the numbers are out of order: b was stored second, e
  // fifth, d fourth, a first and c third.
  std::vector<std::uint64_t> seqs;
  for (const auto& r : load_chat(store, "g").messages) seqs.push_back(r.seq);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{2, 5, 4, 1, 3})) << "seq keeps the order of storing";
}

TEST_F(ChatStoreTest, RecordLimitEvictsTheOldestWithTheirFiles) {
  // A chat file holding more than the limit (1,002 records): the two oldest
  // have attachments, and one names a file outside the files folder.
  write_file(files / "old-1.txt", "1");
  write_file(folder.path() / "outside.txt", "keep");
  GroupChat chat;
  // Makes m0 to m1001 with rising times from 1,000 and seq from 1 to 1,002, so m0 and m1 are the
  // oldest.
  for (std::uint64_t i = 0; i < kMaxChatRecords + 2; ++i) {
    chat.messages.push_back(plain_store_record("m" + std::to_string(i), 1'000 + i));
    chat.messages.back().seq = i + 1;
  }
  chat.messages[0].file_path = (files / "old-1.txt").string();
  chat.messages[1].file_path = (folder.path() / "outside.txt").string();
  // The last number used, 1,002, in line with the seq of the last record.
  chat.next_seq = kMaxChatRecords + 2;
  // Written straight to disk before the store has touched "g". Once the chat is cached, the store
  // would no longer look at this file.
  write_chat_file(dir / "g.json", chat);

  // A record older than all of them comes with its attachment: stored at
  // the front, evicted at once with the two oldest of the file.
  ChatRecord older = make(store_meta_of("zzzzzzzz-old", 1, "late.txt"), "late");
  // The attachment is on disk before the record is appended, so evicting the record has to delete
  // a real file.
  ASSERT_TRUE(older.file_path.has_value());
  append_chat_record(store, "g", older);

  const GroupChat& now = load_chat(store, "g");
  // With the new record there are 1,003, three too many. The new one, m0 and m1 go, which leaves
  // m2 at the front.
  ASSERT_EQ(now.messages.size(), kMaxChatRecords);
  EXPECT_EQ(now.messages.front().id, "m2");
  // The number 1,003 was spent on the new record although it was evicted at once.
  EXPECT_EQ(now.next_seq, kMaxChatRecords + 3) << "seq is never reused";
  EXPECT_FALSE(std::filesystem::exists(*older.file_path));
  EXPECT_FALSE(std::filesystem::exists(files / "old-1.txt"));
  EXPECT_EQ(read_file(folder.path() / "outside.txt"), "keep") << "only files of the files folder are deleted";
  // The eviction reaches the disk too: reading the chat back gives no more than the limit.
  EXPECT_EQ(read_chat_file(dir / "g.json", files, 1).messages.size(), kMaxChatRecords);
}

TEST_F(ChatStoreTest, TextBudgetEvictsTheOldestWithTheirFiles) {
  // Sixteen texts of the longest kind, the oldest with an attachment: with
  // their ids and names they pass 16 MiB, so the oldest goes.
  const std::string longest(kMaxChatTextBytes, 'x');
  // The oldest record carries both the longest text and an attachment, so its eviction can be seen
  // in the list and in the files folder.
  ChatRecord first = make(store_meta_of("first-00", 100, "kept.txt"), "1", longest);
  ASSERT_TRUE(first.file_path.has_value());
  EXPECT_TRUE(append_chat_record(store, "g", first));
  // Adds 15 more texts of 1 MiB. All 16 come to exactly 16 MiB, so it is the ids and names on top
  // that break the budget, at the very last append.
  for (std::uint64_t i = 1; i < 16; ++i) {
    ChatRecord r = plain_store_record("long-" + std::to_string(i), 100 + i);
    r.text = longest;
    // The result tells whether the new record itself was kept. The last append returns true as
    // well, since it is an older record that makes room.
    EXPECT_TRUE(append_chat_record(store, "g", r));
  }
  // Adds the sizes up afresh from the records at each call, so the budget is checked against what
  // is really held.
  auto texts_held = [&] {
    std::uint64_t total = 0;
    for (const ChatRecord& r : load_chat(store, "g").messages) total += chat_text_bytes(r);
    return total;
  };
  EXPECT_EQ(ids("g").size(), 15u);
  EXPECT_EQ(ids("g").front(), "long-1");
  EXPECT_LE(texts_held(), kChatTextBudgetBytes);
  EXPECT_FALSE(std::filesystem::exists(*first.file_path)) << "the evicted record's file goes with it";
  // Sixteen numbers were given out though fifteen records are left.
  EXPECT_EQ(load_chat(store, "g").next_seq, 16u);

  // A long text older than every record would be evicted at once: not
  // stored, its file removed; a short new one still fits.
  ChatRecord late = make(store_meta_of("late-000", 1, "late.txt"), "2", longest);
  // The result is false because the new record is the oldest one and would itself have to make
  // room. Its attachment, saved beforehand by make, must then be deleted as well.
  EXPECT_FALSE(append_chat_record(store, "g", late));
  EXPECT_FALSE(std::filesystem::exists(*late.file_path));
  // The fifteen texts left use a little over 15 MiB, so a record without text fits and nothing is
  // evicted.
  EXPECT_TRUE(append_chat_record(store, "g", plain_store_record("short", 200)));
  EXPECT_EQ(ids("g").size(), 16u);
  EXPECT_EQ(ids("g").front(), "long-1");
  EXPECT_LE(texts_held(), kChatTextBudgetBytes);

  // What is on disk is what the store holds.
  const GroupChat on_disk = read_chat_file(dir / "g.json", files, 1);
  // Compares the whole chat, sequence numbers included, so an eviction missing from the disk would
  // show up here.
  EXPECT_EQ(on_disk, load_chat(store, "g"));
}

// Each row turns one item into a record and checks its kind, saved file, preview and stored size.
// Nothing is appended to a chat.
TEST_F(ChatStoreTest, RecordsMadeFromItems) {
  // Four bytes per pixel, all the same value: only the dimensions matter to the checks.
  const app::image::Image big{3600, 1800, app::image::Bytes(3600ull * 1800 * 4, 0x80)};
  const app::image::Image small{100, 50, app::image::Bytes(100ull * 50 * 4, 0x40)};
  const app::image::Bytes big_png = test::png_of(big);
  const app::image::Bytes small_png = test::png_of(small);
  auto text_of = [](const app::image::Bytes& b) { return std::string(b.begin(), b.end()); };
  // The length is passed explicitly because the JPEG contains zero bytes, at which a plain C
  // string would end.
  const std::string jpeg(reinterpret_cast<const char*>(kStoreJpeg4x2), sizeof kStoreJpeg4x2);
  // Only the head of a PNG that claims 60,000 × 60,000 pixels, that is 3.6 billion, so the row
  // costs no memory.
  const app::image::Bytes bomb = test::png_head(60'000, 60'000);

  struct Case {
    const char* why;
    std::optional<std::string> file_name;
    // No value means that the bytes are not on this device. An empty value beside a file size
    // above zero means they were left out, and no file is made; beside a size of zero it is a
    // truly empty file, which is saved.
    std::optional<std::string> bytes;
    std::uint64_t file_size;
    std::string kind;
    bool has_file;
    app::image::ImageSize thumb;
    std::optional<app::image::ImageSize> picture;  // the stored width and height
  };
  // The three pictures have sides of 2 to 1, so their previews all come out as 360 × 180: 3600 ×
  // 1800 is divided by 10, 100 × 50 multiplied by 3.6 and 4 × 2 by 90. A picture name over bytes
  // that cannot be shown gives an ordinary file, not an error.
  const Case cases[] = {
      {"a message", std::nullopt, "ignored", 0, "text", false, {}, std::nullopt},
      {"a file", "notes.txt", "hello", 5, "file", true, {}, std::nullopt},
      {"a file not on this device", "notes.txt", std::nullopt, 5, "file", false, {}, std::nullopt},
      {"a file left out of a batch", "notes.txt", "", 5, "file", false, {}, std::nullopt},
      {"an empty file", "empty.txt", "", 0, "file", true, {}, std::nullopt},
      {"a large picture", "pic.png", text_of(big_png), big_png.size(), "image", true, {360, 180}, app::image::ImageSize{3600, 1800}},
      {"a small picture is enlarged", "small.png", text_of(small_png), small_png.size(), "image", true, {360, 180}, app::image::ImageSize{100, 50}},
      {"the content decides the format", "PHOTO.PNG", jpeg, jpeg.size(), "image", true, {360, 180}, app::image::ImageSize{4, 2}},
      {"only picture names are tried", "pic.txt", text_of(small_png), small_png.size(), "file", true, {}, std::nullopt},
      {"a picture name over other bytes", "fake.png", "not a picture", 13, "file", true, {}, std::nullopt},
      {"a header above the pixel cap is never decoded", "bomb.png", text_of(bomb), bomb.size(), "file", true, {},
       std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The counter sits within the first 8 characters of the id, which the file name starts with,
    // so no two rows compete for a name.
    const std::string id = "id" + std::to_string(n++) + "-0000-4000-8000-000000000000";
    ChatRecord r = make(store_meta_of(id, 7, c.file_name, c.file_size), c.bytes, "caption");
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.text, "caption");
    // The number stays 0 until the record is appended to a chat.
    EXPECT_EQ(r.seq, 0u);
    EXPECT_EQ(r.file_size, c.file_size);
    EXPECT_EQ(r.file_path.has_value(), c.has_file);
    if (c.has_file && r.file_path) {
      EXPECT_EQ(std::filesystem::path(*r.file_path).parent_path(), files);
      EXPECT_EQ(std::filesystem::path(*r.file_path).filename().string(),
                id.substr(0, 8) + "-" + *c.file_name);
      EXPECT_EQ(read_file(*r.file_path), *c.bytes);
    }
    EXPECT_EQ(store_thumb_size(r), c.thumb);
    // Preview and kind go together: a record is an "image" only if a thumbnail was made.
    EXPECT_EQ(r.thumb.has_value(), c.kind == "image");
    EXPECT_EQ(r.width, c.picture ? std::optional<std::uint32_t>(c.picture->width) : std::nullopt);
    EXPECT_EQ(r.height, c.picture ? std::optional<std::uint32_t>(c.picture->height) : std::nullopt);
  }
}

// The name "pic.txt" is not tried as a picture, so no preview replaces the width and height and
// the item's own values are kept.
TEST_F(ChatStoreTest, SizeOfTheMetaStaysWhenNoPictureIsMade) {
  msg::ChatMeta m = store_meta_of("w1", 1, "pic.txt", 3);
  m.width = 7;
  m.height = 9;
  ChatRecord r = make(m, "abc");
  EXPECT_EQ(r.width, 7u);
  EXPECT_EQ(r.height, 9u);
}

TEST_F(ChatStoreTest, ItemIdsNeverSteerPathsOrShareFiles) {
  // `n` four-byte letters.
  const auto wide = [](int n) {
    // Each letter takes four bytes in UTF-8, so a limit in characters and a limit in bytes cut the
    // text at different places.
    std::string out;
    for (int i = 0; i < n; ++i) out += "\xf0\x9d\x92\x9c";
    return out;
  };
  struct Case {
    const char* why;
    std::string id;
    std::string file_name;
    std::string expected_name;
  };
  // The id part is its first 8 bytes with each unsafe byte made "_": five é are ten bytes, cut to
  // eight, hence eight underscores. In the name, leading dots go first and separators become "_",
  // so "../../y.txt" gives "_.._y.txt". Of 130 wide letters, 120 would still be 480 bytes, so the
  // limit of 180 bytes decides: 180 / 4 = 45 letters.
  const Case cases[] = {
      {"a path in the id", "../../ab", "x.txt", "______ab-x.txt"},
      {"dots and separators", "/..\\/..", "../../y.txt", "_______-_.._y.txt"},
      {"a multi-byte letter cut at 8 bytes", "ééééé", "z.txt", "________-z.txt"},
      {"a long name keeps 120 characters", "abcdefgh", std::string(200, 'n'), "abcdefgh-" + std::string(120, 'n')},
      {"a long name of wide letters is cut to 180 bytes at a letter", "abcdefgh", wide(130),
       "abcdefgh-" + wide(45)},
      {"leading dots go, inner ones stay", "abcdefgh", "..a.b", "abcdefgh-a.b"},
      {"only dots", "abcdefgh", "...", "abcdefgh-file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ChatRecord r = make(store_meta_of(c.id, 1, c.file_name, 1), "1");
    ASSERT_TRUE(r.file_path.has_value());
    // The rule that matters most here: whatever the id and name contain, the file lies directly in
    // the files folder.
    EXPECT_EQ(std::filesystem::path(*r.file_path).parent_path(), files);
    EXPECT_EQ(std::filesystem::path(*r.file_path).filename().string(), c.expected_name);
  }

  // Two items whose ids share their first 8 characters and whose names clean
  // alike: each keeps its own file.
  ChatRecord first = make(store_meta_of("abcdefgh-1111", 1, "r:1.txt", 5), "first");
  ChatRecord second = make(store_meta_of("abcdefgh-2222", 2, "r?1.txt", 6), "second");
  // Same id and same cleaned name as the second item. The name with 8 characters and the one with
  // the whole id are both taken, so a counter is added, starting at 2.
  ChatRecord third = make(store_meta_of("abcdefgh-2222", 3, "r|1.txt", 5), "third");
  ASSERT_TRUE(first.file_path && second.file_path && third.file_path);
  EXPECT_EQ(std::filesystem::path(*first.file_path).filename(), "abcdefgh-r_1.txt");
  EXPECT_EQ(std::filesystem::path(*second.file_path).filename(), "abcdefgh-2222-r_1.txt");
  EXPECT_EQ(std::filesystem::path(*third.file_path).filename(), "abcdefgh-2222-2-r_1.txt");
  // The whole id, cleaned, keeps at most 64 bytes.
  const std::string long_id = "abcdefgh-" + std::string(70, 'x') + "/y";
  // Takes the short name "abcdefgh-l.txt", which forces the next item with this id to use its
  // whole id.
  ChatRecord long_first = make(store_meta_of(long_id, 4, "l.txt", 1), "1");
  ChatRecord long_second = make(store_meta_of(long_id, 5, "l.txt", 1), "2");
  ASSERT_TRUE(long_first.file_path && long_second.file_path);
  // The id has 81 bytes. Of the 64 kept, "abcdefgh-" takes 9, which leaves 55 of the 70 letters x.
  EXPECT_EQ(std::filesystem::path(*long_second.file_path).filename().string(),
            "abcdefgh-" + std::string(55, 'x') + "-l.txt");
  // Read after the later items were saved, so none of them has overwritten an earlier file.
  EXPECT_EQ(read_file(*first.file_path), "first");
  EXPECT_EQ(read_file(*second.file_path), "second");

  // Removing one item's chat names only that item's file for removal.
  append_chat_record(store, "g1", first);
  append_chat_record(store, "g2", second);
  // drop_chat returns the attachment paths to its caller and leaves their deletion to it.
  EXPECT_EQ(drop_chat(store, "g1"), (std::vector<std::filesystem::path>{*first.file_path}));
  EXPECT_EQ(read_file(*second.file_path), "second");
}

TEST_F(ChatStoreTest, FailedAttachmentWriteIsTheOnlyError) {
  // Takes away the folder that SetUp made, so writing the attachment must fail.
  std::filesystem::remove_all(files);
  // Called directly and not through make, which would count the expected error as a test failure.
  auto r = make_chat_record(dir, store_meta_of("m1", 1, "a.txt", 1), "", store_bytes_of("1"));
  ASSERT_FALSE(r.has_value());
  // The message ends with the system's own text and number for a missing path, so the cause of the
  // failure is kept.
  EXPECT_EQ(r.error(), "не удалось сохранить файл: No such file or directory (os error 2)");
}

TEST_F(ChatStoreTest, DeletingAChatNeverUsedReadsItsFileFirst) {
  // Of these three files, one is named by a record and lies in the files folder, one lies there
  // but is named by no record, and one lies outside.
  write_file(files / "a-1.txt", "a");
  write_file(files / "keep.txt", "k");
  write_file(folder.path() / "outside.txt", "o");
  GroupChat chat;
  chat.messages = {plain_store_record("m1", 1), plain_store_record("m2", 2), plain_store_record("m3", 3)};
  chat.messages[0].file_path = (files / "a-1.txt").string();
  chat.messages[1].file_path = (folder.path() / "outside.txt").string();
  // This path begins with the files folder but leads out of it through "..", so comparing the
  // beginnings of paths would wrongly accept it.
  chat.messages[2].file_path = (files / ".." / "files" / ".." / "outside.txt").string();
  // The store has not loaded "g", so the records that name the attachments can be learned only
  // from this file.
  write_chat_file(dir / "g.json", chat);

  // The attachments go once the lock is released: only the file inside the
  // files folder is named.
  EXPECT_EQ(drop_chat(store, "g"), (std::vector<std::filesystem::path>{files / "a-1.txt"}))
      << "files no record names stay, nothing outside the files folder goes";
  EXPECT_FALSE(std::filesystem::exists(dir / "g.json"));
  // The cached entry goes as well, otherwise the next access would bring the deleted chat back.
  EXPECT_EQ(store.chats.count("g"), 0u);

  // Written again, the chat starts from nothing.
  append_chat_record(store, "g", plain_store_record("m9", 9));
  EXPECT_EQ(load_chat(store, "g").messages.size(), 1u);
  // Numbering starts again at 1, so a seq identifies a record only within the life of one chat.
  EXPECT_EQ(load_chat(store, "g").next_seq, 1u);
}

TEST(ChatChanged, EventsThenTheSignalThenTheState) {
  test::TestRuntime rt;
  test::TestDevice a{rt, test::kIdA, "A"};
  // Registered before the change is announced, so that the waiter is there when the signal is
  // given.
  auto waiter = app::chat::chat_signal(*a.state).register_waiter();
  emit_chat_changed(a.handle(), "g-1");
  // A wait of zero milliseconds succeeds only if the signal was already given when
  // emit_chat_changed returned.
  EXPECT_TRUE(waiter.wait_for(std::chrono::milliseconds(0)));
  // The chat's own event comes first and the general state event after it; the comparison depends
  // on this order.
  const std::vector<test::RecordedEvent> expected = {{std::nullopt, "chat-changed", "\"g-1\""},
                                                     {std::nullopt, "state-changed", "null"}};
  EXPECT_EQ(a.shell.events(), expected);
}

}  // namespace
}  // namespace qf::app::chat
