// Receiving clips end to end on one device: a running clipboard thread over
// the in-memory clipboard, the shared state, and a recording shell.
#include "app/clipsync/incoming_clip.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/clipboard/clipboard.h"
#include "app/clipboard/memory_backend.h"
#include "app/clipsync/clipsync.h"
#include "app/image/image.h"
#include "app/runtime/runtime.h"
#include "app/state/app_state.h"
#include "app/state/notices.h"
#include "app/storage/atomic_file.h"
#include "core/crypto/encoding.h"
#include "support/decoder_program.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/image_bytes.h"
#include "support/processes.h"
#include "support/recording_shell.h"
#include "support/state_init.h"

namespace {

using namespace qf;
using namespace qf::app;
using namespace qf::app::clipsync;
using namespace std::chrono_literals;
using msg::ClipKind;
namespace fs = std::filesystem;

constexpr const char* kSender = "Phone";
// Where the sender's pictures take their turns.
const app::pictures::PictureSender kSenderAt{"address 127.0.0.2", true};

using test::read_file;

crypto::Bytes bytes_of(std::string_view s) { return crypto::Bytes(s.begin(), s.end()); }

// 3 x 2 pixels at four bytes each, all of one value; for tests where the content of the picture
// does not matter.
crypto::Bytes small_png() { return test::png_of(app::image::Image{3, 2, app::image::Bytes(4 * 3 * 2, 0x80)}); }

// The clipboard thread's host: a receiving device must never take its own
// write of a received clip for a new local copy.
class CountingHost : public app::clipboard::ClipboardHost {
 public:
  // Counts instead of recording, so a test can demand that the number stays 0.
  void record_local_clip(const std::string&, const app::clipboard::ClipContent&) override { ++recorded; }
  void share_local_clip(const std::function<std::optional<app::clipboard::OutgoingClip>()>&) override { ++shared; }
  void show_notice(const std::string&) override {}
  // Atomic because the clipboard thread raises the counters while the test thread reads them.
  std::atomic<int> recorded{0};
  std::atomic<int> shared{0};
};

// One receiving device. The clipboard thread starts unless `with_clipboard`
// is false; stop_clipboard() ends it while the state keeps its sender.
class Receiver {
 public:
  // Builds the parts in the order in which they refer to each other. Without a clipboard the
  // channel is never set and watcher stays null, so clipboard_now() and let_watcher_run() must not
  // be used then.
  explicit Receiver(bool with_clipboard = true) {
    state = std::make_unique<AppState>(test::state_init(dir_));
    net = std::make_unique<transport::TransportHost>(*state, shell);
    runtime = std::make_unique<Runtime>(RuntimeOptions{1, 1, 2'000ms});
    // Pictures are decoded by a separate program, which has to be built for these tests to run.
    options.picture_decoder = test::built_decoder_program();
    if (!with_clipboard) return;
    // Takes the state's own sync switch, so turning sync off in a test reaches the watcher as
    // well.
    watcher = std::make_unique<app::clipboard::ClipboardWatcher>(board, host, state->sync_enabled, report);
    auto [tx, rx] = app::clipboard::make_clipboard_channel();
    // The sender is stored before the thread starts, so the first clip received already finds it.
    state->clipboard_tx.set(tx);
    thread = std::move(*app::clipboard::start_clipboard_thread(std::move(rx), *watcher, 5ms));
  }
  // The clipboard thread is joined first because it uses the watcher, the board and the host. The
  // runtime is stopped while the state and the transport it works on still exist.
  ~Receiver() {
    stop_clipboard();
    runtime->shutdown();
  }

  // May run twice, once from a test and once from the destructor: the joinable check skips the
  // second join. The sender stays in the state, so a later clip meets a closed channel and not a
  // missing one.
  void stop_clipboard() {
    if (const auto* tx = state->clipboard_tx.get()) tx->close_channel();
    if (thread.joinable()) thread.join();
  }

  // Holds references to the members, so it must not outlive this object.
  AppHandle handle() { return AppHandle{*state, shell, *runtime, options, *net}; }

  // A clip through the road the group dispatch takes: an image decoded in
  // the picture decoder, every clip placed on the blocking pool.
  clipsync::ClipResult receive(const msg::ClipMeta& meta, crypto::ByteView payload, std::string sender = kSender) {
    std::optional<clipsync::ClipResult> out;
    // Blocks until the coroutine has ended, which keeps both out and the bytes behind payload
    // valid for as long as it uses them.
    auto ran = runtime->block_on(receive_into(handle(), std::move(sender), meta, payload, &out));
    EXPECT_TRUE(ran.has_value()) << ran.error().detail();
    // Empty when the coroutine ended before it stored a result; this becomes an ordinary error
    // that the test can report.
    if (!out) return Unexpected<std::string>{"no answer"};
    return std::move(*out);
  }
  clipsync::ClipResult receive(const msg::ClipMeta& meta, std::string_view payload) {
    return receive(meta, crypto::as_bytes(payload));
  }

  // A static function with its parameters by value, so they live in the coroutine's own frame. The
  // payload is the exception: it is a view, and is copied into owned bytes before the clip is
  // handed on.
  static asio::awaitable<Result<void>> receive_into(AppHandle app, std::string sender, msg::ClipMeta meta,
                                                    crypto::ByteView payload,
                                                    std::optional<clipsync::ClipResult>* out) {
    auto got = co_await receive_clip_blocking(app, kSenderAt, std::move(sender), std::move(meta),
                                              proto::Payload(crypto::Bytes(payload.begin(), payload.end())));
    out->emplace(std::move(got));
    co_return Result<void>();
  }

  // Gives nothing both for an empty clipboard and for a failed read; the failed read is also
  // reported as a test failure.
  std::optional<app::clipboard::ClipContent> clipboard_now() {
    auto read = app::clipboard::clipboard_read(*state->clipboard_tx.get(), 5s);
    EXPECT_TRUE(read.has_value());
    return read ? *read : std::nullopt;
  }

  std::vector<HistoryEntry> history() { return history_entries(*state); }
  fs::path clipfiles() const { return dir_ / "clipfiles"; }

  // The payloads in the order of their emission, so a comparison with a list also checks that
  // there were no others.
  std::vector<std::string> pet_events() {
    std::vector<std::string> out;
    for (const auto& e : shell.events_named("pet-event")) out.push_back(e.payload);
    return out;
  }

  // Returns once two more change checks have ended: the first may have
  // begun before the call, the second began after it.
  void let_watcher_run() {
    // Waiting for a single check would not do, since that one may have looked at the clipboard
    // before the write under test.
    const auto before = watcher->checks_run();
    EXPECT_TRUE(test::eventually([&] { return watcher->checks_run() >= before + 2; })) << "the change checks stopped";
  }

  // The order of the members matters from here on. dir_ is initialised from folder_, and
  // destruction runs backwards: the watcher goes before the board and the host, the runtime before
  // the transport and the state, and the folder last.
  test::TempFolder folder_;
  fs::path dir_ = folder_.path();
  test::RecordingShell shell;
  std::unique_ptr<AppState> state;
  std::unique_ptr<transport::TransportHost> net;
  std::unique_ptr<Runtime> runtime;
  ServiceOptions options;
  app::clipboard::MemoryClipboard board;
  CountingHost host;
  app::clipboard::FileCopyReport report;
  std::unique_ptr<app::clipboard::ClipboardWatcher> watcher;
  std::thread thread;
};

msg::ClipMeta meta_of(std::string id, ClipKind kind, std::vector<msg::ClipFile> files = {}) {
  msg::ClipMeta m;
  m.id = std::move(id);
  m.kind = kind;
  m.files = std::move(files);
  return m;
}

// Builds the expected event with the same functions the application uses, so the tests check kind,
// sender and text but not the JSON layout.
std::string pet_json(std::string_view kind, std::string_view text) {
  return serialize_pet_event(make_pet_event(kind, kSender, text));
}

// Files of this process may not grow past `bytes` while it lives: a write
// beyond fails with EFBIG (the signal that would end the process is
// ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    // Ignored before the limit is lowered, so no write can meet the new limit while the signal
    // would still end the process.
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = before_;
    // Lowers the soft limit alone. An ordinary process cannot raise its hard limit again, so the
    // destructor could not restore that one.
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  // A copy would restore the old limit when it ended, while the original is still meant to hold it
  // down.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  // Undoes the steps in reverse: the limit goes back up first, and only then may the signal have
  // its old effect again.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, old_signal_);
  }

