// A decoder that cannot start is this device's fault: a member's picture is
// refused as this device's failure to store it (not stored, so a later
// catch-up brings it again), never as a picture that does not decode; an
// image clip gets the decoder's own error; a copy of a history picture
// fails with it too. The log and the user hear of it once, until a decoder
// starts again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/chat/chat.h"
#include "app/clipsync/clipsync.h"
#include "app/clipsync/history_commands.h"
#include "app/clipsync/incoming_clip.h"
#include "app/pictures/pictures.h"
#include "core/crypto/sha256.h"
#include "support/decoder_program.h"
#include "support/image_bytes.h"
#include "support/log_capture.h"
#include "support/test_device.h"

namespace qf::test {
namespace {

namespace fs = std::filesystem;
using app::pictures::PictureSender;

class DecoderStart : public ::testing::Test {
 protected:
  DecoderStart() {
    make_shared_group("g", "Группа", {&d});
    fs::create_directories(app::chat::chat_files_dir(app::chat::chat_dir(*d.state)));
    // A decoder file that may not be run.
    broken = d.folder / "quillfern-decoder";
    d.folder.write("quillfern-decoder", "#!/bin/sh\n");
    fs::permissions(broken, fs::perms::owner_read | fs::perms::owner_write);
    d.options.picture_decoder = broken.string();
  }

  // A member's chat picture, sent from its address.
  TextResult<void> receive_picture(const std::string& id) {
    const crypto::Bytes png = png_of(app::image::Image{16, 16, crypto::Bytes(16 * 16 * 4, 0x80)});
    msg::ChatMeta meta;
    meta.id = id;
    meta.created_at = 1'700'000'000'000;
    meta.device_id = "member";
    meta.device_name = "M";
    meta.file_name = id + ".png";
    meta.file_len = png.size();
    meta.file_size = png.size();
    meta.sha256 = crypto::sha256_hex(png);
    return d.run(app::chat::store_received_chat_off_network(d.handle(), PictureSender{"address 127.0.0.2", true}, "g",
                                                            meta, png));
  }

  TestRuntime rt;
  TestDevice d{rt, kIdA, "A"};
  fs::path broken;
};

TEST_F(DecoderStart, IsThisDevicesFaultToldOnceUntilItStartsAgain) {
  LogCapture log("pictures");
  const std::string cannot = "picture decoder " + broken.string() + " cannot start: Permission denied";
  for (const char* id : {"pic-1", "pic-2"}) {
    SCOPED_TRACE(id);
    auto stored = receive_picture(id);
    ASSERT_FALSE(stored.has_value()) << "not stored: a later catch-up brings it";
    EXPECT_EQ(stored.error(), app::chat::save_file_error(cannot));
  }
  EXPECT_TRUE(app::chat::chat_snapshot(*d.state, "g").empty());

  // An image clip: refused with the decoder's own error, not as a bad
  // picture.
  msg::ClipMeta clip;
  clip.id = "0b1c2d3e-4f50-4617-8899-aabbccddee01";
  clip.kind = msg::ClipKind::kImage;
  const crypto::Bytes png = png_of(app::image::Image{4, 4, crypto::Bytes(64, 0x40)});
  auto placed = d.run(app::clipsync::receive_clip_blocking(d.handle(), PictureSender{"address 127.0.0.2", true}, "M",
                                                           clip, proto::Payload(crypto::Bytes(png))));
  ASSERT_FALSE(placed.has_value());
  EXPECT_EQ(placed.error(), cannot);

  // The user's own history picture cannot be copied back: the same error.
  d.start_clipboard();
  app::clipsync::add_to_history(*d.state, d.shell, "own", app::clipboard::ClipPicture{png, 4, 4}, "local", "A");
  auto copied = d.run(app::clipsync::copy_history_item(d.handle(), "own"));
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error(), cannot);

  EXPECT_EQ(d.shell.count("notice"), 1u) << "the user is told once";
  EXPECT_EQ(log.count("error " + cannot), 1u) << "the log is told once";

  // A decoder starts again: pictures are stored; a new failure is told.
  d.options.picture_decoder = built_decoder_program();
  auto again = receive_picture("pic-3");
  ASSERT_TRUE(again.has_value()) << again.error();
  ASSERT_EQ(app::chat::chat_snapshot(*d.state, "g").size(), 1u);
  EXPECT_EQ(app::chat::chat_snapshot(*d.state, "g")[0].kind, "image");
  d.options.picture_decoder = broken.string();
  EXPECT_FALSE(receive_picture("pic-4").has_value());
  EXPECT_EQ(d.shell.count("notice"), 2u) << "told again after it had started";
}

// The program runs the decoder beside itself, and no other: none there is
// a decoder that cannot start, never another program found elsewhere.
TEST(DecoderProgram, IsTheOneBesideTheProgram) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(app::pictures::decoder_program(app::ServiceOptions{}), (self.parent_path() / "quillfern-decoder").string());
  app::ServiceOptions given;
  given.picture_decoder = "/elsewhere/decoder";
  EXPECT_EQ(app::pictures::decoder_program(given), "/elsewhere/decoder") << "a test's own choice";
}

}  // namespace
}  // namespace qf::test
