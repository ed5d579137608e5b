// The whole road of a copy between two devices on loopback: noticed by A's
// clipboard thread, sealed and sent by A, opened by B's group dispatch,
// written to B's clipboard without being shared again, and kept in B's
// history as "remote".
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/clipboard/clipboard.h"
#include "app/clipboard/formats.h"
#include "app/clipsync/clipsync.h"
#include "support/decoder_program.h"
#include "support/eventually.h"
#include "support/test_device.h"

namespace {

using namespace qf;
using namespace qf::app;
using namespace std::chrono_literals;
using test::TestDevice;
using test::eventually;
using test::TestRuntime;
namespace fs = std::filesystem;

using test::kIdA;
using test::kIdB;

std::vector<clipsync::HistoryEntry> history_of(TestDevice& d) { return clipsync::history_entries(*d.state); }

class ClipRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* d : {&a, &b}) {
      d->install_groups();
      d->listen();
    }
    test::make_shared_group("home", "Дом", {&a, &b});
    for (auto* d : {&a, &b}) d->start_clipboard();
  }

  // A request answered means the clipboard thread has taken its start state:
  // only what is copied after that counts as a new copy.
  void settle() {
    (void)a.clipboard_now();
    (void)b.clipboard_now();
  }

  TestRuntime rt;
  TestDevice a{rt, kIdA, "A"};
  TestDevice b{rt, kIdB, "B"};
};

TEST_F(ClipRoad, ACopiedTextArrivesOnceAndIsNotSentBack) {
  settle();
  a.board.put({{app::clipboard::ClipFormat::kText, *app::clipboard::utf8_to_utf16le_block("через группу")}});

  ASSERT_TRUE(eventually([&] { return history_of(b).size() == 1; }));
  auto entry = history_of(b)[0];
  EXPECT_EQ(entry.origin, "remote");
  EXPECT_EQ(entry.device_name, "A");
  EXPECT_EQ(entry.text, std::optional<std::string>("через группу"));
  auto now = b.clipboard_now();
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(std::get<app::clipboard::ClipText>(*now).text, "через группу");

  // No echo: A keeps only its own local entry and B records no copy of its
  // own (which it would then share). B's clipboard thread has looked at the
  // written clip, and a send it started would have ended; A's has made its
  // entry (after starting the send).
  ASSERT_TRUE(b.clipboard_checked());
  ASSERT_TRUE(a.clipboard_checked());
  ASSERT_TRUE(eventually([&] { return b.app_runtime->task_count() == 0; }));
  auto on_a = history_of(a);
  ASSERT_EQ(on_a.size(), 1u);
  EXPECT_EQ(on_a[0].origin, "local");
  EXPECT_EQ(on_a[0].id, entry.id) << "B keeps the clip under the id A gave it";
  EXPECT_EQ(history_of(b).size(), 1u);
}

// Another program's bitmap on this computer's clipboard is decoded by the
// picture decoder, never in the device's process: it leaves as a PNG of its
// pixels, its local entry's thumbnail follows; with no decoder that starts
// it is not taken at all.
TEST_F(ClipRoad, ACopiedBitmapIsDecodedByThePictureDecoder) {
  settle();
  app::image::Image pic{3, 2, crypto::Bytes(24, 0)};
  for (std::size_t i = 0; i < pic.pixels.size(); ++i) pic.pixels[i] = static_cast<std::uint8_t>(40 * i + 7) | 1;
  for (std::size_t i = 3; i < pic.pixels.size(); i += 4) pic.pixels[i] = 255;
  const crypto::Bytes dib = *app::image::encode_dibv5(pic);

  a.options.picture_decoder = (a.folder / "no-decoder-here").string();
  a.board.put({{app::clipboard::ClipFormat::kDibV5, dib}});
  ASSERT_TRUE(a.clipboard_checked());
  EXPECT_TRUE(history_of(a).empty()) << "nothing decoded it here";

  a.options.picture_decoder = test::built_decoder_program();
  a.board.put({{app::clipboard::ClipFormat::kDibV5, dib}});
  ASSERT_TRUE(eventually([&] { return history_of(b).size() == 1; }));
  auto now = b.clipboard_now();
  ASSERT_TRUE(now.has_value());
  const auto& png = std::get<app::clipboard::ClipPicture>(*now);
  EXPECT_EQ(test::clip_summary(*now), test::clip_summary(app::clipboard::ClipContent{app::clipboard::ClipPicture{
                                    *app::image::encode_png(pic), 3, 2}}));
  EXPECT_EQ(png.width, 3u);
  ASSERT_TRUE(eventually([&] {
    const auto on_a = history_of(a);
    return on_a.size() == 1 && on_a[0].thumb.has_value();
  })) << "the local entry's thumbnail follows";
}

TEST_F(ClipRoad, CopiedFilesAreSavedOnTheReceiver) {
  test::TempFolder source;
  const fs::path first = source.path() / "a.txt";
  const fs::path second = source.path() / "sub" / "a.txt";
  fs::create_directories(second.parent_path());
  test::write_file(first, "first file");
  test::write_file(second, "second");
  settle();
  a.board.put({{app::clipboard::ClipFormat::kFileList, app::clipboard::build_drop_files({first.string(), second.string()})}});

  ASSERT_TRUE(eventually([&] { return history_of(b).size() == 1; }));
  const auto entry = history_of(b)[0];
  EXPECT_EQ(entry.kind, "files");
  EXPECT_EQ(entry.origin, "remote");
  const fs::path folder = b.state->data_dir / "clipfiles" / entry.id;
  EXPECT_EQ(test::read_file(folder / "a.txt"), "first file");
  EXPECT_EQ(test::read_file(folder / "2 a.txt"), "second");
  auto now = b.clipboard_now();
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(std::get<app::clipboard::ClipFileList>(*now).paths, (std::vector<fs::path>{folder / "a.txt", folder / "2 a.txt"}));

  ASSERT_TRUE(b.clipboard_checked());
  ASSERT_TRUE(a.clipboard_checked());
  ASSERT_TRUE(eventually([&] { return b.app_runtime->task_count() == 0; }));
  EXPECT_EQ(history_of(b).size(), 1u);
  EXPECT_EQ(history_of(a).size(), 1u) << "the received files are not shared back";
}

TEST_F(ClipRoad, SyncOffOnTheReceiverShowsInTheSendersPeerEntry) {
  b.state->sync_enabled = false;
  groups::seed_peers_from_groups(*a.state);
  settle();
  a.board.put({{app::clipboard::ClipFormat::kText, *app::clipboard::utf8_to_utf16le_block("not now")}});
  ASSERT_TRUE(eventually([&] {
    auto peers = a.state->peers.lock();
    auto it = peers->find(kIdB);
    return it != peers->end() && it->second.last_ok == std::optional<bool>(false);
  }));
  auto peers = a.state->peers.lock();
  EXPECT_EQ((*peers)[kIdB].last_error, std::optional<std::string>("синхронизация выключена на получателе"));
  EXPECT_TRUE(history_of(b).empty());
}

}  // namespace