 private:
  rlimit before_{};
  void (*old_signal_)(int) = SIG_DFL;
};

// A received text reaches the clipboard, the history and the pet, each once. Writing it changes
// the clipboard this device itself watches, so the watcher must recognise the change as its own.
TEST(ReceiveClip, TextGoesToClipboardAndHistoryWithoutBeingSharedAgain) {
  struct Case {
    std::string text;
    const char* why;
  };
  const Case cases[] = {
      {"  hello from the phone\n", "kept exactly, blanks included"},
      {"", "an empty text is written as an empty text"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Receiver dev;
    // The counter is the last digit, which makes a different id for each case.
    const std::string id = "5e1b7a00-0000-4000-8000-00000000000" + std::to_string(++n);
    ASSERT_TRUE(dev.receive(meta_of(id, ClipKind::kText), c.text));

    auto now = dev.clipboard_now();
    if (c.text.empty()) {
      // A read never yields an empty text: the clipboard holds nothing.
      EXPECT_FALSE(now.has_value());
    } else {
      ASSERT_TRUE(now.has_value());
      EXPECT_EQ(std::get<ClipText>(*now).text, c.text);
    }

    // Checked for the empty text too: it leaves nothing to read on the clipboard but still makes
    // an entry and an event.
    auto history = dev.history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].id, id);
    EXPECT_EQ(history[0].kind, "text");
    EXPECT_EQ(history[0].origin, "remote");
    EXPECT_EQ(history[0].device_name, kSender);
    EXPECT_EQ(dev.shell.count("history-changed"), 1u);
    EXPECT_EQ(dev.pet_events(), std::vector<std::string>{pet_json("clip", c.text)});

    // The counters are zero before the watcher has looked, so they prove something only after it
    // has had its turn.
    dev.let_watcher_run();
    EXPECT_EQ(dev.host.recorded.load(), 0) << "the write must not count as a local copy";
    EXPECT_EQ(dev.host.shared.load(), 0) << "a received clip must not go out again";
  }
}

