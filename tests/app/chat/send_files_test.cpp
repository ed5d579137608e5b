// Files into a chat (local paths, base64 uploads, the clipboard's content)
// and pasting the clipboard as paths, against the clipboard thread over an
// in-memory clipboard.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/chat/chat.h"
#include "app/chat/chat_commands.h"
#include "app/clipboard/channel.h"
#include "app/device/device.h"
#include "app/image/image.h"
#include "app/platform/private_dir.h"
#include "chat_fixture.h"
#include "core/crypto/encoding.h"
#include "core/time/time_text.h"
#include "support/decoder_program.h"
#include "support/pictures_here.h"
#include "support/files.h"
#include "support/image_bytes.h"

namespace qf::test {
namespace {

namespace chat = app::chat;
namespace commands = app::commands;
namespace fs = std::filesystem;

// Builds clipboard text as UTF-16 little-endian: each character is followed by a zero byte, and
// two zero bytes close it. "hi" becomes 68 00 69 00 00 00. This works for ASCII input only, where
// the high byte is zero.
std::string utf16_text_block(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  out.append(2, '\0');
  return out;
}

// One device in a group of its own, so what it posts can be read straight from its chat. The
// clipboard thread is not started here: a test calls start_clipboard() before put(), and two tests
// first check the answer given without it.
class ChatFilesIn : public ::testing::Test {
 protected:
  ChatFilesIn() {
    make_shared_group("g", "Группа", {&a.device});
    // Gives the device a temporary folder of the test's own, so pasted files do not land in the
    // machine's shared one and the test can remove and replace that folder.
    tmp_base = use_own_temp_base(a.device);
  }

  std::vector<chat::ChatRecord> records() {
    return chat::chat_snapshot(*a.device.state, "g");
  }
  app::AppHandle app() { return a.device.handle(); }
  // Puts the content on the clipboard through the clipboard thread.
  // A picture with the two forms the picture decoder would make of it.
  void put(app::clipboard::ClipContent content) {
    // Dereferences the channel to the clipboard thread, so start_clipboard() has to come first.
    const auto& tx = *a.device.state->clipboard_tx.get();
    if (const auto* picture = std::get_if<app::clipboard::ClipPicture>(&content)) {
      // A picture is written together with its encoded forms, made here in the test, so filling
      // the clipboard does not depend on the decoder that a test may have switched off. Other
      // content takes the plain write below.
      auto forms = test::encoded_here(*picture);
      ASSERT_TRUE(forms) << forms.error().detail();
      auto written = app::clipboard::clipboard_write_encoded(tx, *picture, std::move(*forms), false);
      ASSERT_TRUE(written) << written.error().detail();
      return;
    }
    auto written = app::clipboard::clipboard_write(tx, std::move(content), false);
    ASSERT_TRUE(written) << written.error().detail();
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    return rt.run(std::move(op));
  }
  // Calls a command the way a window would: finds it in the product's table, reads the JSON
  // arguments, then runs its coroutine. The window label travels with the call, so a test can pose
  // as any window.
  commands::CommandOutcome call_async(std::string_view name, std::string args_json, std::string window = "main") {
    const auto* spec = commands::find_command(app::product_command_table(), name);
    EXPECT_NE(spec, nullptr);
    app::CommandCall call;
    call.name = std::string(name);
    call.args_json = std::move(args_json);
    call.window_label = std::move(window);
    auto args = commands::read_args(*spec, std::move(call));
    // Refused arguments come back as the same error type a running command gives, so the caller
    // checks a single outcome.
    if (!args) return Unexpected<commands::CommandError>{args.error()};
    commands::CommandEnv env;
    env.app.emplace(a.device.handle());
    return rt.run(spec->async(env, std::move(*args)));
  }

