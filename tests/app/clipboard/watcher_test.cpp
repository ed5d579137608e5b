// The clipboard thread's step logic on the in-memory clipboard: what it
// takes as a new copy, what it skips, and how requests change what it has
// seen.
#include "app/clipboard/watcher.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/clipboard/formats.h"
#include "clip_fixtures.h"
#include "support/pictures_here.h"
#include "core/log/log.h"
#include "support/log_capture.h"

namespace {

using namespace qf::app::clipboard;
using namespace qf::app::clipboard::testing;
using Check = ClipboardWatcher::Check;

// A watcher on an in-memory clipboard and a recording host, driven by hand with no thread: a test
// puts formats on cb, calls start(), change_check() or a serve function itself, then looks at what
// host recorded. The watcher is built from the other members, so it has to stay declared after
// them.
struct Rig {
  MemoryClipboard cb;
  RecordingHost host;
  std::atomic<bool> sync{true};
  FileCopyReport report;
  // The fixed clock lets a test compare created_at exactly.
  ClipboardWatcher watcher{cb, host, sync, report, {}, [] { return qf::UnixMillis{777}; }};

  // Keeps the order of the history. Entries that are not text are skipped, so a comparison with
  // texts() does not notice a picture or a file list.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& e : host.entries()) {
      if (auto* t = std::get_if<ClipText>(&e.content)) out.push_back(t->text);
    }
    return out;
  }
};