// A member's picture is placed as it came (its look chunks) with the
// bitmap the picture decoder made of it, and kept with its thumbnail.
TEST(ReceiveClip, PictureIsPlacedWithTheDecodersBitmap) {
  Receiver dev;
  const std::string id = "7a2c0f00-0000-4000-8000-000000000001";
  // The alpha values 255, 128, 0 and 64 cover opaque, translucent and fully transparent pixels.
  // The colour 7, 8, 9 under alpha 0 would be lost by a decoder that multiplies colours by alpha.
  const app::image::Image pixels{3, 2, app::image::Bytes{1, 2, 3, 255, 4, 5, 6, 128, 7, 8, 9, 0,
                                                         10, 11, 12, 255, 13, 14, 15, 64, 16, 17, 18, 255}};
  const crypto::Bytes png = test::png_of(pixels);
  ASSERT_TRUE(dev.receive(meta_of(id, ClipKind::kImage), png));
  auto now = dev.clipboard_now();
  ASSERT_TRUE(now.has_value());
  const auto& pic = std::get<ClipPicture>(*now);
  EXPECT_EQ(pic.width, 3u);
  EXPECT_EQ(pic.height, 2u);
  // The same clip is offered in two formats, as the PNG itself and as a bitmap for programs that
  // take no PNG.
  auto contents = dev.board.contents();
  EXPECT_EQ(contents[app::clipboard::ClipFormat::kPng], png);
  // Encoded here straight from the original pixels, so equality shows that the trip through PNG
  // and the decoder changed none of them.
  EXPECT_EQ(contents[app::clipboard::ClipFormat::kDibV5], *app::image::encode_dibv5(pixels));
  auto history = dev.history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].kind, "image");
  EXPECT_EQ(history[0].width, 3u);
  // Present as soon as receive() has returned, because the one decoding supplies both the bitmap
  // and the thumbnail.
  ASSERT_TRUE(history[0].thumb.has_value());
  EXPECT_TRUE(history[0].thumb->starts_with("data:image/png;base64,"));
  EXPECT_TRUE(fs::exists(dev.dir_ / "history" / "images" / (id + ".png")));
  // A picture's event carries an empty text.
  EXPECT_EQ(dev.pet_events(), std::vector<std::string>{pet_json("clip_image", "")});
}

