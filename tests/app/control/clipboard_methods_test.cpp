// copy, paste and history against a fake clipboard thread and a history the
// test lays out.
#include <poll.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/clipboard/channel.h"
#include "app/clipsync/clipsync.h"
#include "core/crypto/encoding.h"
#include "method_fixture.h"
#include "support/image_bytes.h"

namespace qf::test {
namespace {

namespace fs = std::filesystem;
using app::clipboard::ClipboardReceiver;

// The clipboard thread's stand-in: answers writes and reads as the test
// sets it, or drops the reply (the requester then hears no answer).
class FakeClipboardThread {
 public:
  // In each mode a write is recorded first; the mode only decides what the requester hears: a
  // result, nothing, or the error "boom".
  enum class Mode { kAnswer, kDrop, kFail };

  // Installing the sender in the state is what makes the clipboard ready for the methods, so a
  // test that wants "clipboard not ready" has to call them before it builds this object. The
  // thread starts last, when the members that serve() uses already exist.
  explicit FakeClipboardThread(app::AppState& state) {
    auto [tx, rx] = app::clipboard::make_clipboard_channel();
    // Our own sender is copied before the next line moves `tx` into the state; the destructor
    // needs it to end the thread.
    sender_.emplace(tx);
    state.clipboard_tx.set(std::move(tx));
    thread_ = std::thread([this, rx = std::move(rx)]() mutable { serve(rx); });
  }
  // The close has to come before the join: serve() returns only once the channel reports Closed,
  // and joining first would block for good. The state still holds a sender of its own, so the
  // close is explicit.
  ~FakeClipboardThread() {
    sender_->close_channel();
    thread_.join();
  }

  // Atomic because the test thread sets it without taking `mu_` while serve() reads it.
  std::atomic<Mode> mode{Mode::kAnswer};
  // Sets what later reads are answered with; nullopt stands for a clipboard with nothing to give.
  void set_content(std::optional<app::clipboard::ClipContent> c) {
    std::lock_guard lock(mu_);
    content_ = std::move(c);
  }
  // Returns a copy taken under the lock, so a test may keep references into its result while the
  // thread goes on appending.
  std::vector<std::pair<app::clipboard::ClipContent, bool>> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  // Takes requests one at a time until the channel closes. An empty channel leads to a wait and
  // another look, so a wake-up without a request does no harm.
  void serve(ClipboardReceiver& rx) {
    for (;;) {
      auto polled = rx.try_receive();
      if (std::holds_alternative<ClipboardReceiver::Closed>(polled)) return;
      if (std::holds_alternative<ClipboardReceiver::Empty>(polled)) {
        // The result of the poll is ignored because the loop asks the channel again either way.
        // The timeout means that a missed notification costs a second at most, not a hang.
        pollfd p{rx.notify_fd(), POLLIN, 0};
        ::poll(&p, 1, 1000);
        continue;
      }
      auto& request = std::get<app::clipboard::ClipboardRequest>(polled);
      if (auto* write = std::get_if<app::clipboard::WriteRequest>(&request)) {
        std::lock_guard lock(mu_);
        // Recorded before the reply is sent and under the same lock, so a test that has received
        // its answer finds the write in writes().
        writes_.emplace_back(write->content, write->broadcast);
        if (mode == Mode::kAnswer) write->reply.send({});
        if (mode == Mode::kFail) write->reply.send(Error::io("boom"));
      } else {
        auto& read = std::get<app::clipboard::ReadRequest>(request);
        std::lock_guard lock(mu_);
        if (mode == Mode::kAnswer) read.reply.send(content_);
        if (mode == Mode::kFail) read.reply.send(Error::io("boom"));
      }
      // kDrop: the reply goes out of scope unsent.
    }
  }