  // The device is built from the runtime and the clock, so both are declared before it and outlive
  // it.
  TestRuntime rt;
  TestClock clock;
  ChatDevice a{rt, kIdA, "A", clock};
  fs::path tmp_base;
};

// Whatever a posted picture came from (the clipboard another device's clip
// filled, a received picture's file sent by its path), its preview is the
// picture decoder's: with none that starts, it stays a file, and the user
// is told; with one, it is a picture.
TEST_F(ChatFilesIn, APostedPicturesPreviewComesFromTheDecoder) {
  a.device.start_clipboard();
  // 20 by 10 pixels at four bytes each, 800 bytes. The unequal sides make the width of 20 checked
  // below distinct from the height.
  const app::image::Image pic{20, 10, crypto::Bytes(20 * 10 * 4, 0x60)};
  const crypto::Bytes png = png_of(pic);
  const fs::path received = a.device.folder.write("received.png", std::string(png.begin(), png.end()));
  struct Case {
    // Run twice for each case, first without a decoder and then with one, so the two posts differ
    // in nothing but the decoder.
    std::function<void()> post;
    const char* why;
  };
  const Case cases[] = {
      {[&] {
         put(app::clipboard::ClipPicture{png, 20, 10});
         ASSERT_TRUE(run(chat::send_clipboard_to_chat(app(), "g")));
       },
       "the clipboard, after another device's image clip"},
      {[&] { ASSERT_TRUE(chat::send_paths_to_chat(app(), "g", {received.string()}, std::nullopt)); },
       "a received picture's file by its path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A path where no program exists. The option is changed on a running device, and the next post
    // already goes by it.
    a.device.options.picture_decoder = (a.device.folder / "no-decoder-here").string();
    // Taken before the post, because notices from the earlier case are still counted; what matters
    // is the increase by one.
    const std::size_t notices = a.device.shell.count("notice");
    c.post();
    // The post itself succeeds: a missing decoder costs the preview, not the delivery.
    EXPECT_EQ(records().back().kind, "file") << "nothing decoded it in the device's process";
    EXPECT_EQ(a.device.shell.count("notice"), notices + 1) << "the user is told the decoder cannot start";
    a.device.options.picture_decoder = built_decoder_program();
    c.post();
    EXPECT_EQ(records().back().kind, "image");
    EXPECT_EQ(records().back().width, std::optional<std::uint32_t>(20));
  }
}

// Files are posted one by one, and a failure does not take back those before it. With a file, a
// folder and another file, the first stays in the chat, the folder gives the error and the last is
// not reached.
TEST_F(ChatFilesIn, SendPathsPostsEachFileInOrderUntilTheFirstFailure) {
  fs::create_directories(a.device.folder / "in");
  const fs::path one = a.device.folder.write("in/one.txt", "1");
  const fs::path two = a.device.folder.write("in/two.txt", "22");
  const fs::path three = a.device.folder.write("in/three.txt", "333");
  const fs::path folder = a.device.folder / "in";
  const std::string missing = (a.device.folder / "in" / "missing.txt").string();

  struct Case {
    std::vector<std::string> paths;
    std::optional<std::string> caption;
    // What this case alone adds to the chat, so a list that fails midway still names the files
    // posted before the failure.
    std::vector<std::pair<std::string, std::string>> posted;  // file name, text
    std::string error;
    const char* why;
  };
  const Case cases[] = {
      {{one, two, three}, "  word \n", {{"one.txt", ""}, {"two.txt", ""}, {"three.txt", "word"}}, "",
       "the trimmed caption goes on the last file only"},
      {{one, folder, three}, std::nullopt, {{"one.txt", ""}},
       "«" + folder.string() + "» — это папка; отправлять можно только файлы", "a folder stops the list"},
      {{}, "dropped", {}, "", "an empty list posts nothing"},
      {{missing}, std::nullopt, {}, missing + ": No such file or directory (os error 2)", "a path that is not there"},
      {{folder.string() + "/two.txt/"}, std::nullopt, {}, folder.string() + "/two.txt/: Not a directory (os error 20)",
       "a file named as a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The chat is shared by the cases, so only the records from this index on belong to the
    // current one.
    const std::size_t before = records().size();
    auto done = chat::send_paths_to_chat(app(), "g", c.paths, c.caption);
    if (c.error.empty()) {
      EXPECT_TRUE(done) << done.error();
    } else {
      ASSERT_FALSE(done);
      // The full text is compared: it has to name the path exactly as given, trailing slash
      // included, so the user can tell which file stopped the list.
      EXPECT_EQ(done.error(), c.error);
    }
    auto all = records();
    std::vector<std::pair<std::string, std::string>> posted;
    for (std::size_t i = before; i < all.size(); ++i) posted.emplace_back(all[i].file_name.value_or(""), all[i].text);
    EXPECT_EQ(posted, c.posted);
  }
}

// The limit is inclusive: a file of exactly kMaxAttachmentBytes is sent and one byte more is
// refused.
TEST_F(ChatFilesIn, SizeLimitIsOneHundredMebibytes) {
  const fs::path exact = a.device.folder / "exact.bin";
  const fs::path over = a.device.folder / "over.bin";
  // Sparse files have the full length without the test having to write 100 MiB of content.
  sparse_file(exact, chat::kMaxAttachmentBytes);
  sparse_file(over, chat::kMaxAttachmentBytes + 1);
  auto sent = chat::send_paths_to_chat(app(), "g", {exact.string()}, std::nullopt);
  EXPECT_TRUE(sent) << sent.error();
  auto refused = chat::send_paths_to_chat(app(), "g", {over.string()}, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "файл больше 100 МБ");
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0].file_size, chat::kMaxAttachmentBytes);
}

// Decoding is strict: "aGk=" gives "hi", while the same text without its padding is refused and
// not repaired.
TEST_F(ChatFilesIn, Base64Upload) {
  struct Case {
    std::string data;
    std::string error_prefix;  // "" : posted
    const char* why;
  };
  const Case cases[] = {
      {"aGk=", "", "padded base64"},
      {"aGk", "файл повреждён: ", "the closing \"=\" left out"},
      {"a*k=", "файл повреждён: ", "a character outside the alphabet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto done = chat::send_file_b64_to_chat(app(), "g", "up.txt", c.data, "  cap  ");
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(done) << done.error();
      const auto last = records().back();
      EXPECT_EQ(last.file_name, "up.txt");
      // The caption is trimmed here, as it is for files sent by path.
      EXPECT_EQ(last.text, "cap");
      EXPECT_EQ(read_file(*last.file_path), "hi");
    } else {
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().starts_with(c.error_prefix)) << done.error();
    }
  }
  // The one record is the valid upload's; neither refused one left anything behind.
  EXPECT_EQ(records().size(), 1u);
}

TEST_F(ChatFilesIn, SendClipboardPostsWhatItHolds) {
  // Before the clipboard thread runs, the call answers with an error at once instead of waiting
  // for it.
  auto not_ready = run(chat::send_clipboard_to_chat(app(), "g"));
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error(), "clipboard not ready");