// A text clip that arrives while the device quits is placed and keeps its
// history entry: a later delivery of it is skipped as one that arrived
// before, so an entry lost here would be lost for good.
TEST(ReceiveClip, ATextClipDuringQuitKeepsItsHistoryEntry) {
  Receiver dev;
  // Shut down before the clip arrives, so the whole of the handling runs after the request to
  // stop.
  dev.runtime->shutdown();
  ASSERT_TRUE(dev.runtime->stop_requested().load());
  const std::string id = "7a2c0f00-0000-4000-8000-0000000000a2";
  // Called directly and not through receive(), which would need the runtime to run a coroutine.
  ASSERT_TRUE(receive_clip(dev.handle(), kSender, meta_of(id, ClipKind::kText), bytes_of("late words")));
  // The clipboard has a thread of its own that the runtime's shutdown does not end, so it can
  // still be read.
  auto now = dev.clipboard_now();
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(std::get<ClipText>(*now).text, "late words");
  auto history = dev.history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].id, id);
  EXPECT_EQ(history[0].text, "late words");
}

// A picture whose decoding the device's quit ends is neither placed nor
// kept: the clip ends with operation_aborted, as a picture job that
// shutdown dropped before its turn does, not as a bad picture.
TEST(ReceiveClip, APictureStoppedByQuitIsNeitherPlacedNorKept) {
  Receiver dev;
  const std::string id = "7a2c0f00-0000-4000-8000-0000000000a1";
  // 4000 x 8000 is 32 million pixels, enough for the decoder to be still at work when the shutdown
  // comes.
  const crypto::Bytes slow = test::flat_png(4000, 8000);
  std::promise<std::string> ended;
  // Spawned with a handler instead of a future, because the test has to tell three endings apart:
  // placed, refused with a reason, and ended by an exception.
  asio::co_spawn(dev.runtime->io(),
                 clipsync::receive_clip_blocking(dev.handle(), kSenderAt, kSender, meta_of(id, ClipKind::kImage),
                                                 proto::Payload(crypto::Bytes(slow))),
                 [&ended](std::exception_ptr e, clipsync::ClipResult r) {
                   if (!e) {
                     ended.set_value(r ? "placed" : "refused: " + r.error());
                     return;
                   }
                   // Thrown again to reach the error code, which tells an aborted operation from
                   // other system errors.
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::system_error& error) {
                     ended.set_value(error.code() == asio::error::operation_aborted ? "aborted" : error.what());
                   }
                 });
  auto result = ended.get_future();
  // Quit once its decoding has begun, and not before: the decoder runs.
  ASSERT_TRUE(test::eventually([&] { return test::child_named(::getpid(), "quillfern-decod") != 0; }));
  dev.runtime->shutdown();
  // The shutdown may end the loop before the handler has run, so the outcome is examined only if
  // there is one. The checks below hold in either case.
  if (result.wait_for(0s) == std::future_status::ready) {
    EXPECT_EQ(result.get(), "aborted");
  }
  // The name has 15 characters, the most that Linux keeps for a process name, which is why it
  // stops short.
  EXPECT_EQ(test::child_named(::getpid(), "quillfern-decod"), 0) << "the decoder was killed and reaped";
  EXPECT_FALSE(dev.clipboard_now().has_value());
  EXPECT_TRUE(dev.history().empty());
  EXPECT_TRUE(dev.pet_events().empty());
}

// A member's picture reaches this device's clipboard and history with only
// the chunks that decide how it looks.
TEST(ReceiveClip, PictureArrivesWithoutItsPrivateChunks) {
  // One device takes all the cases; their ids differ, so none is skipped as a repeat.
  Receiver dev;
  int n = 0;
  for (const auto& c : test::png_chunk_cases()) {
    SCOPED_TRACE(c.why);
    // Counting from 10 keeps the last group of the id at 12 digits for up to 90 cases.
    const std::string id = "7a2c0f00-0000-4000-8000-1000000000" + std::to_string(10 + n++);
    ASSERT_TRUE(dev.receive(meta_of(id, ClipKind::kImage), c.png));
    // Compared with the expected bytes as a whole, so a chunk removed by mistake fails just like
    // one left in.
    EXPECT_EQ(dev.board.contents()[app::clipboard::ClipFormat::kPng], c.kept) << "on the clipboard";
    const std::string stored = read_file(dev.dir_ / "history" / "images" / (id + ".png"));
    EXPECT_EQ(crypto::Bytes(stored.begin(), stored.end()), c.kept) << "in the history";
  }
}

