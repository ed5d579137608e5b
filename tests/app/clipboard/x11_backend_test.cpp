#include "app/clipboard/x11_backend.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "app/clipboard/clipboard.h"
#include "app/clipboard/formats.h"
#include "app/image/image.h"
#include "app/platform/process.h"
#include "support/pictures_here.h"
#include "support/eventually.h"
#include "support/x11_clients.h"

// Last: Xlib defines macros such as None and Bool.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using qf::app::clipboard::ClipContent;
using qf::app::clipboard::ClipFileList;
using qf::app::clipboard::ClipFormat;
using qf::app::clipboard::ClipPicture;
using qf::app::clipboard::ClipText;
using qf::app::clipboard::X11Clipboard;
using qf::app::clipboard::X11ClipboardOptions;
using qf::test::DisplayTurn;
using qf::test::sorted_lines;
using qf::test::xclip;
using qf::test::eventually;
using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---------------------------------------------------------------------------
// Against a real display: other clients are xclip and a small hand-written
// owner on a connection and thread of its own.

// Serves the given targets as CLIPBOARD owner until destroyed (or, when
// `answers` is false, owns it and never answers anything).
class ForeignOwner {
 public:
  struct Target {
    std::string name;
    Bytes data;                    // format-8 value
    std::vector<long> longs = {};  // format-32 value when not empty
  };

  explicit ForeignOwner(std::vector<Target> targets, bool answers = true)
      : targets_(std::move(targets)), answers_(answers) {
    std::promise<bool> ready;
    auto owning = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    if (!owning.get()) ADD_FAILURE() << "foreign owner could not take the clipboard";
  }
  ~ForeignOwner() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run(std::promise<bool>& ready) {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) {
      ready.set_value(false);
      return;
    }
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const Atom targets_atom = XInternAtom(d, "TARGETS", False);
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d, clipboard, w, CurrentTime);
    XSync(d, False);
    ready.set_value(XGetSelectionOwner(d, clipboard) == w);
    while (!stop_) {
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      ::poll(&fd, 1, 20);
      while (answers_ && XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type != SelectionRequest) continue;
        const auto& r = ev.xselectionrequest;
        XSelectionEvent reply{SelectionNotify, 0, True, d, r.requestor, r.selection, r.target, None, r.time};
        const Atom prop = r.property != None ? r.property : r.target;
        if (r.target == targets_atom) {
          std::vector<long> list = {static_cast<long>(targets_atom)};
          for (const auto& t : targets_) list.push_back(static_cast<long>(XInternAtom(d, t.name.c_str(), False)));
          XChangeProperty(d, r.requestor, prop, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
          reply.property = prop;
        }
        for (const auto& t : targets_) {
          if (r.target != XInternAtom(d, t.name.c_str(), False)) continue;
          if (!t.longs.empty()) {
            XChangeProperty(d, r.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(t.longs.data()), static_cast<int>(t.longs.size()));
          } else {
            XChangeProperty(d, r.requestor, prop, r.target, 8, PropModeReplace, t.data.data(),
                            static_cast<int>(t.data.size()));
          }
          reply.property = prop;
        }
        XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(d);
      }
    }
    XCloseDisplay(d);  // the owner exits: the clipboard has no owner now
  }

  std::vector<Target> targets_;
  bool answers_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Takes CLIPBOARD from whoever has it and exits at once, leaving no owner.
void take_and_drop_clipboard() {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), w, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
}

// What `xclip -o -t target` reads from us; our backend serves meanwhile.
std::string xclip_read(X11Clipboard& cb, const std::string& target) {
  auto r = qf::test::run_while_serving(cb, xclip({"-o", "-t", target}));
  if (!r) {
    ADD_FAILURE() << r.error().detail();
    return {};
  }
  EXPECT_TRUE(r->succeeded()) << "xclip -o -t " << target << ": " << r->err;
  return r->out;
}

bool wait_for_new_sequence(X11Clipboard& cb, std::uint32_t before) {
  const auto deadline = SteadyClock::now() + 10s;
  while (SteadyClock::now() < deadline) {
    if (cb.sequence_number() != before) return true;
    cb.pause(10ms);
  }
  return false;
}

