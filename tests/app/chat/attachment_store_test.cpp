// The file of a stored chat item: the lookup that keeps to "chat/files",
// the full-size picture, copies to the clipboard (through the clipboard
// thread over an in-memory clipboard) and the hand-off to the opener.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/chat/chat.h"
#include "app/chat/internal.h"
#include "app/chat/chat_commands.h"
#include "app/clipsync/clipsync.h"
#include "app/image/image.h"
#include "app/platform/private_dir.h"
#include "chat_fixture.h"
#include "core/crypto/encoding.h"
#include "support/files.h"
#include "support/image_bytes.h"

namespace qf::test {
namespace {

namespace chat = app::chat;
namespace fs = std::filesystem;

// The pixels are a fixed ramp, four bytes each: byte i holds i * 7 modulo 256, so a 3 by 2 picture
// has 24 bytes running 0, 7, 14 up to 161. The same size gives the same picture on every call,
// which lets a test encode it again and compare. The width is widened to size_t before the
// multiplication, so that a large product does not wrap at 32 bits.
app::image::Image att_picture(std::uint32_t w, std::uint32_t h) {
  app::image::Image img{w, h, {}};
  img.pixels.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 7);
  return img;
}

// Uses lstat, so a link is reported as itself and not as what it points to. The mask keeps the
// setuid, setgid and sticky bits beside the nine permission bits, so a comparison with 0700 also
// fails when one of those is set. If lstat fails, the test is marked failed and the zeroed struct
// yields 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// One device in group "g" with a temporary base of its own. Items get in by two ways: store()
// writes a record as if B had sent it, whatever its path points to, while post_file() goes through
// the real sending code and yields the new item's id. Tests of odd or missing paths need the
// first, tests of file contents mostly use the second.
class ChatAttachments : public ::testing::Test {
 protected:
  ChatAttachments() {
    make_shared_group("g", "Группа", {&a.device});
    tmp_base = use_own_temp_base(a.device);
  }

  app::AppState& state() { return *a.device.state; }
  fs::path files_dir() { return a.device.folder / "chat" / "files"; }
  // The per-user folder carries the effective user id in its name, so user 1000 gets a folder
  // ending in "-1000". The tests build the expected path here by themselves, so a change of this
  // layout in the code under test shows up as a failure.
  fs::path copy_root() { return tmp_base / ("quillfern-" + std::to_string(::geteuid())) / "Quillfern-copy"; }