TEST(ReceiveClip, FilesAreSavedUnderTheClipFolderWithUniqueNames) {
  Receiver dev;
  const std::string id = "9d3e5f00-0000-4000-8000-000000000001";
  // The payload has no separators; the sizes 3, 0, 5 and 2 split its ten bytes into one, nothing,
  // three and ok. Three of the names become a.txt once their folder part is cut.
  auto meta = meta_of(id, ClipKind::kFiles, {{"docs/a.txt", 3}, {"a.txt", 0}, {"..\\a.txt", 5}, {"re:port?", 2}});
  // Run through the blocking pool, as the group dispatch does.
  auto done = asio::co_spawn(dev.runtime->io(),
                             clipsync::receive_clip_blocking(dev.handle(), kSenderAt, kSender, meta,
                                                             bytes_of("onethreeok")),
                             asio::use_future);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(done.get());

  const fs::path folder = dev.clipfiles() / id;
  // Numbers are given in the order of sending, and the clipboard must list the paths in this order
  // too.
  const std::vector<fs::path> expected = {folder / "a.txt", folder / "2 a.txt", folder / "3 a.txt",
                                          folder / "re_port_"};
  EXPECT_EQ(read_file(expected[0]), "one");
  // An empty file takes no bytes from the payload but still has to be created.
  EXPECT_EQ(read_file(expected[1]), "");
  EXPECT_EQ(read_file(expected[2]), "three");
  EXPECT_EQ(read_file(expected[3]), "ok");
  // Exactly four entries, so no temporary file was left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), 4);

  auto now = dev.clipboard_now();
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(std::get<ClipFileList>(*now).paths, expected);
  auto history = dev.history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].kind, "files");
  EXPECT_EQ(history[0].origin, "remote");
  // The pet shows the names as they were sent.
  EXPECT_EQ(dev.pet_events(), std::vector<std::string>{pet_json("file", "docs/a.txt, a.txt, ..\\a.txt, re:port?")});
  dev.let_watcher_run();
  EXPECT_EQ(dev.host.shared.load(), 0);
}

// A clip refused for its content counts as seen, since sending it again could not make it better.
// The sender gets the reason once, and success without any effect after that.
TEST(ReceiveClip, RefusedClipsRecordTheirIdAndNothingElse) {
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // One more than the largest number of files allowed; all are empty, so the count is the only
  // thing wrong besides the unused payload.
  std::vector<msg::ClipFile> twenty_one(21, msg::ClipFile{"f", 0});
  struct Case {
    msg::ClipMeta meta;
    std::string payload;
    std::string error;  // whole text, or its start when `prefix`
    bool prefix;
  };
  // r5 is one byte over 100 MiB. r6 announces 4 bytes for a payload of 3. In r7 the largest 64-bit
  // value plus 4 wraps around to 3, which equals the length of abc.
  const Case cases[] = {
      {meta_of("r1", ClipKind::kText), "bad \xff\xfe text", "text is not UTF-8", false},
      {meta_of("r2", ClipKind::kImage), "\xff\xd8\xff\xe0 a JPEG start", "bad image: ", true},
      {meta_of("r3", ClipKind::kFiles), "", "bad file list", false},
      {meta_of("r4", ClipKind::kFiles, twenty_one), "", "bad file list", false},
      {meta_of("r5", ClipKind::kFiles, {{"big", 104'857'601}}), "x", "bad file list", false},
      {meta_of("r6", ClipKind::kFiles, {{"a", 2}, {"b", 2}}), "abc", "bad file list", false},
      {meta_of("r7", ClipKind::kFiles, {{"a", kMax}, {"b", 4}}), "abc", "bad file list", false},
  };
  Receiver dev;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meta.id);
    auto r = dev.receive(c.meta, c.payload);
    ASSERT_FALSE(r.has_value());
    // The text after the prefix comes from the image library, so only its presence is checked.
    if (c.prefix) {
      EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
      EXPECT_GT(r.error().size(), c.error.size()) << "the image library's reason follows";
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_TRUE(dev.receive(c.meta, c.payload)) << "a refused clip sent again is answered success";
  }
  // Checked once after all the cases, so a trace left by any one of them would show here.
  EXPECT_TRUE(dev.history().empty());
  EXPECT_FALSE(fs::exists(dev.clipfiles()));
  EXPECT_EQ(dev.shell.count("history-changed"), 0u);
  EXPECT_TRUE(dev.pet_events().empty());
}

