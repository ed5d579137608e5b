// Two devices in one process: files sent by path on one device are shown,
// copied and opened on the other.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/chat/chat.h"
#include "app/chat/chat_commands.h"
#include "app/image/image.h"
#include "app/platform/private_dir.h"
#include "chat_fixture.h"
#include "core/crypto/encoding.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/image_bytes.h"

namespace qf::test {
namespace {

namespace chat = app::chat;
namespace fs = std::filesystem;

// Sends a picture and a text file from A to B in one call, then works from B's stored records: the
// picture as a data URL, both items through the clipboard, the text file through the shell in both
// modes. The later steps take their item ids from the snapshot the wait fills, so they need both
// records to have arrived with their paths set.
TEST(ChatFilesTwoDevices, SentFilesAreShownCopiedAndOpenedOnTheOtherDevice) {
  TestRuntime rt;
  TestClock clock;
  ChatDevice a{rt, kIdA, "A", clock};
  ChatDevice b{rt, kIdB, "B", clock};
  for (ChatDevice* d : {&a, &b}) {
    d->device.install_groups();
    d->device.listen();
  }
  make_shared_group("g", "Группа", {&a.device, &b.device});
  use_own_temp_base(b.device);
  b.device.start_clipboard();

  // 3 by 2 pixels at four bytes each make the 24 bytes.
  app::image::Image pic{3, 2, crypto::Bytes(24, 0)};
  // The product is taken before the |, so index 2 gives 22 | 3 = 23, and the last index gives 253
  // | 3 = 255, which still fits a byte.
  for (std::size_t i = 0; i < pic.pixels.size(); ++i) pic.pixels[i] = static_cast<std::uint8_t>(i * 11 | 3);
  const crypto::Bytes png = png_of(pic);
  fs::create_directories(a.device.folder / "out");
  const fs::path picture = a.device.folder.write("out/photo.png", std::string(png.begin(), png.end()));
  const fs::path notes = a.device.folder.write("out/notes.txt", "some notes");
  auto sent = chat::send_paths_to_chat(a.device.handle(), "g", {picture.string(), notes.string()}, "look");
  ASSERT_TRUE(sent) << sent.error();

  std::vector<chat::ChatRecord> on_b;
  ASSERT_TRUE(eventually([&] {
    on_b = chat::chat_snapshot(*b.device.state, "g");
    return on_b.size() == 2 && on_b[0].file_path && on_b[1].file_path;
  }));
  // Both items carry the same time (the test's clock stands still), so B
  // stores them in the order they arrive.
  if (on_b[0].file_name != "photo.png") std::swap(on_b[0], on_b[1]);
  // These refer into on_b, so the vector must stay unchanged until the last loop is done.
  const chat::ChatRecord& pic_item = on_b[0];
  const chat::ChatRecord& file_item = on_b[1];
  EXPECT_EQ(pic_item.file_name, "photo.png");
  EXPECT_EQ(pic_item.kind, "image");
  EXPECT_EQ(file_item.kind, "file");
  EXPECT_EQ(file_item.text, "look");

  auto url = chat::chat_image_url(*b.device.state, "g", pic_item.id);
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, "data:image/png;base64," + crypto::base64_encode(png));

  ASSERT_TRUE(b.device.run(chat::copy_chat_item(b.device.handle(), "g", file_item.id)));
  auto now = b.device.clipboard_now();
  ASSERT_TRUE(now);
  // This points into now, so it is valid only until now is assigned again for the picture.
  const auto* files = std::get_if<app::clipboard::ClipFileList>(&*now);
  ASSERT_NE(files, nullptr);
  ASSERT_EQ(files->paths.size(), 1u);
  EXPECT_EQ(files->paths[0].filename(), "notes.txt");
  EXPECT_EQ(read_file(files->paths[0]), "some notes");

  ASSERT_TRUE(b.device.run(chat::copy_chat_item(b.device.handle(), "g", pic_item.id)));
  now = b.device.clipboard_now();
  ASSERT_TRUE(now);
  const auto* clip_pic = std::get_if<app::clipboard::ClipPicture>(&*now);
  ASSERT_NE(clip_pic, nullptr);
  // Pixels are compared rather than bytes: the clipboard may hold another encoding of the same
  // picture.
  auto decoded = app::image::decode_image_bytes(clip_pic->bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->pixels, pic.pixels);

  // The closing slash keeps the prefix check from accepting a sibling folder whose name merely
  // starts with "files".
  const std::string files_dir = (b.device.folder / "chat" / "files").string() + "/";
  for (bool reveal : {false, true}) {
    SCOPED_TRACE(reveal);
    // Cleared on each pass, so that the count of one opener call covers this mode alone.
    b.device.shell.clear();
    ASSERT_TRUE(chat::open_chat_file(*b.device.state, b.device.shell, "g", file_item.id, reveal));
    const auto calls = b.device.shell.opener_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, reveal ? "reveal" : "open");
    EXPECT_EQ(calls[0].path, *file_item.file_path);
    EXPECT_TRUE(calls[0].path.starts_with(files_dir)) << calls[0].path;
  }
}

}  // namespace
}  // namespace qf::test