  a.device.start_clipboard();
  fs::create_directories(a.device.folder / "c");
  const fs::path f1 = a.device.folder.write("c/one.txt", "1");
  const fs::path f2 = a.device.folder.write("c/two.txt", "2");
  app::image::Image pic{2, 2, crypto::Bytes(16, 0x80)};

  put(app::clipboard::ClipText{"  copied text "});
  auto text_sent = run(chat::send_clipboard_to_chat(app(), "g"));
  ASSERT_TRUE(text_sent) << text_sent.error();
  ASSERT_FALSE(records().empty());
  EXPECT_EQ(records().back().text, "  copied text ") << "clipboard text is sent untrimmed";
  EXPECT_FALSE(records().back().file_name);

  // The picture's name is made from this clock. The value lies 50,709 seconds into its UTC day,
  // which is 14:05:09, hence "14-05-09" in the name below.
  clock.set(1'700'057'109'000);  // 2023-11-15 14:05:09 UTC, after the items before
  put(app::clipboard::ClipPicture{png_of(pic), 2, 2});
  ASSERT_TRUE(run(chat::send_clipboard_to_chat(app(), "g")));
  EXPECT_EQ(records().back().file_name, "Снимок 14-05-09.png");
  EXPECT_EQ(records().back().kind, "image");
  EXPECT_EQ(records().back().text, "");

  put(app::clipboard::ClipFileList{{f1, f2}});
  // Two files become two records, so the checks below index from here instead of using back().
  const std::size_t before = records().size();
  ASSERT_TRUE(run(chat::send_clipboard_to_chat(app(), "g")));
  ASSERT_EQ(records().size(), before + 2);
  EXPECT_EQ(records()[before].file_name, "one.txt");
  EXPECT_EQ(records()[before + 1].file_name, "two.txt");
  EXPECT_EQ(records()[before + 1].text, "");

  // A password manager's entry reads as nothing.
  {
    // Goes straight onto the in-memory board and not through put(), because the text needs a
    // second format beside it. The presence of that format is what hides the text from reading.
    auto block = utf16_text_block("secret");
    a.device.board.put({{app::clipboard::ClipFormat::kText, crypto::Bytes(block.begin(), block.end())},
                        {app::clipboard::ClipFormat::kExcludeFromMonitor, crypto::Bytes{1, 0, 0, 0}}});
  }
  auto concealed = run(chat::send_clipboard_to_chat(app(), "g"));
  ASSERT_FALSE(concealed);
  // One message serves both an empty clipboard and a concealed one, so it does not reveal which of
  // them it was.
  EXPECT_EQ(concealed.error(), "буфер пуст (или там пароль — такое не отправляется)");
}