// A user's copies, one change check after each, and what came of them.
TEST(ClipboardWatcher, CopiesBecomeHistoryEntries) {
  struct Case {
    const char* why;
    std::u16string at_start;
    std::vector<std::u16string> copies;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"content at start is not recorded, nor copying it again", u"A", {u"A"}, {}},
      {"the same text twice is one entry", u"", {u"B", u"B"}, {"B"}},
      {"A, B, A is three entries", u"", {u"A", u"B", u"A"}, {"A", "B", "A"}},
      {"after the start content, a new one counts", u"A", {u"B", u"A"}, {"B", "A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Rig rig;
    // An empty at_start leaves the clipboard untouched, which differs from putting an empty text
    // on it.
    if (!c.at_start.empty()) rig.cb.put(text_formats(c.at_start));
    // start() has to follow the first put: it takes what the clipboard holds then as already seen,
    // which is why the next check answers kUnchanged.
    rig.watcher.start();
    EXPECT_EQ(rig.watcher.change_check(), Check::kUnchanged);
    for (const auto& copy : c.copies) {
      rig.cb.put(text_formats(copy));
      // One check per copy, so each copy is judged against the one before it. In A, B, A the last
      // A is compared with B, not with the whole history, and counts again; in B, B the second is
      // dropped.
      rig.watcher.change_check();
    }
    EXPECT_EQ(rig.texts(), c.entries);
    EXPECT_EQ(rig.host.sent().size(), c.entries.size()) << "each new copy is shared once";
  }
}

TEST(ClipboardWatcher, NewCopyIsSharedWithItsHistoryId) {
  Rig rig;
  rig.watcher.start();
  rig.cb.put(text_formats(u"hello"));
  EXPECT_EQ(rig.watcher.change_check(), Check::kNewClip);
  ASSERT_EQ(rig.host.entries().size(), 1u);
  ASSERT_EQ(rig.host.sent().size(), 1u);
  const std::string id = rig.host.entries()[0].id;
  // A UUID in text form has 32 hex digits and 4 hyphens. The version digit opens the third group,
  // at index 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4') << "UUID version 4";
  // The history entry and the shared clip carry one id, so both name the same copy. last_id()
  // below is another kind of id, computed from the content alone.
  EXPECT_EQ(rig.host.sent()[0].meta.id, id);
  EXPECT_EQ(rig.host.sent()[0].meta.created_at, 777u);
  EXPECT_EQ(rig.watcher.last_id(), clip_content_id(ClipText{"hello"}));
}

TEST(ClipboardWatcher, SyncOffOrNoTargetsStillRecords) {
  struct Case {
    const char* why;
    bool sync;
    bool targets;
    int share_calls;
    std::size_t sent;
  };
  const Case cases[] = {
      {"sync off: not even offered", false, true, 0, 0},
      {"no targets: offered, not built", true, false, 1, 0},
      {"sync on with targets", true, true, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Rig rig;
    // An atomic cannot be copied, so the watcher refers to this one and sees a value set after it
    // was built.
    rig.sync = c.sync;
    rig.host.set_targets(c.targets);
    rig.watcher.start();
    rig.cb.put(text_formats(u"x"));
    EXPECT_EQ(rig.watcher.change_check(), Check::kNewClip);
    EXPECT_EQ(rig.host.entries().size(), 1u);
    // share_calls counts offers to the host, sent the clips that came out of them. With sync on
    // and no targets they differ: 1 offer, 0 clips.
    EXPECT_EQ(rig.host.share_calls(), c.share_calls);
    EXPECT_EQ(rig.host.sent().size(), c.sent);
  }
}

TEST(ClipboardWatcher, RefusedFileListKeepsItsEntryAndTellsTheUser) {
  TempFolder dir;
  std::filesystem::create_directory(dir.path() / "docs");
  Rig rig;
  rig.watcher.start();
  // The list names a folder, which can be recorded but not shared. The check still answers
  // kNewClip, and the host gets a notice in place of a clip.
  rig.cb.put({{ClipFormat::kFileList, build_drop_files({(dir.path() / "docs").native()})}});
  EXPECT_EQ(rig.watcher.change_check(), Check::kNewClip);
  EXPECT_EQ(rig.host.entries().size(), 1u);
  EXPECT_TRUE(rig.host.sent().empty());
  EXPECT_EQ(rig.host.notices(), (std::vector<std::string>{
                                    "«docs» — папка; через буфер пока передаются только файлы. Отправьте её "
                                    "содержимое в чат."}));
}

TEST(ClipboardWatcher, ConcealedCopiesAreNeverRead) {
  qf::test::LogCapture log("clipboard", "%l|%n|%v");
  Rig rig;
  rig.watcher.start();
  auto formats = text_formats(u"hunter2");
  // The format's presence is the mark; its data is empty.
  formats[ClipFormat::kExcludeFromMonitor] = {};
  rig.cb.put(formats);
  // Counted after start() and the put, so only fetches made by the checks and the read request
  // below can change it.
  const int gets_before = rig.cb.gets();
  EXPECT_EQ(rig.watcher.change_check(), Check::kConcealed);
  EXPECT_EQ(rig.cb.gets(), gets_before) << "no format of a concealed item is fetched";
  EXPECT_EQ(rig.watcher.change_check(), Check::kUnchanged) << "its sequence number is handled";
  EXPECT_TRUE(rig.host.entries().empty());
  // One line after two checks: the second found the sequence number handled and did not log again.
  EXPECT_EQ(log.count("info|marlicot_lib::clipboard|skipping concealed clipboard item (password manager)"), 1u);

  auto read = rig.watcher.serve_read();
  ASSERT_TRUE(read.has_value());
  // The outer result is a success and the inner optional is empty, so the requester sees an empty
  // answer and not an error.
  EXPECT_FALSE(read->has_value()) << "a read request answers nothing";
  EXPECT_EQ(rig.cb.gets(), gets_before);
}

TEST(ClipboardWatcher, ConcealmentDoesNotResetReadFailures) {
  Rig rig;
  rig.watcher.start();
  rig.cb.put(text_formats(u"x"));
  rig.cb.hold(true);
  EXPECT_EQ(rig.watcher.change_check(), Check::kReadFailed);
  EXPECT_EQ(rig.watcher.read_failures(), 1u);
  rig.cb.hold(false);
  // Another marker format than in the test above, with the same outcome.
  rig.cb.put({{ClipFormat::kViewerIgnore, {}}});
  EXPECT_EQ(rig.watcher.change_check(), Check::kConcealed);
  // Still 1: a concealed item is passed over without a read, and it takes a successful read to
  // clear the count.
  EXPECT_EQ(rig.watcher.read_failures(), 1u);
}

TEST(ClipboardWatcher, UnreadableClipboardIsRetriedTwentyTimesThenLeftAlone) {
  qf::test::LogCapture log("clipboard", "%l|%n|%v");
  Rig rig;
  rig.watcher.start();
  rig.cb.put(text_formats(u"x"));
  const std::uint32_t seq = rig.cb.sequence_number();
  rig.cb.hold(true);
  for (int i = 1; i <= 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rig.watcher.change_check(), Check::kReadFailed);
    // last_seq() staying behind the clipboard's number is what makes the next check try again.
    // Were it moved on at the first failure, the copy would be lost after one busy moment.
    EXPECT_NE(rig.watcher.last_seq(), seq) << "read again at the next check";
  }
  EXPECT_TRUE(log.lines().empty()) << "retries are silent";
  EXPECT_EQ(rig.watcher.change_check(), Check::kGaveUp) << "the 21st failure gives up";
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"warning|marlicot_lib::clipboard|giving up reading clipboard: clipboard occupied"});
  // Giving up marks the number as handled and clears the count. The check after the release
  // therefore answers kUnchanged although the text could now be read, and the next copy starts
  // with all its retries.
  EXPECT_EQ(rig.watcher.last_seq(), seq);
  EXPECT_EQ(rig.watcher.read_failures(), 0u);
  rig.cb.hold(false);
  EXPECT_EQ(rig.watcher.change_check(), Check::kUnchanged) << "left alone until the next change";
  EXPECT_TRUE(rig.host.entries().empty());

  rig.cb.put(text_formats(u"y"));
  EXPECT_EQ(rig.watcher.change_check(), Check::kNewClip);
}

