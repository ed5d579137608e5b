// The chat file's journal: a save costs the change, however long the
// history; the rewrites together cost about twice what was appended; what
// a reader makes of journals a crash, a failed removal or damage left.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/chat/chat.h"
#include "app/chat/internal.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace qf::app::chat {
namespace {

using test::file_names;
using test::write_file;

// The bytes this process has handed to write() so far.
std::uint64_t journal_bytes_written() {
  // The counter is a running total for the whole process, so callers use the difference between
  // two readings, and writes by other threads would count too.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    // The stream splits at white space, so the key keeps its colon.
    if (key == "wchar:") return value;
  }
  ADD_FAILURE() << "no wchar in /proc/self/io";
  return 0;
}

// The default text begins with the word that the journal table searches the log for, so records
// built without a text of their own also test that content stays out of the log.
ChatRecord journal_record(std::string id, std::uint64_t seq, std::uint64_t created_at,
                          std::string text = "секретный текст") {
  ChatRecord r;
  r.seq = seq;
  r.id = std::move(id);
  r.device_id = "dev-1";
  r.device_name = "One";
  r.created_at = created_at;
  r.text = std::move(text);
  return r;
}

// A chat of `count` records with texts of `text_bytes`, numbered 1 … count.
GroupChat journal_history(std::size_t count, std::size_t text_bytes) {
  GroupChat chat;
  for (std::size_t i = 0; i < count; ++i) {
    // The id counts from 0 and seq from 1: "old-0" has seq 1.
    chat.messages.push_back(journal_record("old-" + std::to_string(i), i + 1, 1'000 + i, std::string(text_bytes, 'h')));
  }
  // next_seq is the last number given out, not the one to give next: after 900 records it is 900,
  // and the following record gets 901.
  chat.next_seq = count;
  return chat;
}

// Drives the store's functions on a temporary folder with a clock that stands still. The paths
// name the files of chat "g", so a test can plant them before the store reads and inspect them
// afterwards. Members are initialised in the order they are declared, and each path builds on an
// earlier one, so folder must stay first and store after dir.
class ChatJournal : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(files); }

  // Goes through load_chat, so after the store's memory is cleared this call is what reads the
  // disk.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& r : load_chat(store, "g").messages) out.push_back(r.id);
    return out;
  }

  static constexpr UnixMillis kNow = 1'700'000'000'000;
  test::TempFolder folder;
  std::filesystem::path dir = folder.path() / "chat";
  std::filesystem::path files = dir / "files";
  std::filesystem::path path = dir / "g.json";
  std::filesystem::path journal = dir / "g.json.journal";
  ChatStore store{dir, {}, [] { return kNow; }, {}, {}, {}};
};

