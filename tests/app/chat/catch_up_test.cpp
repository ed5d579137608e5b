// The catch-up answer (which items, which files, within which limits) and
// the walk that stores a received batch.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/chat/chat.h"
#include "app/chat/internal.h"
#include "chat_fixture.h"
#include "core/crypto/sha256.h"
#include "core/protocol/records_codec.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace qf::test {
namespace {

namespace chat = app::chat;

// The author is device B although A gives the answer, so the batches also show that a device hands
// on items it did not write itself.
chat::ChatRecord batch_record(std::string id, std::uint64_t created_at, std::string text = "") {
  chat::ChatRecord r;
  r.id = std::move(id);
  r.device_id = kIdB;
  r.device_name = "B";
  r.created_at = created_at;
  r.text = std::move(text);
  return r;
}

std::vector<std::string> batch_ids(const msg::ChatBatch& batch) {
  std::vector<std::string> out;
  for (const auto& m : batch.items) out.push_back(m.id);
  return out;
}

class ChatBatches : public ::testing::Test {
 protected:
  // Replaces the whole chat of "g" rather than adding to it. The store's lock ends with this call,
  // before a test goes on to build a batch.
  void put(std::vector<chat::ChatRecord> records) {
    auto store = chat::chat_store(*a.device.state).lock();
    chat::load_chat(*store, "g").messages = std::move(records);
  }
  // Fills the file with the first letter of its name: "f1.bin" of 60 is sixty 'f'. Names that
  // share a first letter differ in length only.
  std::filesystem::path file(std::string name, std::size_t size) {
    const auto path = a.device.folder.path() / "chat" / "files" / name;
    write_file(path, std::string(size, name[0]));
    return path;
  }
  std::pair<msg::ChatBatch, crypto::Bytes> batch(std::uint64_t since, std::vector<std::string> known,
                                                 const chat::BatchLimits& limits = {}) {
    proto::Frame frame = chat::build_chat_batch(a.device.handle(), "g", since, known, limits);
    auto* b = std::get_if<msg::ChatBatch>(&frame.message);
    // An ASSERT cannot be used in a function that returns a value, so a frame of another type is
    // recorded as a failure and an empty batch goes back to the caller.
    EXPECT_NE(b, nullptr);
    return {b ? *b : msg::ChatBatch{}, frame.payload.to_bytes()};
  }