  std::mutex mu_;
  std::optional<app::clipboard::ClipContent> content_;
  std::vector<std::pair<app::clipboard::ClipContent, bool>> writes_;
  // Optional because the channel is only made in the constructor's body, after the members have
  // been initialised.
  std::optional<app::clipboard::ClipboardSender> sender_;
  std::thread thread_;
};

// Four bytes a pixel, the fourth being alpha, which is set to 255. For picture(3, 2, 200) that is
// 24 bytes: indexes 3, 7, … 23 hold 255 and the other 18 hold 200. The size_t factor comes first
// so that the product is not computed in 32 bits.
app::image::Image picture(std::uint32_t w, std::uint32_t h, std::uint8_t shade) {
  app::image::Image img{w, h, app::image::Bytes(std::size_t{4} * w * h, shade)};
  for (std::size_t i = 3; i < img.pixels.size(); i += 4) img.pixels[i] = 255;
  return img;
}

std::string as_string(const app::image::Bytes& b) { return std::string(b.begin(), b.end()); }

class ClipboardMethods : public ControlMethodTest {
 protected:
  fs::path file(std::string_view name, const app::image::Bytes& bytes) { return files.write(name, as_string(bytes)); }
  TempFolder files;
};

TEST_F(ClipboardMethods, CopyChoosesTextOrPicture) {
  FakeClipboardThread board(*device.state);
  const auto bmp = app::image::encode_bmp(picture(3, 2, 200));
  ASSERT_TRUE(bmp);
  // This file and the next two hold the same bytes under different names, so any difference in
  // their results comes from the extension alone.
  const fs::path bmp_file = file("shot.BMP", *bmp);
  const fs::path no_ext = file("shot", *bmp);
  const fs::path wrong_ext = file("shot.png", *bmp);
  // The stated size is ten billion pixels, about 40 GB at four bytes each, so the refusal has to
  // come from the size and not from an attempt to decode.
  const fs::path huge = file("huge.png", png_head(100'000, 100'000));

  struct Case {
    std::string params;
    std::string want;   // the result, or "error: <text>" / "error prefix: <text>"
    std::string wrote;  // what reached the clipboard: "", "text:…", "picture:WxH"
    const char* why;
  };
  const std::vector<Case> cases = {
      {R"({"text":"hello"})", R"({"copied":true,"synced_to_devices":true})", "text:hello", "text alone"},
      {fmt::format(R"({{"text":"","image_path":"{}"}})", bmp_file.string()), R"({"copied":true,"synced_to_devices":true})",
       "picture:3x2", "an empty text counts as none; the extension's case does not matter"},
      {R"({"text":"x","image_path":"/nonexistent/none.png"})", R"({"copied":true,"synced_to_devices":true})", "text:x",
       "the text wins and the file is never opened"},
      {fmt::format(R"({{"image_path":"{}"}})", no_ext.string()),
       fmt::format("error: не удалось открыть картинку {}: unknown image format", no_ext.string()), "",
       "no extension, no format"},
      {fmt::format(R"({{"image_path":"{}"}})", wrong_ext.string()),
       fmt::format("error prefix: не удалось открыть картинку {}: ", wrong_ext.string()), "",
       "the extension chooses the decoder"},
      {fmt::format(R"({{"image_path":"{}"}})", huge.string()),
       fmt::format("error prefix: не удалось открыть картинку {}: ", huge.string()), "",
       "above the pixel cap nothing is decoded"},
      {R"({"image_path":"/nonexistent/none.png"})", "error prefix: не удалось открыть картинку /nonexistent/none.png: ",
       "", "a missing file"},
      {R"({})", "error: нужен text или image_path", "", "nothing to copy"},
      {R"({"text":""})", "error: нужен text или image_path", "", "an empty text is nothing"},
  };
  // The rows share one board, so its writes add up. `seen` is the number made by earlier rows: a
  // refused copy must leave it as it is, and an accepted one must add exactly one.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string got = result_of("copy", c.params);
    // The marker "error prefix: " is 14 characters long and is replaced by the 7 of "error: ". The
    // expected start is therefore 7 shorter than `want`, and a longer answer proves that a reason
    // was added.
    if (c.want.starts_with("error prefix: ")) {
      EXPECT_TRUE(got.starts_with("error: " + c.want.substr(14))) << got;
      EXPECT_GT(got.size(), c.want.size() - 7) << "a reason follows";
    } else {
      EXPECT_EQ(got, c.want);
    }
    const auto writes = board.writes();
    if (c.wrote.empty()) {
      EXPECT_EQ(writes.size(), seen);
      continue;
    }
    // Fatal on purpose: writes.back() below must not run on an empty list.
    ASSERT_EQ(writes.size(), seen + 1);
    seen = writes.size();
    const auto& [content, broadcast] = writes.back();
    EXPECT_TRUE(broadcast);
    if (const auto* t = std::get_if<app::clipboard::ClipText>(&content)) {
      EXPECT_EQ("text:" + t->text, c.wrote);
    } else {
      const auto& p = std::get<app::clipboard::ClipPicture>(content);
      EXPECT_EQ(fmt::format("picture:{}x{}", p.width, p.height), c.wrote);
      const auto decoded = app::image::decode_png(p.bytes);
      ASSERT_TRUE(decoded) << "the clipboard gets a PNG";
      // The picture went from BMP to PNG and back to pixels, and has to come out byte for byte the
      // same, alpha included.
      EXPECT_EQ(decoded->pixels, picture(3, 2, 200).pixels);
    }
  }
}

// An agent's picture is decoded by the picture decoder, never in the
// device's process: with none that starts, it is not copied.
TEST_F(ClipboardMethods, CopyDecodesThePictureInTheDecoder) {
  // With a working board in place, a refusal can only come from the decoder and not from a
  // clipboard that is not ready.
  FakeClipboardThread board(*device.state);
  const auto bmp = app::image::encode_bmp(picture(3, 2, 200));
  ASSERT_TRUE(bmp);
  const fs::path shot = file("shot.bmp", *bmp);
  const std::string missing = (files.path() / "no-decoder-here").string();
  // A path inside the test's own folder where nothing was created, so the start fails with the
  // system's text for a missing file.
  device.options.picture_decoder = missing;
  const std::string got = result_of("copy", fmt::format(R"({{"image_path":"{}"}})", shot.string()));
  EXPECT_EQ(got, fmt::format("error: не удалось открыть картинку {}: picture decoder {} cannot start: "
                             "No such file or directory",
                             shot.string(), missing));
  EXPECT_TRUE(board.writes().empty());
}

TEST_F(ClipboardMethods, ClipboardThreadFailures) {
  // These two calls come before the board exists, while the state has no clipboard sender yet.
  EXPECT_EQ(result_of("copy", R"({"text":"a"})"), "error: clipboard not ready");
  EXPECT_EQ(result_of("paste"), "error: clipboard not ready");

  FakeClipboardThread board(*device.state);
  // Turning sync off does not refuse the copy; it only changes what the answer says about other
  // devices.
  device.state->sync_enabled = false;
  EXPECT_EQ(result_of("copy", R"({"text":"a"})"), R"({"copied":true,"synced_to_devices":false})");
  board.mode = FakeClipboardThread::Mode::kDrop;
  EXPECT_EQ(result_of("copy", R"({"text":"a"})"), "error: clipboard did not respond");
  EXPECT_EQ(result_of("paste"), "error: clipboard did not respond");
  board.mode = FakeClipboardThread::Mode::kFail;
  EXPECT_EQ(result_of("copy", R"({"text":"a"})"), "error: boom");
  EXPECT_EQ(result_of("paste"), "error: boom");
}

TEST_F(ClipboardMethods, PasteAnswersContentAndKeepsOnePictureFile) {
  FakeClipboardThread board(*device.state);
  const fs::path cache = device.state->data_dir / "agent-cache" / "clipboard.png";

  board.set_content(std::nullopt);  // nothing readable, or concealed content
  EXPECT_EQ(result_of("paste"), R"({"kind":"empty"})");
  board.set_content(app::clipboard::ClipText{"привет\n"});
  EXPECT_EQ(result_of("paste"), R"({"kind":"text","text":"привет\n"})");
  board.set_content(app::clipboard::ClipFileList{{"/a b/c.txt", "/d"}});
  EXPECT_EQ(result_of("paste"), R"({"kind":"files","paths":["/a b/c.txt","/d"]})");
  // Has to be checked before the first picture is pasted, since that paste creates the folder.
  EXPECT_FALSE(fs::exists(cache.parent_path())) << "no picture, no file";

  const app::image::Bytes first = png_of(picture(2, 2, 10));
  const app::image::Bytes second = png_of(picture(4, 1, 90));
  for (const auto& png : {first, second}) {
    // 7 by 9 matches neither PNG (2x2 and 4x1), so the answer shows that the size is taken from
    // the clipboard content and not from the decoded bytes.
    board.set_content(app::clipboard::ClipPicture{png, 7, 9});
    EXPECT_EQ(result_of("paste"),
              fmt::format(R"({{"height":9,"kind":"image","png_base64":"{}","saved_path":"{}","width":7}})",
                          crypto::base64_encode(png), cache.string()));
  }
  // Both pastes answered with the same path. Comparing the whole file also shows that nothing of
  // the first picture is left behind the second.
  std::ifstream in(cache, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), as_string(second)) << "the later picture wins";
}