// xclip owning CLIPBOARD with one target; gone when destroyed.
class XclipOwner {
 public:
  XclipOwner(X11Clipboard& cb, const std::string& target, std::string data) {
    const auto before = cb.sequence_number();
    auto spec = xclip({"-t", target, "-i", "-quiet"});
    spec.stdin_bytes = std::move(data);
    run_ = std::async(std::launch::async, [spec] { return qf::app::platform::run_process(spec); });
    EXPECT_TRUE(wait_for_new_sequence(cb, before)) << "xclip did not take the clipboard";
  }
  ~XclipOwner() {
    take_and_drop_clipboard();
    run_.wait();
  }

 private:
  std::future<qf::Result<qf::app::platform::ProcessResult>> run_;
};

// The text of a read, none when it read something else or nothing.
std::optional<std::string> text_of(const ClipContent& content) {
  const auto* t = std::get_if<ClipText>(&content);
  return t != nullptr ? std::optional(t->text) : std::nullopt;
}
std::optional<std::string> text_of(const std::optional<ClipContent>& content) {
  return content ? text_of(*content) : std::nullopt;
}

// Records the copies the watcher reports; the clipboard thread records while
// the test reads.
class RecordingHost : public qf::app::clipboard::ClipboardHost {
 public:
  void record_local_clip(const std::string&, const ClipContent& content) override {
    std::lock_guard lock(mutex_);
    recorded_.push_back(content);
  }
  void share_local_clip(const std::function<std::optional<qf::app::clipboard::OutgoingClip>()>&) override {}
  void show_notice(const std::string&) override {}
  std::vector<ClipContent> recorded() const {
    std::lock_guard lock(mutex_);
    return recorded_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ClipContent> recorded_;
};

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr) GTEST_SKIP() << "no X display";
    turn_.emplace(display);
    connect(generous());
  }

  // Waits no answer can need: xclip and the foreign owners answer from other
  // threads and processes, which a busy machine may hold up.
  static X11ClipboardOptions generous() {
    X11ClipboardOptions options;
    options.answer_timeout = 20s;
    options.transfer_timeout = 60s;
    return options;
  }

  // (Re)connects the backend under test.
  void connect(const X11ClipboardOptions& options) {
    cb_.reset();
    // The server resets when its last client leaves (the previous case's),
    // and drops connections made during the reset.
    auto cb = X11Clipboard::connect(options);
    ASSERT_TRUE(eventually([&] {
      if (!cb) cb = X11Clipboard::connect(options);
      return cb.has_value();
    })) << cb.error().detail();
    cb_ = std::move(*cb);
  }

  // Places the formats as the writer does: open, empty, set each, close.
  void place(std::vector<std::pair<ClipFormat, Bytes>> formats) {
    ASSERT_TRUE(cb_->open(6, 5ms));
    ASSERT_TRUE(cb_->empty());
    for (auto& [f, data] : formats) ASSERT_TRUE(cb_->set(f, std::move(data)));
    cb_->close();
  }

  qf::app::clipboard::ReadOutcome read() {
    return qf::app::clipboard::read_clipboard(*cb_, qf::test::bitmap_decoder_here());
  }

  // A picture is written with the two forms the picture decoder would make.
  qf::app::clipboard::WriteOutcome write(const ClipContent& content) {
    qf::app::clipboard::WriteEnv env{*cb_, report_, {}};
    std::optional<qf::app::clipboard::EncodedPicture> forms;
    if (const auto* picture = std::get_if<ClipPicture>(&content)) {
      auto made = qf::test::encoded_here(*picture);
      if (!made) return made.error();
      forms = std::move(*made);
    }
    return qf::app::clipboard::write_clip_content(env, content, forms ? &*forms : nullptr);
  }

  std::optional<DisplayTurn> turn_;  // before the backend: released after it is gone
  std::unique_ptr<X11Clipboard> cb_;
  qf::app::clipboard::FileCopyReport report_;
};

