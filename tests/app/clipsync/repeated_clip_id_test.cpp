// A clip id that arrived before stays taken. A member that received
// another device's file clip knows its id; once the receiver's recent ids
// have forgotten it (after 200 other clips, or at a restart), it sends a clip
// of its own under that id. The receiver answers success as to any repeat
// and keeps the first clip: its file (the same bytes in the same file) and
// its history entry.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/clipsync/clipsync.h"
#include "app/groups/groups.h"
#include "app/state/app_state.h"
#include "core/crypto/encoding.h"
#include "core/crypto/sha256.h"
#include "support/files.h"
#include "support/image_bytes.h"
#include "support/test_device.h"

// Named, not anonymous: the tests of this folder are built as one unit.
namespace repeated_clip_id {

using namespace qf;
using namespace qf::app;
using test::TestDevice;
using test::TestRuntime;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The honest device's clip, and the id the other member reuses.
constexpr const char* kClipId = "5a7e0000-0000-4000-8000-0000000000a1";
constexpr const char* kFirstBytes = "quarterly figures from A";

// Two hundred clips in a row on a loaded machine: the deadlines bound a
// failure, never how fast the receiver answers.
transport::Timings patient() {
  transport::Timings t = test::short_timings();
  t.connect = 10s;
  t.exchange = 60s;
  t.inbound_read = 60s;
  t.inbound_write = 60s;
  return t;
}

groups::InnerFrame clip_frame(TestDevice& from, const std::string& id, msg::ClipKind kind, const crypto::Bytes& payload,
                              std::vector<msg::ClipFile> files = {}) {
  msg::Clip clip{from.state->me, {}};
  clip.meta.id = id;
  clip.meta.kind = kind;
  clip.meta.sha256 = crypto::sha256_hex(payload);
  clip.meta.files = std::move(files);
  return std::make_shared<const proto::Frame>(proto::Frame{std::move(clip), payload});
}

crypto::Bytes bytes_of(std::string_view s) { return crypto::Bytes(s.begin(), s.end()); }

groups::InnerFrame file_clip(TestDevice& from, const std::string& id, std::string_view bytes) {
  return clip_frame(from, id, msg::ClipKind::kFiles, bytes_of(bytes), {{"report.txt", bytes.size()}});
}

groups::InnerFrame text_clip(TestDevice& from, const std::string& id, std::string_view text) {
  return clip_frame(from, id, msg::ClipKind::kText, bytes_of(text));
}

groups::InnerFrame image_clip(TestDevice& from, const std::string& id) {
  return clip_frame(from, id, msg::ClipKind::kImage,
                    test::png_of(image::Image{2, 2, image::Bytes(4 * 2 * 2, 0x40)}));
}

std::optional<clipsync::HistoryEntry> entry_of(TestDevice& d, const std::string& id) {
  for (auto& e : clipsync::history_entries(*d.state)) {
    if (e.id == id) return e;
  }
  return std::nullopt;
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

class RepeatedClipId : public ::testing::Test {
 protected:
  void SetUp() override {
    for (TestDevice* d : {&a, b.get(), &c}) d->install_groups();
    b->listen();
    group = test::make_shared_group("home", "Дом", {&a, b.get(), &c});
    b->start_clipboard();
  }

  // Sends `clip` sealed with the group's key from `from` to `to`; the answer.
  TextResult<void> send(TestDevice& from, TestDevice& to, groups::InnerFrame clip) {
    groups::SendTarget target{to.state->me.id, to.state->me.name, "home", {to.addr()},
                              *groups::decode_group_key(group.key)};
    return rt.run(groups::sealed_send(from.handle(), std::move(target), std::move(clip)), 120s);
  }

  // A's file clip on B, and what it left there.
  void first_clip_from_a() {
    auto sent = send(a, *b, file_clip(a, kClipId, kFirstBytes));
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_EQ(test::read_file(first_file()), kFirstBytes);
    first_inode = inode_of(first_file());
    auto entry = entry_of(*b, kClipId);
    ASSERT_TRUE(entry.has_value());
    ASSERT_EQ(entry->device_name, "A");
    first_entry = *entry;
  }

  fs::path clip_folder() const { return b->state->data_dir / "clipfiles" / kClipId; }
  fs::path first_file() const { return clip_folder() / "report.txt"; }

  // The first clip's file as A sent it, in the file it was saved to.
  void expect_first_file_kept() {
    EXPECT_EQ(test::read_file(first_file()), kFirstBytes);
    EXPECT_EQ(inode_of(first_file()), first_inode) << "the file was replaced";
    EXPECT_EQ(test::file_names(clip_folder()), (std::set<std::string>{"report.txt"}));
  }

  TestRuntime rt;
  TestDevice a{rt, test::kIdA, "A", patient()};
  std::unique_ptr<TestDevice> b = std::make_unique<TestDevice>(rt, test::kIdB, "B", patient());
  TestDevice c{rt, test::kIdC, "C", patient()};
  storage::Group group;
  ino_t first_inode = 0;
  clipsync::HistoryEntry first_entry;
};

TEST_F(RepeatedClipId, AfterTheRecentIdsForgotIt) {
  ASSERT_NO_FATAL_FAILURE(first_clip_from_a());
  // As many other clips as the recent ids hold push A's id out of them.
  for (std::size_t i = 0; i < kMaxSeenIds; ++i) {
    auto sent = send(c, *b, text_clip(c, crypto::new_uuid_v4(), "filler " + std::to_string(i)));
    ASSERT_TRUE(sent) << i << ": " << sent.error();
  }
  const std::string last_filler = "text:filler " + std::to_string(kMaxSeenIds - 1);
  ASSERT_EQ(test::clip_summary(b->clipboard_now()), last_filler);

  // Answered as a repeat is: success. The answer comes once B is done with
  // the clip, so whatever it would write is written by then.
  auto sent = send(c, *b, file_clip(c, kClipId, "C's own figures"));
  ASSERT_TRUE(sent) << sent.error();
  expect_first_file_kept();
  // A's entry went with the 50-entry cap; none came back under C's name.
  EXPECT_FALSE(entry_of(*b, kClipId).has_value());
  EXPECT_EQ(test::clip_summary(b->clipboard_now()), last_filler) << "the repeat reached the clipboard";
}

// After a restart the recent ids are empty: any kind of clip under A's id
// is a repeat, and A's entry stays A's.
TEST_F(RepeatedClipId, AfterARestart) {
  ASSERT_NO_FATAL_FAILURE(first_clip_from_a());
  b->stop();
  struct Case {
    const char* kind;
    groups::InnerFrame clip;
  };
  const Case cases[] = {
      {"files", file_clip(c, kClipId, "C's own figures")},
      {"text", text_clip(c, kClipId, "C's text")},
      {"image", image_clip(c, kClipId)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.kind);
    TestDevice again(rt, *b);
    again.install_groups();
    again.state->config.lock()->groups.push_back(group);
    again.listen();
    again.start_clipboard();

    auto sent = send(c, again, k.clip);
    ASSERT_TRUE(sent) << sent.error();
    expect_first_file_kept();
    const auto entries = clipsync::history_entries(*again.state);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].device_name, "A");
    EXPECT_EQ(entries[0].kind, "files");
    EXPECT_TRUE(entries[0] == first_entry) << "A's entry was taken over";
    EXPECT_FALSE(fs::exists(again.state->data_dir / "history" / "images" / (std::string(kClipId) + ".png")));
    EXPECT_EQ(test::clip_summary(again.clipboard_now()), test::clip_summary(std::nullopt))
        << "the repeat reached the clipboard";
  }
}

}  // namespace repeated_clip_id