// The sync switch is looked at before the id is recorded. In the other order the second delivery
// would pass for a repeat, and the clip would be lost although it was answered with success.
TEST(ReceiveClip, SyncOffRefusesWithoutRecordingTheId) {
  Receiver dev;
  const auto meta = meta_of("5e1b7a00-0000-4000-8000-0000000000aa", ClipKind::kText);
  dev.state->sync_enabled = false;
  auto r = dev.receive(meta, "later");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "синхронизация выключена на получателе");
  EXPECT_TRUE(dev.history().empty());

  dev.state->sync_enabled = true;
  // The same id and the same text as before; the switch is all that has changed.
  ASSERT_TRUE(dev.receive(meta, "later"));
  ASSERT_EQ(dev.history().size(), 1u) << "the same clip is handled once sync is on again";
}

TEST(ReceiveClip, RepeatedIdIsAnsweredSuccessAndChangesNothing) {
  Receiver dev;
  const auto meta = meta_of("5e1b7a00-0000-4000-8000-0000000000bb", ClipKind::kText);
  ASSERT_TRUE(dev.receive(meta, "first"));
  // Different words under the same id: the id alone makes it a repeat and the content is not
  // compared.
  ASSERT_TRUE(dev.receive(meta, "second"));
  EXPECT_EQ(std::get<ClipText>(*dev.clipboard_now()).text, "first");
  EXPECT_EQ(dev.history().size(), 1u);
  EXPECT_EQ(dev.shell.count("history-changed"), 1u);
}

// An unsafe id gets a fresh folder name instead of a filtered one. Filtering would turn ab/c into
// abc and put two clips into one folder.
TEST(ReceiveClip, UnsafeIdsNeverNameOrShareAFolder) {
  Receiver dev;
  // Ids that a filter would map to "x", to "etc" or to another clip's id.
  const std::string ids[] = {"../../..", "///", "../etc", "ab/c", "abc", std::string(65, 'a')};
  std::vector<fs::path> folders;
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(dev.receive(meta_of(id, ClipKind::kFiles, {{"a.txt", 1}}), "z"));
    auto now = dev.clipboard_now();
    ASSERT_TRUE(now.has_value());
    const auto& paths = std::get<ClipFileList>(*now).paths;
    ASSERT_EQ(paths.size(), 1u);
    // The folder is read from the clipboard's path, since a replaced id cannot be predicted.
    const fs::path folder = paths[0].parent_path();
    // Has to lie directly under clipfiles, which rules out both parent steps and nested folders.
    EXPECT_EQ(folder.parent_path(), dev.clipfiles());
    EXPECT_TRUE(is_file_safe_history_id(folder.filename().string()));
    EXPECT_EQ(read_file(paths[0]), "z");
    folders.push_back(folder);
  }
  // Index 4 is the id abc, received after ab/c, so the earlier clip must not have taken its name.
  EXPECT_EQ(folders[4].filename(), "abc") << "a safe id names its own folder";
  for (std::size_t i = 0; i < folders.size(); ++i)
    for (std::size_t j = i + 1; j < folders.size(); ++j) EXPECT_NE(folders[i], folders[j]) << i << " " << j;
  // Nothing was written outside "clipfiles".
  EXPECT_FALSE(fs::exists(dev.dir_.parent_path() / "etc" / "a.txt"));
  EXPECT_FALSE(fs::exists(dev.dir_ / "a.txt"));
  // Every history entry has a file-safe id (the picture path rule).
  for (const auto& e : dev.history()) EXPECT_TRUE(is_file_safe_history_id(e.id)) << e.id;
}