  // Stores a record as it stands, path and all.
  void store(chat::ChatRecord r) {
    // Moves the clock on by a second for each record, so no two stored this way share a creation
    // time.
    clock.advance(1'000);
    // Sender and time are overwritten whatever the caller set; id, kind, name, path and text pass
    // through untouched.
    r.device_id = kIdB;
    r.device_name = "B";
    r.created_at = clock.now->load();
    // The lock lives until the function returns, which covers the append below.
    auto s = chat::chat_store(state()).lock();
    chat::append_chat_record(*s, "g", std::move(r));
  }
  // Fills in only what the caller chooses. Sender and creation time are left for store(), or for
  // the test itself, and without a path file_path stays unset, which stands for a file that is not
  // on this device.
  chat::ChatRecord file_record(std::string id, std::string kind, std::optional<std::string> name,
                              std::optional<fs::path> path, std::string text = {}) {
    chat::ChatRecord r;
    r.id = std::move(id);
    r.kind = std::move(kind);
    r.file_name = std::move(name);
    if (path) r.file_path = path->string();
    r.text = std::move(text);
    return r;
  }
  // Posts a file from this device (stored in "chat/files").
  std::string post_file(std::string name, std::string_view bytes, std::string text = {}) {
    // The bytes come as a string_view, so a plain literal ends at its first NUL. Contents that
    // need bytes after a NUL are passed as a std::string with an explicit length.
    clock.advance(1'000);
    auto sent = chat::send_chat_message(a.device.handle(), "g", std::move(text),
                                        chat::ChatAttachment{std::move(name), crypto::Bytes(bytes.begin(), bytes.end())},
                                        {});
    EXPECT_TRUE(sent) << (sent ? "" : sent.error());
    // A failed post is recorded above and gives an empty id. The helper returns a value, so it
    // cannot use the ASSERT macros to stop the test.
    return sent ? sent->id : std::string();
  }

  TestRuntime rt;
  TestClock clock;
  ChatDevice a{rt, kIdA, "A", clock};
  fs::path tmp_base;
};

// Replacement goes by character, not by byte: the two bytes C2 85 of one C1 control become a
// single "_", and so do the three bytes of U+202E. The fallback "file" is for names that are
// empty, blank, "." or "..", which could not serve as a file name of their own.
TEST(CopyFileName, CleansTheNameOfACopyWithoutCuttingIt) {
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xf0\x9d\x92\x9c";  // 400 bytes of one letter
  struct Case {
    std::string in;
    std::string out;
    const char* why;
  };
  // Some literals are split after a hex escape because the escape would otherwise swallow the next
  // letter: "\x01" followed by c would read as the single byte 1C.
  const Case cases[] = {
      {"report.txt", "report.txt", "an ordinary name stays"},
      {"a/b\\c.txt", "a_b_c.txt", "slashes and backslashes become _, the folder part stays"},
      {"<>:\"|?*.bin", "_______.bin", "all nine reserved characters, one _ each"},
      {"a\tb\x01" "c\x7f" "d\xc2\x85" "e", "a_b_c_d_e", "C0 controls, DEL and C1 controls"},
      {"x\xc2\xa0y", "x\xc2\xa0y", "U+00A0 is no control"},
      {"invoice\u202Efdp.html", "invoice_fdp.html", "a direction control, which would turn the end around"},
      {"", "file", "empty"},
      {"  \xe2\x80\x83", "file", "white space only"},
      {" a. ", " a. ", "white space and dots at the ends stay"},
      {".", "file", "the folder itself"},
      {"..", "file", "the folder above"},
      {"...", "...", "three dots name no folder"},
      {".hidden", ".hidden", "a leading dot stays"},
      {std::string(300, 'a'), std::string(300, 'a'), "a long name is not cut"},
      {wide, wide, "nor is a long name of wide letters"},
      {"\xff" "a", "\xef\xbf\xbd" "a", "a byte that is no UTF-8 is repaired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(chat::copy_file_name(c.in), c.out);
  }
}

// The refused files "sibling" and "climb" do exist on disk, so their errors come from where they
// lie and not from their absence. "files2" is there because its path begins with the same
// characters as "files": a plain prefix comparison without the separator would let it through.
TEST_F(ChatAttachments, FindChatFileKeepsToTheFilesFolder) {
  fs::create_directories(a.device.folder / "chat" / "files2");
  const fs::path sibling = a.device.folder.write("chat/files2/x.txt", "x");
  // A path inside the right folder that is never written, so only the missing file can cause the
  // refusal.
  const fs::path gone = files_dir() / "gone.txt";
  const fs::path here = a.device.folder.write("chat/files/here.txt", "here");
  const fs::path secret = a.device.folder.write("secret.txt", "secret");
  store(file_record("no-path", "file", "n.txt", std::nullopt));
  store(file_record("sibling", "file", "x.txt", sibling));
  store(file_record("gone", "file", "gone.txt", gone));
  // From "chat/files" two steps up lead to the device folder, where secret.txt was just written.
  // The path begins with the permitted folder as text and leaves it only once the ".." parts are
  // resolved.
  store(file_record("climb", "file", "s.txt", files_dir() / ".." / ".." / "secret.txt"));
  store(file_record("here", "file", "here.txt", here));

  struct Case {
    const char* group;
    const char* id;
    std::string expected;  // an error text, or "" for the path of `here`
    const char* why;
  };
  // A file outside the folder and a deleted one give the same error text. The row for group
  // "other" uses an id that exists in "g", which shows that the lookup goes by group as well as by
  // id.
  const Case cases[] = {
      {"g", "nope", "сообщение не найдено", "no such item"},
      {"other", "here", "сообщение не найдено", "a group without a chat"},
      {"g", "no-path", "файла нет на этом устройстве", "the file is not on this device"},
      {"g", "sibling", "файл не найден", "\"files2\" beside \"files\" is not inside it"},
      {"g", "gone", "файл не найден", "the file was deleted"},
      {"g", "climb", "файл не найден", "\"..\" after the folder climbs out of it"},
      {"g", "here", "", "a file inside the folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto found = chat::find_chat_file(state(), c.group, c.id);
    if (c.expected.empty()) {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(*found, here);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), c.expected);
    }
  }
  (void)secret;
}

// The media type is picked in three steps: recognised bytes first, then the extension, then
// image/jpeg when neither says anything. So PNG bytes named p.jpeg give image/png, while plain
// words named doc.jpeg give image/jpeg.
TEST_F(ChatAttachments, ChatImageServesTheWholeFileWithItsMediaType) {
  const crypto::Bytes png = png_of(att_picture(3, 2));
  const std::string png_text(png.begin(), png.end());
  struct Case {
    std::string name;
    std::string bytes;
    std::string media_type;
    const char* why;
  };
  const Case cases[] = {
      {"p.PNG", png_text, "image/png", "a PNG under an upper-case extension"},
      {"p.jpeg", png_text, "image/png", "the bytes decide over the extension"},
      {"doc.jpeg", "plain words", "image/jpeg", "unknown bytes fall back to the extension"},
      {"scan.tiff", "II*\0", "image/jpeg", "an unlisted extension"},
      {"photo.heif", "....ftypheic", "image/heic", "heif maps to image/heic"},
      {"noext", "plain", "image/jpeg", "no extension"},
      {"notes.gif", "text", "image/gif", "a document under a picture extension"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string id = post_file(c.name, c.bytes);
    auto url = chat::chat_image_url(state(), "g", id);
    ASSERT_TRUE(url) << url.error();
    const std::string prefix = "data:" + c.media_type + ";base64,";
    // Must stop the test on a mismatch: the substr below throws if the URL is shorter than the
    // prefix.
    ASSERT_TRUE(url->starts_with(prefix)) << url->substr(0, 40);
    auto decoded = crypto::base64_decode(std::string_view(*url).substr(prefix.size()));
    ASSERT_TRUE(decoded);
    // Comparing the decoded bytes with those posted shows that the file is served as it is, not
    // scaled or encoded anew.
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.bytes);
  }
}

// The bound is inclusive: a file of exactly the limit is served, one byte more is refused outright
// instead of being cut.
TEST_F(ChatAttachments, ChatImageSizeLimitIsFortyMebibytes) {
  const fs::path exact = files_dir() / "exact.png";
  const fs::path over = files_dir() / "over.png";
  sparse_file(exact, chat::kMaxImageViewBytes);
  sparse_file(over, chat::kMaxImageViewBytes + 1);
  store(file_record("exact", "image", "exact.png", exact));
  store(file_record("over", "image", "over.png", over));

  auto served = chat::chat_image_url(state(), "g", "exact");
  ASSERT_TRUE(served) << served.error();
  // The size is written out as 40 * 1024 * 1024 = 41,943,040 and not taken from the constant, so
  // changing the limit fails here. Base64 turns each started group of three bytes into four
  // characters: 13,981,014 groups make 55,924,056, plus 22 for the prefix.
  EXPECT_EQ(served->size(), std::string("data:image/png;base64,").size() + (41'943'040 + 2) / 3 * 4);

  auto refused = chat::chat_image_url(state(), "g", "over");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "картинка слишком большая для просмотра");
}

// The steps build on each other: the copies made by the table are reused, edited and checked for
// their modes further down, so the order of the parts matters.
TEST_F(ChatAttachments, CopyChatItemPutsEachKindOnTheClipboard) {
  a.device.start_clipboard();
  const app::image::Image pic = att_picture(5, 4);
  const crypto::Bytes jpeg_like = png_of(pic);
  const std::string file_id = post_file("a<b>:c.txt", "content", "caption is ignored");
  const std::string blank_id = post_file("   ", "blank name");
  const std::string dots_id = post_file("x", "dots");
  {
    // A name that only a stored record can carry: ".." would name the
    // folder above the copy.
    auto s = chat::chat_store(state()).lock();
    // The loop takes references, since it changes the stored record itself. The enclosing block
    // drops the lock before the calls that follow work on the same store.
    for (auto& r : chat::load_chat(*s, "g").messages) {
      if (r.id == dots_id) r.file_name = "..";
    }
  }
  const std::string image_id = post_file("pic.png", std::string(jpeg_like.begin(), jpeg_like.end()), "text too");
  store(file_record("text", "text", std::nullopt, std::nullopt, "hello"));
  store(file_record("empty", "text", std::nullopt, std::nullopt, ""));

  struct Case {
    std::string id;
    std::optional<app::clipboard::ClipContent> expected;  // none: an error
    std::string error;
    const char* why;
  };
  // The folder of a copy is normally named by the first 8 characters of the item's id, which keeps
  // equal file names of different items apart in most cases. The fallback for a clash is checked
  // below.
  const auto copy = [&](const std::string& id, const char* name) {
    return copy_root() / id.substr(0, 8) / name;
  };
  // In the first row "a<b>:c.txt" becomes "a_b__c.txt": one underscore for "<", then one each for
  // ">" and ":". The posted caption must not show up beside the file or the picture, as each
  // expected value holds a single kind of content.
  const Case cases[] = {
      {file_id, app::clipboard::ClipFileList{{copy(file_id, "a_b__c.txt")}}, "", "a file item: its cleaned copy, no text"},
      {blank_id, app::clipboard::ClipFileList{{copy(blank_id, "file")}}, "", "a blank name becomes \"file\""},
      {dots_id, app::clipboard::ClipFileList{{copy(dots_id, "file")}}, "", "\"..\" becomes \"file\""},
      {image_id, app::clipboard::ClipPicture{png_of(pic), 5, 4}, "", "a picture as PNG, no text"},
      {"text", app::clipboard::ClipText{"hello"}, "", "a text item's text"},
      {"empty", std::nullopt, "здесь нечего копировать — откройте файл", "an empty text"},
      {"nope", std::nullopt, "сообщение не найдено", "no such item"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto done = a.device.run(chat::copy_chat_item(a.device.handle(), "g", c.id));
    if (!c.expected) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), c.error);
      // Rows that expect an error end here; what the clipboard holds after a refusal is not looked
      // at.
      continue;
    }
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(clip_summary(a.device.clipboard_now()), clip_summary(*c.expected));
  }
  EXPECT_EQ(read_file(copy(file_id, "a_b__c.txt")), "content");