TEST_F(ChatFilesIn, SendChatPathsOnlyFromTheMainWindow) {
  const fs::path f = a.device.folder.write("secret.txt", "s");
  // The path is pasted into the JSON as it is, which works as long as it holds no quotes or
  // backslashes.
  const std::string args = R"({"groupId":"g","paths":[")" + f.string() + R"("]})";
  // An empty label is refused too, so a call that does not say where it comes from is not taken
  // for the main window.
  for (const char* window : {"pet", "petfloor", ""}) {
    SCOPED_TRACE(window);
    auto refused = call_async("send_chat_paths", args, window);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, commands::kMainWindowOnly);
  }
  EXPECT_TRUE(records().empty());
  // The same arguments now pass, which shows that the window label alone caused the refusals
  // above.
  auto sent = call_async("send_chat_paths", args, "main");
  EXPECT_TRUE(sent) << sent.error().text;
  EXPECT_EQ(records().size(), 1u);
}

// The second argument says whether a picture may be saved to a file and given back as a path. File
// lists give their paths with either value.
TEST_F(ChatFilesIn, PasteFilesGivesPathsToAttach) {
  auto not_ready = run(chat::paste_clipboard_files(app(), true));
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error(), "clipboard not ready");

  a.device.start_clipboard();
  fs::create_directories(a.device.folder / "p");
  const fs::path f1 = a.device.folder.write("p/one.txt", "1");
  const fs::path f2 = a.device.folder.write("p/two.txt", "2");
  // The folder the device is expected to use, with the effective user id in its path so that users
  // sharing one temporary folder stay apart.
  const fs::path paste_root = tmp_base / ("quillfern-" + std::to_string(::geteuid())) / "Quillfern-paste";
  // Single pixels of different colours, both fully opaque, so the two pasted files can be told
  // apart after decoding.
  app::image::Image pic1{1, 1, crypto::Bytes{1, 2, 3, 255}};
  app::image::Image pic2{1, 1, crypto::Bytes{9, 8, 7, 255}};

  using Paths = std::vector<std::string>;
  put(app::clipboard::ClipText{"words"});
  EXPECT_EQ(*run(chat::paste_clipboard_files(app(), true)), Paths{}) << "text gives no paths";
  put(app::clipboard::ClipFileList{{f1, a.device.folder / "p", a.device.folder / "gone.txt", f2}});
  EXPECT_EQ(*run(chat::paste_clipboard_files(app(), false)), (Paths{f1.string(), f2.string()}))
      << "only the regular files that exist, in order";
  put(app::clipboard::ClipPicture{png_of(pic1), 1, 1});
  EXPECT_EQ(*run(chat::paste_clipboard_files(app(), false)), Paths{}) << "a picture without images";
  // With pictures turned off, not even the folder is created.
  EXPECT_FALSE(fs::exists(paste_root));

  // Two pastes within one second: the same visible name, two files.
  const std::string name = "Снимок " + utc_time_hms(clock.now->load()) + ".png";
  // The clipboard still holds the first picture from above; this paste has to run before the next
  // put() replaces it.
  auto first = run(chat::paste_clipboard_files(app(), true));
  put(app::clipboard::ClipPicture{png_of(pic2), 1, 1});
  auto second = run(chat::paste_clipboard_files(app(), true));
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->size(), 1u);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_NE((*first)[0], (*second)[0]);
  for (const auto& p : {(*first)[0], (*second)[0]}) {
    EXPECT_EQ(fs::path(p).filename().string(), name);
    // Two levels up is the root, so each paste has a folder of its own inside it. That is how
    // equal names avoid overwriting each other.
    EXPECT_EQ(fs::path(p).parent_path().parent_path(), paste_root);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask keeps the special bits as well as the permissions, so the file must be readable and
    // writable by its owner with nothing else set.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // PNG is lossless, so the decoded pixels must equal the originals. A file that fails to decode
  // gives no pixels and fails the comparison.
  const auto clip_png = [&](const std::string& p) {
    const std::string bytes = read_file(p);
    auto decoded = app::image::decode_image_bytes(crypto::Bytes(bytes.begin(), bytes.end()));
    return decoded ? decoded->pixels : crypto::Bytes{};
  };
  EXPECT_EQ(clip_png((*first)[0]), pic1.pixels);
  EXPECT_EQ(clip_png((*second)[0]), pic2.pixels);

  // A link planted in place of the paste folder is refused, never followed.
  fs::remove_all(paste_root);
  const fs::path elsewhere = a.device.folder / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, paste_root);
  auto refused = run(chat::paste_clipboard_files(app(), true));
  ASSERT_FALSE(refused);
  // Looks just for the system error's marker, since the exact wording depends on how the folder is
  // opened.
  EXPECT_NE(refused.error().find("os error"), std::string::npos) << refused.error();
  // The target of the link stays empty, so the refusal came before anything was written through
  // it.
  EXPECT_TRUE(file_names(elsewhere).empty());
}

}  // namespace
}  // namespace qf::test