// Files are saved before the clipboard is asked, and the history comes after it. A failure at the
// clipboard therefore leaves the files on disk but no entry and no event.
TEST(ReceiveClip, FailuresAfterFilesWereSavedKeepThem) {
  const std::string id = "9d3e5f00-0000-4000-8000-0000000000cc";
  const auto meta = meta_of(id, ClipKind::kFiles, {{"a.txt", 1}, {"b.txt", 1}});
  struct Case {
    const char* why;
    bool with_clipboard;
    bool stop_thread;
    std::string error;
  };
  // In the first case no sender was ever stored; in the second it is there but its channel is
  // closed, which gives another error.
  const Case cases[] = {
      {"no clipboard thread yet", false, false, "clipboard not ready"},
      {"the clipboard thread is gone", true, true, std::string(app::clipboard::kErrThreadStopped)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Receiver dev(c.with_clipboard);
    if (c.stop_thread) dev.stop_clipboard();
    auto r = dev.receive(meta, "12");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(read_file(dev.clipfiles() / id / "a.txt"), "1");
    EXPECT_EQ(read_file(dev.clipfiles() / id / "b.txt"), "2");
    EXPECT_TRUE(dev.history().empty());
    EXPECT_EQ(dev.shell.count("history-changed"), 0u);
  }
}

// A file the file system refuses part-way (here: past a file size limit of
// 2 bytes) names itself; the files before it stay, none after it is made.
TEST(ReceiveClip, FileThatCannotBeWrittenNamesItself) {
  Receiver dev;
  const std::string id = "9d3e5f00-0000-4000-8000-0000000000dd";
  // The payload xyyyz splits into x, yyy and z. With a limit of 2 bytes the first file fits, the
  // second fails and the third is never reached.
  const auto meta = meta_of(id, ClipKind::kFiles, {{"a.txt", 1}, {"a.txt", 3}, {"c", 1}});
  clipsync::ClipResult r;
  {
    // Kept to a block of its own because the limit binds the whole process, including what the
    // test writes afterwards.
    FileSizeLimit limit(2);
    r = dev.receive(meta, "xyyyz");
  }
  ASSERT_FALSE(r.has_value());
  // Both files were sent as a.txt; the error uses the numbered name, so it is clear which of them
  // failed.
  EXPECT_EQ(r.error(), "2 a.txt: " + storage::os_error_text(EFBIG));
  EXPECT_EQ(read_file(dev.clipfiles() / id / "a.txt"), "x") << "files written before stay";
  EXPECT_FALSE(fs::exists(dev.clipfiles() / id / "c"));
  EXPECT_TRUE(dev.history().empty());
}

// What an earlier clip left under "clipfiles/<id>" (its folder outlives its
// history entry and the recent ids) makes a clip with that id a repeat of
// whatever kind: answered success, nothing written, nothing recorded. A link
// there is never followed.
TEST(ReceiveClip, AnEarlierClipsFolderMakesItARepeat) {
  struct Case {
    const char* why;
    // Prepares what stands at the clip's folder path; the second path is a folder outside
    // clipfiles for links to point to.
    std::function<void(const fs::path& at, const fs::path& outside)> plant;
    ClipKind kind;
  };
  const Case cases[] = {
      {"its folder with its file",
       [](const fs::path& at, const fs::path&) {
         fs::create_directories(at);
         test::write_file(at / "a.txt", "keep");
       },
       ClipKind::kFiles},
      {"a link in its folder",
       [](const fs::path& at, const fs::path& outside) {
         fs::create_directories(at);
         fs::create_symlink(outside / "target.txt", at / "a.txt");
       },
       ClipKind::kFiles},
      {"a link at its folder's place",
       [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); }, ClipKind::kFiles},
      {"a file at its folder's place",
       [](const fs::path& at, const fs::path&) { test::write_file(at, "keep"); }, ClipKind::kFiles},
      {"its folder, a text under its id",
       [](const fs::path& at, const fs::path&) { fs::create_directories(at); }, ClipKind::kText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Receiver dev;
    const std::string id = "9d3e5f00-0000-4000-8000-0000000000ee";
    const fs::path outside = dev.dir_ / "outside";
    fs::create_directories(outside);
    test::write_file(outside / "target.txt", "keep");
    // Only the parent is made here: some of the cases put a link or a plain file where the clip's
    // folder would be.
    fs::create_directories(dev.clipfiles());
    c.plant(dev.clipfiles() / id, outside);
    // Taken after planting, so the comparison below covers what was put there as well as anything
    // new.
    const auto before = test::file_names(dev.clipfiles() / id);

    // The announced size 3 matches the payload, so the clip is valid and would be saved if it were
    // not taken for a repeat.
    ASSERT_TRUE(dev.receive(meta_of(id, c.kind, c.kind == ClipKind::kFiles ? std::vector<msg::ClipFile>{{"a.txt", 3}}
                                                                             : std::vector<msg::ClipFile>{}),
                            "new"));
    EXPECT_EQ(test::file_names(dev.clipfiles() / id), before);
    // A write that followed the link would add a.txt here or change target.txt.
    EXPECT_EQ(test::file_names(outside), (std::set<std::string>{"target.txt"}));
    EXPECT_EQ(read_file(outside / "target.txt"), "keep");
    std::error_code ec;
    // symlink_status looks at the link itself, so the content is compared only where a real file
    // was planted. The error code keeps a missing or unreachable path from throwing.
    if (fs::is_regular_file(fs::symlink_status(dev.clipfiles() / id / "a.txt", ec))) {
      EXPECT_EQ(read_file(dev.clipfiles() / id / "a.txt"), "keep");
    }
    EXPECT_TRUE(dev.history().empty());
    EXPECT_EQ(dev.shell.count("history-changed"), 0u);
    EXPECT_FALSE(dev.clipboard_now().has_value()) << "the repeat reached the clipboard";
    EXPECT_TRUE(dev.pet_events().empty());
  }
}

// An id the history holds is a repeat too, once the recent ids forgot it:
// the entry, and the picture file of a picture's entry, stay as they were.
TEST(ReceiveClip, AnIdInTheHistoryIsARepeat) {
  Receiver dev;
  const std::string id = "9d3e5f00-0000-4000-8000-0000000000ff";
  ASSERT_TRUE(dev.receive(meta_of(id, ClipKind::kImage), small_png()));
  // A copy of the whole list, so a later change to any field of the entry shows up in the
  // comparison.
  const auto first = dev.history();
  ASSERT_EQ(first.size(), 1u);
  const fs::path picture = dev.dir_ / "history" / "images" / (id + ".png");
  const std::string picture_bytes = read_file(picture);
  ASSERT_FALSE(picture_bytes.empty());

  struct Case {
    msg::ClipMeta meta;
    crypto::Bytes payload;
  };
  // One clip of each kind under the picture's id, because the history must be consulted before the
  // kind is.
  const Case cases[] = {
      {meta_of(id, ClipKind::kText), bytes_of("a text under the picture's id")},
      {meta_of(id, ClipKind::kImage), test::png_of(app::image::Image{1, 1, app::image::Bytes(4, 0x10)})},
      {meta_of(id, ClipKind::kFiles, {{"a.txt", 1}}), bytes_of("z")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.meta.kind));
    // Needed in every pass: without it the recent ids would answer, and the check of the history
    // would not be reached.
    forget_seen_id(*dev.state, id);
    // Sent under another name, so an entry that had been taken over would show it in device_name.
    ASSERT_TRUE(dev.receive(c.meta, c.payload, "Other"));
    const auto now_history = dev.history();
    ASSERT_EQ(now_history.size(), 1u);
    EXPECT_EQ(now_history[0].kind, "image");
    EXPECT_EQ(now_history[0].device_name, kSender);
    EXPECT_TRUE(now_history == first) << "the entry was taken over";
    EXPECT_EQ(read_file(picture), picture_bytes);
    EXPECT_FALSE(fs::exists(dev.clipfiles() / id));
    auto now = dev.clipboard_now();
    ASSERT_TRUE(now.has_value());
    EXPECT_TRUE(std::holds_alternative<ClipPicture>(*now)) << "the repeat reached the clipboard";
    // Still the one event of the first delivery; the repeats add none.
    EXPECT_EQ(dev.shell.count("history-changed"), 1u);
  }
}

}  // namespace