  // Copies go through the clipboard thread as already seen: none of them
  // enters the history.
  ASSERT_TRUE(a.device.clipboard_checked());
  // Five rows have put something on the clipboard by now, so an empty history means that none of
  // them was recorded.
  EXPECT_TRUE(app::clipsync::history_entries(state()).empty());

  // A copy made once is reused while it holds the item's bytes; one changed
  // since stays as it is, and the item's bytes go to a copy of their own.
  ASSERT_TRUE(a.device.run(chat::copy_chat_item(a.device.handle(), "g", file_id)));
  EXPECT_EQ(clip_summary(a.device.clipboard_now()),
            clip_summary(app::clipboard::ClipContent{app::clipboard::ClipFileList{{copy(file_id, "a_b__c.txt")}}}));
  // The edit differs from the item's "content" in both length and bytes, so the copy no longer
  // counts as the item's own.
  write_file(copy(file_id, "a_b__c.txt"), "edited copy");
  ASSERT_TRUE(a.device.run(chat::copy_chat_item(a.device.handle(), "g", file_id)));
  // The second choice of folder is the whole id instead of its first 8 characters. Both lie
  // directly under the copy root, so the two copies can keep the same file name.
  const fs::path fresh = copy_root() / file_id / "a_b__c.txt";
  EXPECT_EQ(clip_summary(a.device.clipboard_now()),
            clip_summary(app::clipboard::ClipContent{app::clipboard::ClipFileList{{fresh}}}));
  EXPECT_EQ(read_file(fresh), "content");
  // Whatever the user did to the earlier copy must survive; writing the item's bytes over it would
  // lose that work.
  EXPECT_EQ(read_file(copy(file_id, "a_b__c.txt")), "edited copy");