TEST_F(X11ClipboardTest, TextRoundTripsWithOtherClients) {
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"ascii", "hello, clipboard"},
      {"cyrillic", "Привет, мир — ёжик"},
      {"emoji outside the basic plane", "ok 🙂👍🏽 🇺🇦"},
      {"multi-line", "line one\r\nline two\n\ttabbed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write(ClipText{c.text}));
    EXPECT_EQ(xclip_read(*cb_, "UTF8_STRING"), c.text);
    EXPECT_EQ(xclip_read(*cb_, "text/plain;charset=utf-8"), c.text);
    EXPECT_EQ(sorted_lines(xclip_read(*cb_, "TARGETS")),
              (std::vector<std::string>{"TARGETS", "TIMESTAMP", "UTF8_STRING", "text/plain;charset=utf-8"}));

    XclipOwner other(*cb_, "UTF8_STRING", c.text);
    EXPECT_FALSE(cb_->owns_selection());
    auto got = read();
    ASSERT_TRUE(got) << got.error().detail();
    EXPECT_EQ(text_of(*got), c.text);
  }
}

TEST_F(X11ClipboardTest, TextIsCutAtTheFirstNulBothWays) {
  using namespace std::string_view_literals;
  auto block = qf::app::clipboard::utf8_to_utf16le_block("abc\0def"sv);
  ASSERT_TRUE(block);
  place({{ClipFormat::kText, *block}});
  EXPECT_EQ(xclip_read(*cb_, "UTF8_STRING"), "abc");

  ForeignOwner other({{"UTF8_STRING", bytes_of("abc\0def"sv)}});
  auto got = read();
  ASSERT_TRUE(got);
  EXPECT_EQ(text_of(*got), "abc");
}

TEST_F(X11ClipboardTest, ReadsWhileWeOwnTheClipboardAnswerFromMemory) {
  auto block = *qf::app::clipboard::utf8_to_utf16le_block("mine");
  block.insert(block.end(), {'x', 0, 'y', 0});  // bytes behind the terminator stay as placed
  place({{ClipFormat::kText, block}});
  const unsigned asked = cb_->conversions_asked();
  ASSERT_TRUE(cb_->try_open());
  EXPECT_EQ(cb_->get(ClipFormat::kText), block);
  EXPECT_FALSE(cb_->get(ClipFormat::kPng));
  cb_->close();
  EXPECT_TRUE(cb_->has_format(ClipFormat::kText));
  EXPECT_FALSE(cb_->has_format(ClipFormat::kFileList));
  EXPECT_EQ(cb_->conversions_asked(), asked) << "asked itself";

  // Once another client takes over, reads go to it.
  XclipOwner other(*cb_, "UTF8_STRING", "theirs");
  EXPECT_FALSE(cb_->owns_selection());
  auto got = read();
  ASSERT_TRUE(got);
  EXPECT_EQ(text_of(*got), "theirs");
}

TEST_F(X11ClipboardTest, SequenceCountsEachChangeOnceAndOurOwnWriteBeforeItReturns) {
  RecordingHost host;
  std::atomic<bool> sync{false};
  qf::app::clipboard::ClipboardWatcher watcher(*cb_, host, sync, report_);
  watcher.start();
  using Check = qf::app::clipboard::ClipboardWatcher::Check;

  // A copy by another client: seen once, reading it changes nothing.
  {
    ForeignOwner other({{"UTF8_STRING", bytes_of("copied elsewhere")}});
    EXPECT_EQ(watcher.change_check(), Check::kNewClip);
    cb_->pause(100ms);
    EXPECT_EQ(watcher.change_check(), Check::kUnchanged);
    ASSERT_EQ(host.recorded().size(), 1u);
    EXPECT_EQ(text_of(host.recorded()[0]), "copied elsewhere");
  }
  // The owner exited: a change, with nothing on the clipboard.
  EXPECT_EQ(watcher.change_check(), Check::kNothing);

  // Our own write: counted when the write returns, so no later check takes
  // it for a copy of the user's.
  const auto before = cb_->sequence_number();
  ASSERT_TRUE(watcher.serve_write(ClipText{"received from a peer"}, /*broadcast=*/false));
  EXPECT_NE(watcher.last_seq(), before);
  cb_->pause(100ms);
  cb_->process_events();
  EXPECT_EQ(cb_->sequence_number(), watcher.last_seq());
  EXPECT_EQ(watcher.change_check(), Check::kUnchanged);
  EXPECT_EQ(host.recorded().size(), 1u);
}