TEST_F(ChatJournal, ASaveAfterALargeHistoryWritesTheChangeOnly) {
  // 900 records of 16 KiB: some 14 MiB on disk, within the budgets.
  ASSERT_TRUE(write_chat_file(path, journal_history(900, 16 << 10)).has_value());
  const std::uintmax_t file_size = std::filesystem::file_size(path);
  // 900 texts of 16,384 bytes are 14,745,600 bytes before any other field is counted.
  ASSERT_GT(file_size, 14'000'000u);
  // Loading happens before the first reading of the counter, so its cost stays out of the figures
  // below.
  ASSERT_EQ(load_chat(store, "g").messages.size(), 900u);

  const std::uint64_t before = journal_bytes_written();
  EXPECT_TRUE(append_chat_record(store, "g", journal_record("new", 0, 5'000, "короткое сообщение")));
  const std::uint64_t after_record = journal_bytes_written();
  // load_chat gives a reference to the chat the store holds; the mark is changed there first, and
  // save_read_mark then puts it on disk.
  load_chat(store, "g").last_read = 6'000;
  save_read_mark(store, "g");
  const std::uint64_t after_mark = journal_bytes_written();
  EXPECT_LT(after_record - before, 1'024u) << "a new record writes its own line";
  EXPECT_LT(after_mark - after_record, 64u) << "a read mark writes its own line";
  EXPECT_EQ(std::filesystem::file_size(path), file_size) << "the file is left as it was";

  // Reads the disk afresh, past the store's memory. The chat file has kept its size, so the new
  // record and the mark can only have come from the journal.
  const GroupChat on_disk = read_chat_file(path, files, kNow);
  EXPECT_EQ(on_disk, load_chat(store, "g"));
  EXPECT_EQ(on_disk.messages.back().id, "new");
  EXPECT_EQ(on_disk.last_read, 6'000u);
}

// The file starts with 100 records and 300 with texts of the same size follow, about three times
// its content, which is enough for the journal to outgrow it and force a rewrite.
TEST_F(ChatJournal, RewritesCostAboutTwiceWhatWasAppended) {
  ASSERT_TRUE(write_chat_file(path, journal_history(100, 16 << 10)).has_value());
  load_chat(store, "g");
  const std::uint64_t before = journal_bytes_written();
  std::uint64_t appended = 0;
  std::uint64_t rewrites = 0;
  std::uintmax_t last_size = std::filesystem::file_size(path);
  for (int i = 0; i < 300; ++i) {
    ChatRecord r = journal_record("new-" + std::to_string(i), 0, 10'000 + i, std::string(16 << 10, 'n'));
    // The number is set before measuring, so the counted line has the digits of a real seq instead
    // of a 0.
    r.seq = load_chat(store, "g").next_seq + 1;
    // The extra byte is the line break, which journal_record_line leaves out.
    appended += journal_record_line(r).size() + 1;
    ASSERT_TRUE(append_chat_record(store, "g", r));
    // Appending leaves the chat file alone, so a changed size marks a rewrite.
    if (std::filesystem::file_size(path) != last_size) {
      ++rewrites;
      last_size = std::filesystem::file_size(path);
      EXPECT_FALSE(std::filesystem::exists(journal)) << "a rewrite takes the journal in";
    }
  }
  const std::uint64_t written = journal_bytes_written() - before;
  EXPECT_GE(rewrites, 1u) << "the journal grew past the file";
  // One share for the appended lines themselves and two for the rewrites.
  EXPECT_LE(written, 3 * appended) << "the lines, and rewrites of at most twice as much";
  EXPECT_EQ(read_chat_file(path, files, kNow), load_chat(store, "g"));
}

// A chat file of m1 (seq 1) and, for some rows, m2 (seq 2).
std::string journal_file_text(bool with_m2) {
  GroupChat chat;
  chat.messages.push_back(journal_record("m1", 1, 10));
  if (with_m2) chat.messages.push_back(journal_record("m2", 2, 20));
  chat.next_seq = with_m2 ? 2 : 1;
  return group_chat_record().to_compact(chat);
}

// A chat file that has evicted m1 and m2 and holds m3 (seq 3).
std::string journal_file_text_after_evictions() {
  GroupChat chat;
  chat.messages.push_back(journal_record("m3", 3, 30));
  // With only m3 present, next_seq 3 tells a reader that numbers 1 and 2 were already used, so a
  // journal line with seq 2 is old rather than new.
  chat.next_seq = 3;
  return group_chat_record().to_compact(chat);
}

std::string journal_line_of(const ChatRecord& r) { return journal_record_line(r) + "\n"; }

// Each row plants a chat file and a journal, lets the store read them with empty memory, and
// checks both the chat and what is left in the folder. A tail without its line break is cut off
// and the journal stays in use; a complete line that does not read ends the replay and moves the
// whole journal aside, while the lines before it still count.
TEST_F(ChatJournal, WhatAReaderMakesOfAJournal) {
  const std::string m2 = journal_line_of(journal_record("m2", 2, 20));
  const std::string m3 = journal_line_of(journal_record("m3", 3, 30));
  const std::string read_mark = journal_read_mark_line(7) + "\n";
  const std::string aside = "g.json.journal.bad-" + std::to_string(kNow);
  std::string both = journal_record_line(journal_record("m3", 3, 30));
  // Dropping the closing brace lets a last_read entry be added to the same object, giving one line
  // with both entries.
  both.pop_back();
  both += ",\"last_read\":5}\n";
  struct Case {
    const char* why;
    std::optional<std::string> file;  // none: no chat file
    std::string journal;
    std::vector<std::string> ids;
    std::uint64_t last_read;
    std::uint64_t next_seq;
    std::set<std::string> names_after;  // the chat folder once the store has read the chat
    std::optional<std::string> journal_after;
  };
  // Records are judged by seq, read marks are not: with m2 already in the file, the journal's m2
  // adds nothing, yet its read mark still sets last_read to 7.
  const Case cases[] = {
      {"lines after the file", journal_file_text(false), m2 + read_mark + m3, {"m1", "m2", "m3"}, 7, 3,
       {"files", "g.json", "g.json.journal"}, m2 + read_mark + m3},
      {"a line cut short by a kill is dropped and cut off", journal_file_text(false), m2 + m3.substr(0, 20),
       {"m1", "m2"}, 0, 2, {"files", "g.json", "g.json.journal"}, m2},
      {"a line whole but for its break is dropped too", journal_file_text(false), m2 + read_mark.substr(0, read_mark.size() - 1),
       {"m1", "m2"}, 0, 2, {"files", "g.json", "g.json.journal"}, m2},
      {"lines the file holds already: a rewrite whose removal did not happen", journal_file_text(true),
       m2 + read_mark, {"m1", "m2"}, 7, 2, {"files", "g.json", "g.json.journal"}, m2 + read_mark},
      {"records the file has evicted since stay evicted", journal_file_text_after_evictions(), m2 + m3, {"m3"}, 0,
       3, {"files", "g.json", "g.json.journal"}, m2 + m3},
      {"a journal without its file", std::nullopt, m2 + m3, {"m2", "m3"}, 0, 3, {"files", "g.json.journal"},
       m2 + m3},
      {"a line that does not read ends the replay; the journal is kept aside", journal_file_text(false),
       m2 + "{\"record\":\n" + m3, {"m1", "m2"}, 0, 2, {"files", "g.json", aside}, std::nullopt},
      {"a line with both entries does not read", journal_file_text(false), both, {"m1"}, 0, 1,
       {"files", "g.json", aside}, std::nullopt},
      {"a line with neither does not read", journal_file_text(false), m2 + "{}\n" + m3, {"m1", "m2"}, 0, 2,
       {"files", "g.json", aside}, std::nullopt},
      {"an unreadable file is kept aside and the journal replayed", "{", m2, {"m2"}, 0, 2,
       {"files", "g.json.bad-" + std::to_string(kNow), "g.json.journal"}, m2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Journals and files kept aside by the previous row would otherwise show up in this row's list
    // of names.
    for (const auto& name : file_names(dir)) {
      if (name != "files") std::filesystem::remove(dir / name);
    }
    if (c.file) write_file(path, *c.file);
    write_file(journal, c.journal);
    // Without this the store would answer from the previous row's chat and never read the planted
    // files.
    store.chats.clear();
    store.files.clear();
    test::LogCapture log("chat");

    EXPECT_EQ(ids(), c.ids);
    EXPECT_EQ(load_chat(store, "g").last_read, c.last_read);
    EXPECT_EQ(load_chat(store, "g").next_seq, c.next_seq);
    EXPECT_EQ(file_names(dir), c.names_after);
    if (c.journal_after) {
      EXPECT_EQ(test::read_file(journal), *c.journal_after);
    }
    // Whatever was found, the files now read as the store holds the chat,
    // and a new change lands after it.
    EXPECT_EQ(read_chat_file(path, files, kNow), load_chat(store, "g"));
    // This also proves the cut: had a fragment such as the 20 bytes of m3 stayed, the new line
    // would be joined to it and would not read.
    EXPECT_TRUE(append_chat_record(store, "g", journal_record("later", 0, 100)));
    EXPECT_EQ(read_chat_file(path, files, kNow), load_chat(store, "g"));
    EXPECT_EQ(ids().back(), "later");
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("секрет"), std::string::npos) << "no content in the log";
  }
}

TEST_F(ChatJournal, AReplayEvictsAsTheStoreDidAndRemovesTheFilesLeft) {
  // The store had evicted m0 when it was stopped before m0's file went.
  GroupChat full = journal_history(kMaxChatRecords, 2);
  full.messages[0].file_path = (files / "old-0-a.txt").string();
  write_file(files / "old-0-a.txt", "a");
  // The file is exactly at the record limit, and the journal's line has the number right after
  // next_seq, so it counts as new and pushes out the oldest record, "old-0".
  ASSERT_TRUE(write_chat_file(path, full).has_value());
  write_file(journal, journal_line_of(journal_record("m-new", kMaxChatRecords + 1, 99'999)));

  const GroupChat& chat = load_chat(store, "g");
  ASSERT_EQ(chat.messages.size(), kMaxChatRecords);
  EXPECT_EQ(chat.messages.front().id, "old-1");
  EXPECT_EQ(chat.messages.back().id, "m-new");
  EXPECT_FALSE(std::filesystem::exists(files / "old-0-a.txt"));
}

TEST_F(ChatJournal, ForgettingAChatRemovesItsJournal) {
  EXPECT_TRUE(append_chat_record(store, "g", journal_record("m1", 0, 10)));
  EXPECT_TRUE(append_chat_record(store, "g", journal_record("m2", 0, 20)));
  // Makes sure there is a journal to remove, as the check after dropping would prove nothing
  // without one.
  ASSERT_TRUE(std::filesystem::exists(journal));
  drop_chat(store, "g");
  EXPECT_EQ(file_names(dir), std::set<std::string>{"files"});
  // Dropping leaves nothing in memory to answer from, so a journal left behind would be replayed
  // here, even without its chat file.
  EXPECT_TRUE(ids().empty()) << "nothing comes back";
}

}  // namespace
}  // namespace qf::app::chat