  // Folders and files of the copy are the user's alone.
  EXPECT_EQ(mode_of(copy_root().parent_path()), 0700u);
  // A link put in place of the folder would fail here as well, because mode_of() looks at the link
  // itself.
  EXPECT_EQ(mode_of(copy_root()), 0700u);
  EXPECT_EQ(mode_of(copy(file_id, "a_b__c.txt").parent_path()), 0700u);
  EXPECT_EQ(mode_of(copy(blank_id, "file")), 0600u);
}

// Copying an item never hands over another item's copy: not that of an
// item whose id starts with the same 8 bytes and whose file has the same
// name, not that of another group's item under the same id. Each copy holds
// its own item's bytes, and a copy already made stays as it was.
TEST_F(ChatAttachments, CopyChatItemNeverHandsOverAnotherItemsCopy) {
  a.device.start_clipboard();
  // The same device joins a second group, so that two chats in one store can hold an item under
  // the same id.
  make_shared_group("g2", "Вторая", {&a.device});
  struct Item {
    std::string group;
    std::string id;
    std::string bytes;
  };
  struct Case {
    Item first;
    Item second;
    const char* why;
  };
  // In the second pair both texts are 23 bytes long, so comparing sizes alone would take the first
  // group's copy for the second's. Only the contents tell them apart.
  const Case cases[] = {
      {{"g", "0b1c2d3e-0000-4000-8000-000000000001", "the first item's bytes"},
       {"g", "0b1c2d3e-ffff-4000-8000-0000000000ff", "the second item's bytes, longer"},
       "an id that starts with the same 8 bytes"},
      {{"g", "5eed5eed-0000-4000-8000-000000000002", "the first group's bytes"},
       {"g2", "5eed5eed-0000-4000-8000-000000000002", "other group, same size!"},
       "another group's item under the same id"},
  };
  // Puts the item on the clipboard; the path of the copy it got.
  const auto copy_of = [&](const Item& item) -> fs::path {
    // Failures are noted without stopping, since the lambda returns a path and the ASSERT macros
    // need a void function. An empty path then makes the caller's comparisons fail.
    auto done = a.device.run(chat::copy_chat_item(a.device.handle(), item.group, item.id));
    EXPECT_TRUE(done) << (done ? "" : done.error());
    // Has to stay in a named variable: the list pointer taken from it on the next line points
    // inside it.
    const auto now = a.device.clipboard_now();
    const auto* list = now ? std::get_if<app::clipboard::ClipFileList>(&*now) : nullptr;
    if (list == nullptr || list->paths.size() != 1) {
      ADD_FAILURE() << "no one-file list on the clipboard";
      return {};
    }
    return list->paths[0];
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    for (const Item* item : {&c.first, &c.second}) {
      // Cutting 9 characters drops the shared start of the id and its dash, giving
      // "g-0000-4000-8000-000000000001-report.txt". The group in front keeps the sources of the
      // second pair apart, as their ids are equal.
      const fs::path file = files_dir() / (item->group + "-" + item->id.substr(9) + "-report.txt");
      write_file(file, item->bytes);
      chat::ChatRecord r = file_record(item->id, "file", "report.txt", file);
      r.device_id = kIdB;
      r.device_name = "B";
      // Appended by hand because store() writes to group "g" only. The lock is taken anew for each
      // item and is gone before the copies are asked for.
      auto s = chat::chat_store(state()).lock();
      chat::append_chat_record(*s, item->group, std::move(r));
    }
    const fs::path first_copy = copy_of(c.first);
    ASSERT_EQ(read_file(first_copy), c.first.bytes);
    const fs::path second_copy = copy_of(c.second);
    // The second item finds the usual folder taken by a file of the same name with other bytes,
    // and has to go elsewhere.
    EXPECT_NE(second_copy, first_copy);
    EXPECT_EQ(read_file(second_copy), c.second.bytes);
    EXPECT_EQ(read_file(first_copy), c.first.bytes) << "the first copy stays as it was";
    // Pins the depth only: one folder under the copy root, then the file. Which folder the second
    // copy gets is left open here.
    EXPECT_EQ(second_copy.parent_path().parent_path(), copy_root());
    // The copy is named after the record's file name, not after the longer name the source has on
    // disk.
    EXPECT_EQ(second_copy.filename(), "report.txt");
    // Asked again after both copies exist, each item must find its own. For the second this means
    // passing over the first folder, which still holds the other item's bytes.
    EXPECT_EQ(copy_of(c.first), first_copy) << "a copy is reused by its own item";
    EXPECT_EQ(copy_of(c.second), second_copy) << "whichever folder it is in";
  }
}