class HistoryMethod : public ClipboardMethods {
 protected:
  // Lays out 61 entries, six special ones and 55 fillers, so that the default of 10 and the cap of
  // 50 are both reached with entries to spare.
  void SetUp() override {
    existing = files.write("here.txt", "x");
    // Made here and handed to the device, as setup hands over what it loaded.
    app::clipsync::HistoryState h = app::clipsync::load_history(device.state->data_dir);
    auto* history = &h;
    std::ofstream(history->dir / "images" / "img1.png", std::ios::binary) << as_string(png);
    std::ofstream(history->dir / "images" / "img2.png", std::ios::binary) << as_string(png);
    // Returns a pointer to the new entry for adjustments. Use it before the next add, which may
    // move the entries.
    auto add = [&](std::string id, std::string kind, std::optional<std::string> text) {
      app::clipsync::HistoryEntry e;
      e.id = std::move(id);
      e.kind = std::move(kind);
      e.text = std::move(text);
      e.preview = e.id + " preview";
      e.origin = "remote";
      e.device_name = "Bee";
      // Read before the push, so the first entry gets exactly 1700000000000, the value
      // ListsByLimit expects for t1, and each later one gets one more.
      e.created_at = 1'700'000'000'000 + history->entries.size();
      history->entries.push_back(std::move(e));
      return &history->entries.back();
    };
    // The preview has 250 characters and differs from the text "hello". The list must cut it to
    // 200, which leaves 150 a and 50 b, while asking for the item by id must give the text.
    add("t1", "text", "hello")->preview = std::string(150, 'a') + std::string(100, 'b');
    auto* img1 = add("img1", "image", std::nullopt);
    img1->width = 3;
    img1->height = 2;
    add("img2", "image", std::nullopt);
    // An entry without a picture file on disk, unlike img1 and img2.
    add("gone", "image", std::nullopt);
    // Mixes both line ends and finishes with one: the answer must hold the existing path alone,
    // with no CR or LF and no empty path at the end.
    add("files1", "files", "/missing/one\r\n" + existing.string() + "\n");
    add("files2", "files", "/missing/one\n/missing/two");
    for (int i = 0; i < 55; ++i) add(fmt::format("n{}", i), "text", "n");
    app::clipsync::adopt_history(*device.state, std::move(h));
  }
  // The check for an outcome is not fatal, so a failed call also returns 0; the row that wants 0
  // items relies on that check to tell the two apart.
  std::size_t listed(std::string_view params) {
    auto outcome = call("history", params);
    EXPECT_TRUE(outcome);
    return outcome ? outcome->find("items")->as_array().size() : 0;
  }
  // Initialised with the fixture object, so it is ready when SetUp writes it to the picture files.
  app::image::Bytes png = png_of(picture(3, 2, 60));
  fs::path existing;
};