TEST(ClipboardWatcher, SuccessfulReadResetsTheFailureCount) {
  Rig rig;
  rig.watcher.start();
  rig.cb.put(text_formats(u"x"));
  rig.cb.hold(true);
  // 15 failures stay below the limit of 20, so the copy is still taken once the clipboard is free.
  for (int i = 0; i < 15; ++i) rig.watcher.change_check();
  rig.cb.hold(false);
  EXPECT_EQ(rig.watcher.change_check(), Check::kNewClip);
  rig.cb.put(text_formats(u"y"));
  rig.cb.hold(true);
  // Without the reset the count would go on from 15, and the sixth failure here, the 21st in all,
  // would answer kGaveUp.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(rig.watcher.change_check(), Check::kReadFailed);
}

// The broadcast flag decides what a write does to the seen state: false marks the written clip as
// seen, true leaves the state alone so that the next check finds a new copy and shares it.
TEST(ClipboardWatcher, WritesAndWhatTheyMarkAsSeen) {
  struct Case {
    const char* why;
    bool broadcast;
    bool fail;
    Check next;
    std::size_t entries;
  };
  const Case cases[] = {
      {"a received clip is not recorded or sent back", false, false, Check::kUnchanged, 0},
      {"a history item copied back counts as a new copy", true, false, Check::kNewClip, 1},
      {"a failed write leaves the seen state", false, true, Check::kUnchanged, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Rig rig;
    rig.cb.put(text_formats(u"old"));
    rig.watcher.start();
    const auto seq = rig.watcher.last_seq();
    const auto id = rig.watcher.last_id();
    if (c.fail) rig.cb.hold(true);
    auto r = rig.watcher.serve_write(ClipText{"new"}, c.broadcast);
    EXPECT_EQ(r.has_value(), !c.fail);
    // Released before the check, so a failed write is followed by a readable clipboard still
    // holding the old text, and kUnchanged comes from the seen state rather than from a failed
    // read.
    rig.cb.hold(false);
    // The remaining case, a successful write without broadcast, is left out because it moves the
    // seen state on.
    if (c.fail || c.broadcast) {
      EXPECT_EQ(rig.watcher.last_seq(), seq);
      EXPECT_EQ(rig.watcher.last_id(), id);
    }
    EXPECT_EQ(rig.watcher.change_check(), c.next);
    EXPECT_EQ(rig.host.entries().size(), c.entries);
  }
}

// The thread serves a request before its next check: a copy made just
// before a write is still taken, not hidden by the write.
TEST(ClipboardWatcher, CopyNotYetCheckedIsTakenBeforeAWrite) {
  struct Case {
    const char* why;
    bool broadcast;
    Check next;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"a clip received before the check still lets the copy out", false, Check::kUnchanged, {"mine"}},
      {"a history item copied back comes after the copy", true, Check::kNewClip, {"mine", "written"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Rig rig;
    rig.watcher.start();
    rig.cb.put(text_formats(u"mine"));
    // No check ran since the put, so serve_write has to take "mine" itself before it replaces it.
    // With broadcast false nothing is left for the next check; with true that check adds "written"
    // as a second entry.
    ASSERT_TRUE(rig.watcher.serve_write(ClipText{"written"}, c.broadcast));
    EXPECT_EQ(rig.watcher.change_check(), c.next);
    EXPECT_EQ(rig.texts(), c.entries);
    EXPECT_EQ(rig.host.sent().size(), c.entries.size()) << "each copy made here is shared once";
  }
}

TEST(ClipboardWatcher, BroadcastWriteOfTheCurrentClipIsARepeat) {
  Rig rig;
  rig.cb.put(text_formats(u"same"));
  rig.watcher.start();
  ASSERT_TRUE(rig.watcher.serve_write(ClipText{"same"}, true));
  // The write changed the sequence number, so the content is read, but its id equals the last one.
  // kRepeat means just that, while kUnchanged means the number itself had not moved.
  EXPECT_EQ(rig.watcher.change_check(), Check::kRepeat);
  EXPECT_TRUE(rig.host.entries().empty());
}

TEST(ClipboardWatcher, SeenIdIsTheContentAsRequested) {
  // A JPEG-ish request is read back as a re-encoded PNG: a different id.
  // Without the sequence number taken after the write, that read-back would
  // look like a new copy and go out again.
  Rig rig;
  rig.watcher.start();
  // The picture's own bytes are BMP, while the forms placed on the clipboard hold a PNG, so an id
  // computed from a read-back would not match the id of the request.
  const ClipPicture bmp{*qf::app::image::encode_bmp(picture(2, 2)), 2, 2};
  auto forms = qf::test::encoded_here(bmp);
  ASSERT_TRUE(forms.has_value());
  ASSERT_TRUE(rig.watcher.serve_write(bmp, false, &*forms));
  EXPECT_EQ(rig.watcher.last_id(), clip_content_id(bmp));
  // kUnchanged shows that the sequence number settled it before the content was compared.
  EXPECT_EQ(rig.watcher.change_check(), Check::kUnchanged);
  EXPECT_TRUE(rig.host.entries().empty());
}

}  // namespace
