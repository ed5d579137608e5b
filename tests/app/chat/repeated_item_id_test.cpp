// A chat item id that is stored stays with its item. A member that knows
// an item's id (every member device stores it) sends an item of its own
// under it, by the live road or inside a catch-up answer: the receiver keeps
// the stored record as it was and the bytes of its attachment in the same
// file, and a later item whose id only starts the same gets a file of its
// own.
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/chat/chat.h"
#include "app/chat/internal.h"
#include "app/groups/groups.h"
#include "chat_fixture.h"
#include "core/crypto/sha256.h"
#include "support/files.h"

// Named, not anonymous: the tests of this folder are built as one unit.
namespace qf::test::repeated_item_id {

namespace chat = app::chat;
namespace groups = app::groups;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kItemId = "7c0ffee0-0000-4000-8000-0000000000a1";
constexpr const char* kFirstBytes = "minutes of the meeting, as A wrote them";

// An item of `from` with a caption and a file "report.txt", and its bytes.
struct Item {
  msg::ChatMeta meta;
  crypto::Bytes payload;
};

Item file_item(const msg::DeviceInfo& from, std::string id, std::uint64_t created_at, std::string_view caption,
               std::string_view file) {
  Item item;
  item.meta = item_meta(std::move(id), created_at, from, caption.size());
  item.meta.file_name = "report.txt";
  item.meta.file_len = file.size();
  item.meta.file_size = file.size();
  item.payload.assign(caption.begin(), caption.end());
  item.payload.insert(item.payload.end(), file.begin(), file.end());
  item.meta.sha256 = crypto::sha256_hex(item.payload);
  return item;
}

// The deadlines bound a failure, never how fast a loaded machine answers.
app::transport::Timings patient() {
  app::transport::Timings t = short_timings();
  t.connect = 10s;
  t.exchange = 60s;
  t.inbound_read = 60s;
  t.inbound_write = 60s;
  return t;
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

class RepeatedChatItemId : public ::testing::Test {
 protected:
  RepeatedChatItemId() {
    for (TestDevice* d : {&a, &b.device, &c}) d->install_groups();
    b.device.listen();
    c.listen();
    group = make_shared_group("g", "Группа", {&a, &b.device, &c});
    // C answers a catch-up request with whatever batch the test gives it.
    c.host.inbox.add<msg::ChatSync>(app::transport::Way::kEnvelope, [this](app::transport::Delivery) {
      return answer_with_batch();
    });
  }

  asio::awaitable<app::transport::Answer> answer_with_batch() {
    co_return proto::Frame{msg::ChatBatch{c.state->me, batch_items}, batch_payload};
  }

  groups::SendTarget target(TestDevice& to) {
    return groups::SendTarget{to.state->me.id, to.state->me.name, "g", {to.addr()},
                              *groups::decode_group_key(group.key)};
  }

  // Sends the item from `from` to B by the live road; the answer.
  TextResult<void> send_to_b(TestDevice& from, const Item& item) {
    auto frame = std::make_shared<const proto::Frame>(proto::Frame{msg::Chat{from.state->me, item.meta}, item.payload});
    return rt.run(groups::sealed_send(from.handle(), target(b.device), std::move(frame)), 120s);
  }

  std::optional<chat::ChatRecord> record_on_b(const std::string& id) {
    for (auto& r : chat::chat_snapshot(*b.device.state, "g")) {
      if (r.id == id) return r;
    }
    return std::nullopt;
  }

  // A's item on B, and what it left there.
  void first_item_from_a() {
    auto sent = send_to_b(a, file_item(a.state->me, kItemId, clock.now->load(), "see attached", kFirstBytes));
    ASSERT_TRUE(sent) << sent.error();
    auto record = record_on_b(kItemId);
    ASSERT_TRUE(record.has_value());
    ASSERT_TRUE(record->file_path.has_value());
    first_record = *record;
    first_file = *record->file_path;
    ASSERT_EQ(read_file(first_file), kFirstBytes);
    first_inode = inode_of(first_file);
  }

  void expect_first_item_kept() {
    std::vector<chat::ChatRecord> under_its_id;
    for (auto& r : chat::chat_snapshot(*b.device.state, "g")) {
      if (r.id == kItemId) under_its_id.push_back(r);
    }
    EXPECT_EQ(under_its_id.size(), 1u) << "another item was stored under its id";
    EXPECT_EQ(record_on_b(kItemId), first_record) << "the stored record changed";
    EXPECT_EQ(read_file(first_file), kFirstBytes);
    EXPECT_EQ(inode_of(first_file), first_inode) << "the attachment was replaced";
  }

  TestRuntime rt;
  TestClock clock;
  TestDevice a{rt, kIdA, "A", patient()};
  ChatDevice b{rt, kIdB, "B", clock, 1, patient()};
  TestDevice c{rt, kIdC, "C", patient()};
  app::storage::Group group;
  std::vector<msg::ChatMeta> batch_items;
  crypto::Bytes batch_payload;
  chat::ChatRecord first_record;
  fs::path first_file;
  ino_t first_inode = 0;
};

TEST_F(RepeatedChatItemId, OnTheLiveRoad) {
  ASSERT_NO_FATAL_FAILURE(first_item_from_a());
  // Its id, then an id that shares its first eight characters (the part an
  // attachment's name is made of), each with a file of the same name.
  const std::string near_id = std::string(kItemId).substr(0, 8) + "-0000-4000-8000-0000000000c3";
  clock.advance(1'000);
  auto sent = send_to_b(c, file_item(c.state->me, kItemId, clock.now->load(), "mine now", "C's bytes"));
  ASSERT_TRUE(sent) << sent.error();
  expect_first_item_kept();

  sent = send_to_b(c, file_item(c.state->me, near_id, clock.now->load(), "mine too", "C's other bytes"));
  ASSERT_TRUE(sent) << sent.error();
  auto near = record_on_b(near_id);
  ASSERT_TRUE(near.has_value()) << "the item with a new id is stored";
  ASSERT_TRUE(near->file_path.has_value());
  EXPECT_NE(fs::path(*near->file_path), first_file);
  EXPECT_EQ(read_file(*near->file_path), "C's other bytes");
  expect_first_item_kept();
  EXPECT_EQ(chat::chat_snapshot(*b.device.state, "g").size(), 2u);
}

TEST_F(RepeatedChatItemId, InACatchUpBatch) {
  ASSERT_NO_FATAL_FAILURE(first_item_from_a());
  clock.advance(1'000);
  // The stored item's id under A's name and under C's, then a new item
  // (whose id starts as the stored one's, with a file of the same name),
  // which shows that the batch was stored.
  const Item items[] = {
      file_item(a.state->me, kItemId, clock.now->load(), "changed", "A never wrote this"),
      file_item(c.state->me, kItemId, clock.now->load(), "mine now", "C's bytes"),
      file_item(c.state->me, "7c0ffee0-0000-4000-8000-0000000000b2", clock.now->load(), "new", "new bytes"),
  };
  for (const Item& item : items) {
    batch_items.push_back(item.meta);
    batch_payload.insert(batch_payload.end(), item.payload.begin(), item.payload.end());
  }
  rt.run(chat::catch_up_chat(b.device.handle(), target(c)), 120s);

  auto fresh = record_on_b("7c0ffee0-0000-4000-8000-0000000000b2");
  ASSERT_TRUE(fresh.has_value()) << "the batch was not stored";
  ASSERT_TRUE(fresh->file_path.has_value());
  EXPECT_EQ(read_file(*fresh->file_path), "new bytes");
  expect_first_item_kept();
  EXPECT_EQ(chat::chat_snapshot(*b.device.state, "g").size(), 2u);
}

}  // namespace qf::test::repeated_item_id