qf::app::image::Image test_picture() {
  qf::app::image::Image img;
  img.width = 3;
  img.height = 2;
  img.pixels = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255,  //
                10, 20, 30, 255, 40, 50, 60, 128, 70, 80, 90, 255};
  return img;
}

TEST_F(X11ClipboardTest, PicturesThroughPngAndBmpTargets) {
  const auto picture = test_picture();
  const Bytes png = *qf::app::image::encode_png(picture);
  const Bytes bmp = *qf::app::image::encode_bmp(picture);

  // Written: served both as PNG and as a BMP file, each decoding to the picture.
  ASSERT_TRUE(write(ClipPicture{png, 3, 2}));
  EXPECT_EQ(sorted_lines(xclip_read(*cb_, "TARGETS")),
            (std::vector<std::string>{"TARGETS", "TIMESTAMP", "image/bmp", "image/png"}));
  auto served_png = qf::app::image::decode_png(bytes_of(xclip_read(*cb_, "image/png")));
  ASSERT_TRUE(served_png);
  EXPECT_EQ(served_png->pixels, picture.pixels);
  auto served_bmp = qf::app::image::decode_bmp(bytes_of(xclip_read(*cb_, "image/bmp")));
  ASSERT_TRUE(served_bmp) << served_bmp.error().detail();
  EXPECT_EQ(served_bmp->pixels, picture.pixels);

  struct Case {
    const char* what;
    std::vector<ForeignOwner::Target> targets;
    bool picture;
  };
  const std::vector<Case> cases = {
      {"PNG only", {{"image/png", png}}, true},
      {"BMP only", {{"image/bmp", bmp}}, true},
      {"damaged PNG beside a valid BMP: the BMP is not tried", {{"image/png", bytes_of("\x89PNG broken")}, {"image/bmp", bmp}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ForeignOwner other(c.targets);
    auto got = read();
    ASSERT_TRUE(got) << got.error().detail();
    if (!c.picture) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    const auto& image = std::get<ClipPicture>(**got);
    EXPECT_EQ(image.width, 3u);
    EXPECT_EQ(image.height, 2u);
    auto decoded = qf::app::image::decode_png(image.bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->pixels, picture.pixels);
  }
}

TEST_F(X11ClipboardTest, FileListsWithSpacesAndNonAsciiNames) {
  const std::vector<std::string> paths = {"/tmp/qf clip/report 1.txt", "/tmp/qf clip/Отчёт №2.pdf"};
  const std::string uris =
      "file:///tmp/qf%20clip/report%201.txt\r\n"
      "file:///tmp/qf%20clip/%D0%9E%D1%82%D1%87%D1%91%D1%82%20%E2%84%962.pdf\r\n";

  place({{ClipFormat::kFileList, qf::app::clipboard::build_drop_files(paths)},
         {ClipFormat::kPreferredDropEffect, {1, 0, 0, 0}}});
  EXPECT_EQ(xclip_read(*cb_, "text/uri-list"), uris);
  EXPECT_EQ(xclip_read(*cb_, "x-special/gnome-copied-files"),
            "copy\nfile:///tmp/qf%20clip/report%201.txt\n"
            "file:///tmp/qf%20clip/%D0%9E%D1%82%D1%87%D1%91%D1%82%20%E2%84%962.pdf");

  const std::vector<std::filesystem::path> expected{paths[0], paths[1]};
  struct Case {
    const char* what;
    std::vector<ForeignOwner::Target> targets;
  };
  const std::vector<Case> cases = {
      {"uri list before text", {{"UTF8_STRING", bytes_of("not this")}, {"text/uri-list", bytes_of("# x\r\n" + uris)}}},
      {"file manager list only", {{"x-special/gnome-copied-files", bytes_of("copy\n" + uris)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ForeignOwner other(c.targets);
    auto got = read();
    ASSERT_TRUE(got) << got.error().detail();
    ASSERT_TRUE(got->has_value());
    const auto* files = std::get_if<ClipFileList>(&**got);
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(files->paths, expected);
  }
}

Bytes noise(std::size_t n) {
  Bytes b(n);
  std::uint32_t x = 2463534242u;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>(x);
  }
  return b;
}

TEST_F(X11ClipboardTest, LargeDataCrossesIncrementallyBothWays) {
  const Bytes big = noise(3u << 20);
  place({{ClipFormat::kPng, big}});
  EXPECT_EQ(bytes_of(xclip_read(*cb_, "image/png")), big) << "served in pieces";

  const std::string long_text(1u << 20, 'z');
  ASSERT_TRUE(write(ClipText{long_text}));
  EXPECT_EQ(xclip_read(*cb_, "UTF8_STRING"), long_text);

  XclipOwner other(*cb_, "image/png", std::string(big.begin(), big.end()));
  ASSERT_TRUE(cb_->try_open());
  EXPECT_EQ(cb_->get(ClipFormat::kPng), big) << "read in pieces";
  cb_->close();

  // A value past the reading limit is refused, not fetched.
  X11ClipboardOptions small = generous();
  small.max_read_bytes = 1u << 20;
  auto limited = X11Clipboard::connect(small);
  ASSERT_TRUE(limited);
  ASSERT_TRUE((*limited)->try_open());
  EXPECT_FALSE((*limited)->get(ClipFormat::kPng));
  (*limited)->close();
}

TEST_F(X11ClipboardTest, AnOwnerThatNeverAnswersIsOccupiedForABoundedTime) {
  // A hold far longer than the test: every retry after the first timeout
  // must fail without asking the owner again.
  X11ClipboardOptions options = generous();
  options.answer_timeout = 300ms;
  options.unanswered_hold = 10min;
  connect(options);
  RecordingHost host;
  std::atomic<bool> sync{false};
  qf::app::clipboard::ClipboardWatcher watcher(*cb_, host, sync, report_);
  watcher.start();
  std::uint32_t seq = 0;
  {
    ForeignOwner silent({{"UTF8_STRING", bytes_of("never served")}}, /*answers=*/false);
    const unsigned asked = cb_->conversions_asked();
    auto got = read();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().detail(), "clipboard occupied");
    EXPECT_EQ(watcher.change_check(), qf::app::clipboard::ClipboardWatcher::Check::kReadFailed);
    EXPECT_EQ(cb_->conversions_asked(), asked + 1) << "one unanswered request, then no more waiting";
    seq = cb_->sequence_number();
  }
  // Gone: the clipboard is simply empty, no longer occupied.
  ASSERT_TRUE(wait_for_new_sequence(*cb_, seq)) << "the owner's exit was not seen";
  auto got = read();
  ASSERT_TRUE(got) << got.error().detail();
  EXPECT_FALSE(got->has_value());
}

TEST_F(X11ClipboardTest, ConcealedContentIsReported) {
  const Bytes text = bytes_of("hunter2");
  struct Case {
    const char* what;
    std::vector<ForeignOwner::Target> markers;
    bool concealed;
  };
  const std::vector<Case> cases = {
      {"plain text", {}, false},
      {"password manager hint", {{"x-kde-passwordManagerHint", bytes_of("secret")}}, true},
      {"hint other than secret", {{"x-kde-passwordManagerHint", bytes_of("public")}}, false},
      {"exclude from monitoring", {{"ExcludeClipboardContentFromMonitorProcessing", {}}}, true},
      {"viewer ignore", {{"Clipboard Viewer Ignore", {}}}, true},
      {"history 0 as format-32 long", {{"CanIncludeInClipboardHistory", {}, {0}}}, true},
      {"history 1 as format-32 long", {{"CanIncludeInClipboardHistory", {}, {1}}}, false},
      {"history 0 as four bytes", {{"CanIncludeInClipboardHistory", {0, 0, 0, 0}}}, true},
      {"cloud 0 as format-32 long", {{"CanUploadToCloudClipboard", {}, {0}}}, true},
      {"cloud 1 as format-32 long", {{"CanUploadToCloudClipboard", {}, {1}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto targets = c.markers;
    targets.push_back({"UTF8_STRING", text});
    ForeignOwner other(targets);
    EXPECT_EQ(qf::app::clipboard::is_concealed_clipboard(*cb_), c.concealed);
  }
}

// The clipboard thread on the backend under test, with a check interval far
// beyond the test: only requests and the X connection wake it. Stopped (the
// last sender dropped, the thread joined) when it goes, also after a failed
// assertion.
struct WatchThread {
  WatchThread(X11Clipboard& cb, qf::app::clipboard::FileCopyReport& report) : watcher(cb, host, sync, report) {
    auto [s, r] = qf::app::clipboard::make_clipboard_channel();
    tx.emplace(std::move(s));
    auto started = qf::app::clipboard::start_clipboard_thread(std::move(r), watcher, 10min);
    if (started) {
      thread = std::move(*started);
    } else {
      ADD_FAILURE() << started.error().detail();
    }
  }
  ~WatchThread() { stop(); }
  void stop() {
    tx.reset();
    if (thread.joinable()) thread.join();
  }

  RecordingHost host;
  std::atomic<bool> sync{false};
  qf::app::clipboard::ClipboardWatcher watcher;
  std::optional<qf::app::clipboard::ClipboardSender> tx;
  std::thread thread;
};

TEST_F(X11ClipboardTest, TheClipboardThreadServesOtherClientsWhileIdle) {
  WatchThread run(*cb_, report_);
  const std::string text(1u << 20, 'q');  // served in pieces, each after a wake-up
  ASSERT_TRUE(qf::app::clipboard::clipboard_write(*run.tx, ClipText{text}, /*broadcast=*/false));
  auto served = qf::app::platform::run_process(xclip({"-o", "-t", "UTF8_STRING"}));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->out, text);

  {
    ForeignOwner other({{"UTF8_STRING", bytes_of("theirs")}});
    auto got = qf::app::clipboard::clipboard_read(*run.tx);
    ASSERT_TRUE(got) << got.error().detail();
    EXPECT_EQ(text_of(*got), "theirs");
  }
  run.stop();
  EXPECT_LE(run.watcher.checks_run(), 2u) << "only the two owner changes of the foreign copy may wake a check";
  for (const auto& clip : run.host.recorded()) EXPECT_NE(text_of(clip), text) << "our own write was taken for a copy";
}

// A copy made by another program wakes the change check through the X
// connection: with an interval far beyond the test, no timed check can have
// seen it, and the counter shows that the checks that ran are the wakes of
// the owner changes, not a loop that spins. Our own write just before it
// wakes no check that records anything.
TEST_F(X11ClipboardTest, AForeignCopyWakesTheChangeCheckAtOnce) {
  WatchThread run(*cb_, report_);
  ASSERT_TRUE(qf::app::clipboard::clipboard_write(*run.tx, ClipText{"received from a peer"}, /*broadcast=*/false));
  const auto checks_before = run.watcher.checks_run();
  {
    ForeignOwner other({{"UTF8_STRING", bytes_of("copied elsewhere")}});
    // The check records before it counts itself: wait for both.
    ASSERT_TRUE(eventually([&] { return !run.host.recorded().empty() && run.watcher.checks_run() > checks_before; }))
        << "the foreign copy woke no check";
    EXPECT_EQ(run.watcher.checks_run(), checks_before + 1) << "one owner change, one check";
  }
  // The owner exits: one more owner change, one more check, nothing new.
  ASSERT_TRUE(eventually([&] { return run.watcher.checks_run() == checks_before + 2; }));
  run.stop();
  EXPECT_EQ(run.watcher.checks_run(), checks_before + 2);
  const auto recorded = run.host.recorded();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(text_of(recorded[0]), "copied elsewhere");
}

}  // namespace