// start_clipboard() is left out on purpose. The two errors also fix the order of the checks: an
// unknown item is reported as such even when there is no clipboard to copy to.
TEST_F(ChatAttachments, CopyChatItemWithoutTheClipboardThread) {
  const std::string id = post_file("a.txt", "a");
  auto done = a.device.run(chat::copy_chat_item(a.device.handle(), "g", id));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "clipboard not ready");
  auto unknown = a.device.run(chat::copy_chat_item(a.device.handle(), "g", "nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "сообщение не найдено") << "the item is looked up first";
}

TEST_F(ChatAttachments, PlantedLinksAreRefusedAndNeverFollowed) {
  a.device.start_clipboard();
  const std::string id = post_file("a.txt", "a");
  const fs::path elsewhere = a.device.folder / "elsewhere";
  fs::create_directories(elsewhere);
  // Creates the per-user folder beforehand, since planting a link needs an existing parent.
  ASSERT_TRUE(app::platform::private_temp_root(tmp_base));

  struct Case {
    std::function<void()> plant;
    const char* why;
  };
  // The second link points to a file that does not exist yet. Writing through it would create
  // a.txt in the other folder, which the check for an empty folder would catch.
  const Case cases[] = {
      {[&] { fs::create_directory_symlink(elsewhere, copy_root()); }, "a link in place of \"Quillfern-copy\""},
      {[&] {
         fs::create_directories(copy_root() / id.substr(0, 8));
         fs::create_symlink(elsewhere / "a.txt", copy_root() / id.substr(0, 8) / "a.txt");
       },
       "a link in place of the copy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Clears what the row before planted. remove_all deletes a link itself and leaves its target
    // alone, so the folder behind it remains for the next check.
    fs::remove_all(copy_root());
    c.plant();
    auto done = a.device.run(chat::copy_chat_item(a.device.handle(), "g", id));
    ASSERT_FALSE(done);
    // Only the general form of the message is checked, because the two links are refused at
    // different places and may fail with different system errors.
    EXPECT_NE(done.error().find("os error"), std::string::npos) << done.error();
    EXPECT_TRUE(file_names(elsewhere).empty()) << "nothing was written through the link";
  }
}

// A file opens in its program only as a type a user views, and only when
// its first bytes are that type's; anything else is shown in its folder.
TEST_F(ChatAttachments, OpenChatFileHandsThePathToTheOpener) {
  const std::string doc = post_file("notes.txt", "words");
  const std::string script = post_file("run.sh", "echo hi");
  const std::string entry = post_file("app.desktop", "[Desktop Entry]");
  const std::string hidden = post_file("readme.txt", "#!/bin/sh\nrm -rf ~\n");
  // The literal is split because E is a hex digit and would join the escape before it. The length
  // of 6 counts the byte 7F, three letters and two more bytes.
  const std::string elf = post_file("picture.jpg", std::string("\x7f" "ELF\x02\x01", 6));
  const std::string page = post_file("invoice.html", "<!DOCTYPE html><script>alert(1)</script>");
  const std::string svg = post_file("drawing.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  const std::string pdf = post_file("Invoice.PDF", "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n");
  const std::string fake_pdf = post_file("invoice.pdf", "<html><body>pay here</body></html>");
  // The tag begins at offset 3000, so a look at just the first kilobyte or two would miss it and
  // take the file for plain text.
  const std::string late_tag = post_file("notes.txt", std::string(3000, 'x') + "<a href=\"https://example.com\">");
  // The counterpart to the row above: each "<" is followed by a space or "=", so none of them
  // starts a tag.
  const std::string less = post_file("maths.txt", "if a < b and b <= c then a < c\n");
  // The explicit 16 keeps the NUL bytes: 8 of signature, 4 of chunk length and the 4 letters IHDR.
  const std::string png = post_file("photo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16));
  const std::string song = post_file("song.mp3", "ID3\x04\0\0\0\0\0\0");
  const std::string film = post_file("film.mp4", std::string("\0\0\0\x18" "ftypmp42", 12));
  const std::string zip = post_file("archive.zip", "PK\x03\x04");
  const std::string bare = post_file("README", "words");
  const std::string xml = post_file("data.txt", "<?xml version=\"1.0\"?><a/>");
  // A ZIP's first entry name follows its 30-byte local header.
  const auto zip_with = [](std::string first) { return "PK\x03\x04" + std::string(26, '\0') + first; };
  // Four signature bytes and 26 zeros put the name at offset 30. The zeros also cover the header's
  // name length field, so these files are told apart by the text at that place and not by a
  // well-formed header.
  const std::string docx = post_file("letter.docx", zip_with("[Content_Types].xml"));
  const std::string odt = post_file("letter.odt", zip_with("mimetypeapplication/vnd.oasis.opendocument.text"));
  // Has the same file name as the Word document above; the first entry alone makes the difference
  // between "open" and "reveal".
  const std::string jar = post_file("letter.docx", zip_with("META-INF/MANIFEST.MF"));
  // Reads the result without checking it, so it must only be given ids of items whose file is in
  // place.
  const auto path_of = [&](const std::string& id) { return chat::find_chat_file(state(), "g", id)->string(); };

  struct Case {
    std::string id;
    bool reveal;
    std::string op;
    const char* why;
  };
  const Case cases[] = {
      {doc, false, "open", "a document is opened"},
      {doc, true, "reveal", "reveal shows it in its folder"},
      {script, false, "reveal", "a script is only shown"},
      {entry, false, "reveal", "a desktop entry is only shown"},
      {hidden, false, "reveal", "a script under a harmless name is only shown"},
      {elf, false, "reveal", "a program under a picture name is only shown"},
      {page, false, "reveal", "a web page opens no browser"},
      {svg, false, "reveal", "nor does an SVG picture, which can hold script"},
      {pdf, false, "open", "a PDF opens, its extension in any case"},
      {fake_pdf, false, "reveal", "a web page under a PDF's name is only shown"},
      {late_tag, false, "reveal", "a text with a tag in its first kilobytes reads as a web page"},
      {xml, false, "reveal", "a text that is XML too"},
      {less, false, "open", "a text with a bare \"<\" is plain text"},
      {png, false, "open", "a picture opens"},
      {song, false, "open", "audio opens"},
      {film, false, "open", "video opens"},
      {zip, false, "reveal", "an archive is no type a user views"},
      {bare, false, "reveal", "nor is a file without an extension"},
      {docx, false, "open", "an office document opens"},
      {odt, false, "open", "so does an OpenDocument one"},
      {jar, false, "reveal", "a Java archive under a document's name is only shown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Forgets the calls of the row before, which is what makes the count of exactly one below hold
    // for each row.
    a.device.shell.clear();
    auto done = chat::open_chat_file(state(), a.device.shell, "g", c.id, c.reveal);
    ASSERT_TRUE(done) << done.error();
    const auto calls = a.device.shell.opener_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (OpenerCall{c.op, path_of(c.id)}));
    // The slash at the end matters: without it a sibling folder such as "files2" would pass.
    EXPECT_TRUE(calls[0].path.starts_with(files_dir().string() + "/"));
  }

  // The opener's failure is the answer; a missing item never reaches it.
  a.device.shell.clear();
  a.device.shell.set_opener_error("No such application");
  auto failed = chat::open_chat_file(state(), a.device.shell, "g", doc, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such application");
  auto missing = chat::open_chat_file(state(), a.device.shell, "g", "nope", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "сообщение не найдено");
  // The one call is the failed attempt for the document, which is recorded although it gave an
  // error. The request for the missing item added none.
  EXPECT_EQ(a.device.shell.opener_calls().size(), 1u);

  // Received and posted files carry no execute bit.
  EXPECT_EQ(mode_of(path_of(script)) & 0111, 0u);
}

}  // namespace
}  // namespace qf::test