  TestRuntime rt;
  TestClock clock;
  ChatDevice a{rt, kIdA, "A", clock};
};

TEST_F(ChatBatches, ItemsNewerThanSinceThatTheAskerLacks) {
  chat::ChatRecord full = batch_record("r4", 1'004, "caption");
  full.author = "Claude";
  full.to = "human";
  full.ask = true;
  full.width = 3;
  full.height = 4;
  full.file_name = "gone.png";
  full.file_size = 77;
  full.file_path = (a.device.folder.path() / "chat" / "files" / "gone.png").string();  // not on disk
  chat::ChatRecord reaction = batch_record("r5", 1'005, "👍");
  reaction.react_to = "r2";
  put({batch_record("r0", 999), batch_record("r1", 1'000), batch_record("r2", 1'001, "two"), batch_record("r3", 1'002, "known"), full,
       reaction});

  // Of the six records, r0 (999) and r1 (1'000) are not newer than 1'000 and r3 is known, which
  // leaves r2, r4 and r5. "elsewhere" is an id A does not hold, and it changes nothing.
  auto [b, payload] = batch(1'000, {"r3", "elsewhere"});
  EXPECT_EQ(b.from, a.device.state->me);
  EXPECT_EQ(batch_ids(b), (std::vector<std::string>{"r2", "r4", "r5"}))
      << "a record exactly at `since` is not sent, nor a known one; reactions are";
  // The texts follow each other in item order with no separator, 3 + 7 + 4 bytes here, so a reader
  // can find an item only by adding up the lengths before it.
  EXPECT_EQ(std::string(payload.begin(), payload.end()), "twocaption👍");

  const msg::ChatMeta& m = b.items[1];
  EXPECT_EQ(m.created_at, 1'004u);
  EXPECT_EQ(m.device_id, kIdB);
  EXPECT_EQ(m.device_name, "B");
  EXPECT_EQ(m.author, "Claude");
  EXPECT_EQ(m.to, "human");
  EXPECT_TRUE(m.ask);
  EXPECT_EQ(m.width, 3u);
  EXPECT_EQ(m.height, 4u);
  EXPECT_EQ(m.file_name, "gone.png");
  EXPECT_EQ(m.file_size, 77u);
  EXPECT_EQ(m.file_len, 0u) << "an unreadable file is left out";
  EXPECT_EQ(m.text_len, 7u);
  // With no file bytes sent, the checksum covers the caption alone, even though the meta still
  // declares 77 bytes.
  EXPECT_EQ(m.sha256, crypto::sha256_hex(std::string_view("caption")));
  EXPECT_EQ(b.items[2].react_to, "r2");

  // A `since` of 0 lets every record through the time check, so here the known ids alone empty the
  // answer.
  auto [none, nothing] = batch(0, {"r0", "r1", "r2", "r3", "r4", "r5"});
  EXPECT_TRUE(none.items.empty());
  EXPECT_TRUE(nothing.empty());
}

TEST_F(ChatBatches, NewestItemsOldestFirst) {
  std::vector<chat::ChatRecord> records;
  for (int i = 0; i < 350; ++i) records.push_back(batch_record("r" + std::to_string(i), 10'000 + i));
  put(records);
  auto [b, payload] = batch(0, {});
  // The default limits take 300 of the 350 records. The 50 oldest, r0 to r49, are dropped, and
  // what is left still runs from old to new.
  ASSERT_EQ(b.items.size(), 300u);
  EXPECT_EQ(b.items.front().id, "r50");
  EXPECT_EQ(b.items.back().id, "r349");
}

// A file that does not fit leaves the budget as it was, and later files are still tried: 100 - 60
// = 40, f2 is passed over, 40 - 10 = 30, f4 is passed over, 30 - 30 = 0.
TEST_F(ChatBatches, FilesWhileTheBudgetLastsCountedOnDisk) {
  struct Row {
    const char* id;
    std::size_t real;        // bytes on disk
    std::uint64_t declared;  // what the sender claimed
    std::uint64_t file_len;  // expected in the batch
    const char* why;
  };
  const Row rows[] = {
      {"f1", 60, 60, 60, "fits: the budget drops to 40"},
      {"f2", 60, 0, 0, "claims 0 bytes but holds 60: left out"},
      {"f3", 10, 999'999, 10, "claims more than it holds: the real size counts, budget 30"},
      {"f4", 31, 31, 0, "one byte over what is left"},
      {"f5", 30, 30, 30, "exactly what is left"},
  };
  std::vector<chat::ChatRecord> records;
  int t = 0;
  for (const Row& r : rows) {
    // Rising times keep the batch in the order of the rows, which lets the checks below pair them
    // by index.
    chat::ChatRecord rec = batch_record(r.id, 100 + t++, "t");
    rec.file_name = std::string(r.id) + ".bin";
    rec.file_size = r.declared;
    rec.file_path = file(std::string(r.id) + ".bin", r.real).string();
    records.push_back(rec);
  }
  put(records);
  auto [b, payload] = batch(0, {}, chat::BatchLimits{.file_budget = 100});
  // Leaving out a file does not leave out its item: the text and the meta are still sent.
  ASSERT_EQ(b.items.size(), std::size(rows));
  std::size_t offset = 0;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].why);
    const msg::ChatMeta& m = b.items[i];
    EXPECT_EQ(m.file_len, rows[i].file_len);
    EXPECT_EQ(m.file_size, rows[i].declared) << "the meta keeps the declared size";
    EXPECT_EQ(m.file_name, std::string(rows[i].id) + ".bin");
    const std::size_t len = m.text_len + m.file_len;
    // Each item owns one slice of the payload, its text and then its file, and the checksum covers
    // both. The slices end at 61, 62, 73, 74 and 105.
    EXPECT_EQ(m.sha256, crypto::sha256_hex(crypto::ByteView(payload).subspan(offset, len)));
    offset += len;
  }
  // No bytes of the files left out may remain in the payload: five one-byte texts and 60 + 10 + 30
  // file bytes make 105.
  EXPECT_EQ(offset, payload.size());
}

TEST_F(ChatBatches, AnswerStaysWithinTheFrameLimits) {
  put({batch_record("r1", 1, "aaaa"), batch_record("r2", 2, "bbbb"), batch_record("r3", 3, "cccc")});
  struct Case {
    chat::BatchLimits limits;
    std::vector<std::string> ids;
    const char* why;
  };
  // The texts are four bytes each, so the totals are 4, 8 and 12. This cap keeps the oldest items,
  // unlike the limit on their number, which keeps the newest.
  const Case cases[] = {
      {chat::BatchLimits{.max_payload = 8}, {"r1", "r2"}, "a payload of exactly the cap"},
      {chat::BatchLimits{.max_payload = 11}, {"r1", "r2"}, "the third item would pass it"},
      {chat::BatchLimits{.max_payload = 3}, {}, "not even the first fits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto [b, payload] = batch(0, {}, c.limits);
    EXPECT_EQ(batch_ids(b), c.ids);
    EXPECT_EQ(payload.size(), 4 * c.ids.size());
  }

  // The items' JSON is bounded too (the three metas are of one length).
  auto [all, unused] = batch(0, {});
  ASSERT_EQ(all.items.size(), 3u);
  // An item counts as its JSON plus one byte, so three need 3 * one and a cap one byte lower takes
  // two. Counted without that byte, all three would fit, at 3 * one - 3.
  const std::size_t one = msg::chat_meta_record().to_compact(all.items[0]).size() + 1;
  auto [two, payload] = batch(0, {}, chat::BatchLimits{.max_meta_bytes = 3 * one - 1});
  EXPECT_EQ(batch_ids(two), (std::vector<std::string>{"r1", "r2"}));
}

// The asking side's walk over a received batch.
class ChatBatchWalk : public ::testing::Test {
 protected:
  ChatBatchWalk() { make_shared_group("g", "Группа", {&a.device, &b.device}); }
  // Keeps the metas and the payload in step: the text goes to the payload's end, and its length
  // and checksum into the meta. Times rise with the index. Tests that edit a meta afterwards leave
  // the bytes as they are.
  void add(std::string id, std::string text) {
    msg::ChatMeta m = item_meta(id, clock.now->load() + batch.items.size(), a.device.state->me, text.size());
    m.sha256 = crypto::sha256_hex(std::string_view(text));
    batch.items.push_back(m);
    payload.insert(payload.end(), text.begin(), text.end());
  }
  std::vector<std::string> stored() {
    std::vector<std::string> out;
    for (const auto& r : chat::chat_snapshot(*b.device.state, "g")) out.push_back(r.id);
    return out;
  }

  TestRuntime rt;
  TestClock clock;
  ChatDevice a{rt, kIdA, "A", clock};
  ChatDevice b{rt, kIdB, "B", clock};
  msg::ChatBatch batch;
  crypto::Bytes payload;
};

TEST_F(ChatBatchWalk, BadChecksumIsSkippedAndTheWalkGoesOn) {
  LogCapture log("chat");
  add("w1", "one");
  add("w2", "two");
  add("w3", "three");
  // w1 fills bytes 0 to 2, so byte 3 is the first of w2, and "two" becomes "uwo". The lengths
  // still hold, so w3 is found at byte 6.
  payload[3] ^= 1;  // inside w2
  rt.run(chat::store_chat_batch(b.device.handle(), kIdA, "g", batch, payload));
  EXPECT_EQ(stored(), (std::vector<std::string>{"w1", "w3"}));
  EXPECT_EQ(log.count("warning sync: checksum mismatch for w2"), 1u);
}

TEST_F(ChatBatchWalk, ShortPayloadStopsTheWalk) {
  LogCapture log("chat");
  add("w1", "one");
  add("w2", "two");
  add("w3", "three");
  // After w1's three bytes only two are left for w2, which needs three. Where w3 would start is
  // then unknown, so neither is stored.
  payload.resize(5);  // w2 cut short
  rt.run(chat::store_chat_batch(b.device.handle(), kIdA, "g", batch, payload));
  EXPECT_EQ(stored(), (std::vector<std::string>{"w1"}));
  // A short payload ends the walk without a sync line, unlike a wrong checksum.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("sync"), std::string::npos) << line;
}

TEST_F(ChatBatchWalk, LengthsThatOverflowStopTheWalk) {
  add("w1", "one");
  add("w2", "");
  // The largest 64-bit value plus 2 wraps round to 1. Five bytes are left after w1, so a check on
  // the plain sum would let this item pass.
  batch.items[1].text_len = std::numeric_limits<std::uint64_t>::max();
  batch.items[1].file_len = 2;
  add("w3", "three");
  rt.run(chat::store_chat_batch(b.device.handle(), kIdA, "g", batch, payload));
  EXPECT_EQ(stored(), (std::vector<std::string>{"w1"}));
}

TEST_F(ChatBatchWalk, OwnItemsAndFailuresDoNotStopIt) {
  LogCapture log("chat");
  add("w1", "one");
  batch.items[0].device_id = kIdB;  // this device's own item, come back
  add("w2", "two");
  batch.items[1].file_name = "f.txt";  // its file cannot be written
  batch.items[1].file_size = 3;
  // The same three bytes now count as the file instead of the text. The total and the checksum
  // stay valid, so the item fails only when its file is written.
  batch.items[1].text_len = 0;
  batch.items[1].file_len = 3;
  add("w3", "three");
  std::filesystem::remove_all(b.device.folder.path() / "chat" / "files");
  rt.run(chat::store_chat_batch(b.device.handle(), kIdA, "g", batch, payload));
  // w1 is passed over as B's own, and w2 is not stored without its file. Both still use up their
  // bytes, or w3 would not be found.
  EXPECT_EQ(stored(), (std::vector<std::string>{"w3"}));
  EXPECT_TRUE(log.contains("warn", "sync: не удалось сохранить файл: "));
}

}  // namespace
}  // namespace qf::test