TEST_F(HistoryMethod, ListsByLimit) {
  struct Case {
    const char* params;
    std::size_t want;
    const char* why;
  };
  // A limit that is not a whole number of zero or more falls back to 10 instead of failing the
  // call, while one that is too large is cut to 50.
  const std::vector<Case> cases = {
      {"", 10, "no params"},          {R"({"limit":0})", 0, "zero lists none"},
      {R"({"limit":51})", 50, "cut to 50"}, {R"({"limit":-1})", 10, "negative"},
      {R"({"limit":"5"})", 10, "a string"}, {R"({"limit":2.5})", 10, "a fraction"},
      {R"({"limit":3,"id":""})", 3, "an empty id lists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(listed(c.params), c.want);
  }
  // One item is enough to fix the full form of an entry and to show that the list starts with the
  // first entry added.
  auto outcome = call("history", R"({"limit":1})");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(json::to_compact_sorted(*outcome),
            R"({"items":[{"created_at":1700000000000,"from_device":"Bee","id":"t1","kind":"text","origin":"remote",)"
            R"("preview":")" + std::string(150, 'a') + std::string(50, 'b') + R"("}]})");
}

TEST_F(HistoryMethod, AnswersOneItem) {
  const fs::path cache = device.state->data_dir / "agent-cache";
  const std::string b64 = crypto::base64_encode(png);
  struct Case {
    const char* id;
    std::string want;
    const char* why;
  };
  // Each picture is saved under its own id, unlike paste, which reuses one file. A lost picture, a
  // file list with no path left and an unknown id all give the same error.
  const std::vector<Case> cases = {
      {"t1", R"({"kind":"text","text":"hello"})", "text"},
      {"img1",
       fmt::format(R"({{"height":2,"kind":"image","png_base64":"{}","saved_path":"{}","width":3}})", b64,
                   (cache / "img1.png").string()),
       "the stored bytes and size"},
      {"img2",
       fmt::format(R"({{"height":0,"kind":"image","png_base64":"{}","saved_path":"{}","width":0}})", b64,
                   (cache / "img2.png").string()),
       "no stored size reads 0"},
      {"gone", "error: элемент не найден", "the picture file is gone"},
      {"files1", fmt::format(R"({{"kind":"files","paths":["{}"]}})", existing.string()),
       "only paths that exist, without line ends"},
      {"files2", "error: элемент не найден", "no path left"},
      {"nope", "error: элемент не найден", "no such id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(result_of("history", fmt::format(R"({{"id":"{}"}})", c.id)), c.want);
  }
  // The answer names a saved copy, so that copy must hold the stored bytes too.
  std::ifstream in(cache / "img1.png", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), as_string(png));
}

TEST(AgentCachePath, StemsStayInTheFolder) {
  const fs::path data = "/data";
  struct Case {
    const char* stem;
    std::optional<std::string> want;
  };
  // Letters, digits and hyphens stay, while dots, slashes and the bytes of non-ASCII letters each
  // become an underscore. The "../../" turns into six of them, and the two Cyrillic letters, two
  // bytes each in UTF-8, into four. An empty stem gives no path at all.
  const std::vector<Case> cases = {
      {"clipboard", "/data/agent-cache/clipboard.png"},
      {"0b1c2d3e-4f50-4617-8899-aabbccddeeff", "/data/agent-cache/0b1c2d3e-4f50-4617-8899-aabbccddeeff.png"},
      {"../../etc/passwd", "/data/agent-cache/______etc_passwd.png"},
      {"/abs", "/data/agent-cache/_abs.png"},
      {"..", "/data/agent-cache/__.png"},
      {"ид", "/data/agent-cache/____.png"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    auto got = app::control::agent_cache_path(data, c.stem);
    // Turned into an optional string so that "no path" and a path are compared in one check and
    // print readably.
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.want);
  }
}

}  // namespace
}  // namespace qf::test
