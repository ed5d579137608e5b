// Journals: whole lines appended and flushed, a line cut short left out and
// cut off, a failed append rolled back, links never followed.
#include "app/storage/journal_file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"

namespace fs = std::filesystem;
using namespace qf::app::storage;
using qf::test::read_file;
using qf::test::write_file;

namespace {

std::string text_of(const JournalText& journal) {
  return std::string(journal.bytes.begin(), journal.bytes.end());
}

class JournalFileTest : public ::testing::Test {
 protected:
  qf::test::TempFolder folder;
  // Built from folder, so it must stay declared after it. Each test gets a new fixture and so
  // starts without a journal.
  const fs::path path = folder.path() / "doc.json.journal";
};

TEST_F(JournalFileTest, LinesAreAppendedWholeAndPrivate) {
  auto first = append_journal_line(path, R"({"a":1})");
  ASSERT_TRUE(first.has_value()) << first.error();
  // Seven bytes of text plus the line break that the append adds itself.
  EXPECT_EQ(*first, 8u);
  auto second = append_journal_line(path, R"({"b":2})");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, 16u) << "the size afterwards";
  EXPECT_EQ(read_file(path), "{\"a\":1}\n{\"b\":2}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto read = read_journal(path, 1 << 20);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(text_of(*read), "{\"a\":1}\n{\"b\":2}\n");
  EXPECT_EQ(read->torn_bytes, 0u);
}

TEST_F(JournalFileTest, ALineCutShortIsLeftOutAndCutOff) {
  struct Case {
    std::string on_disk;
    std::string whole;
    const char* why;
  };
  const Case cases[] = {
      {"{\"a\":1}\n{\"b\":", "{\"a\":1}\n", "a line cut inside"},
      {"{\"a\":1}\n{\"b\":2}", "{\"a\":1}\n", "a line cut just before its break"},
      {"{\"a\":", "", "the only line cut short"},
      {"", "", "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    write_file(path, c.on_disk);
    auto read = read_journal(path, 1 << 20);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(text_of(*read), c.whole);
    // The torn count is what follows the last line break: the first case has 13 bytes on disk, 8
    // of them in the whole line, so 5 are torn.
    EXPECT_EQ(read->torn_bytes, c.on_disk.size() - c.whole.size());
    // The length of the whole lines is also the offset where the next line has to start. Without
    // this cut, the append would continue the torn text and give {"b":next as one line.
    ASSERT_TRUE(cut_journal(path, read->bytes.size()).has_value());
    // The next line starts on its own.
    ASSERT_TRUE(append_journal_line(path, "next").has_value());
    EXPECT_EQ(read_file(path), c.whole + "next\n");
  }
}

TEST_F(JournalFileTest, MissingOversizedLinkedAndFolderJournals) {
  EXPECT_EQ(read_journal(path, 100).error(), ENOENT);
  // One byte above the limit of 100. Every byte is a complete line, so only the size can be the
  // reason for the refusal.
  write_file(path, std::string(101, '\n'));
  EXPECT_EQ(read_journal(path, 100).error(), EFBIG);

  // A link at the journal's name is never followed, to read or to write.
  const fs::path target = folder.path() / "elsewhere";
  write_file(target, "keep\n");
  fs::remove(path);
  fs::create_symlink(target, path);
  EXPECT_FALSE(read_journal(path, 100).has_value());
  EXPECT_FALSE(append_journal_line(path, "x").has_value());
  // Cutting to 0 through the link would empty the target, so the check of its content below covers
  // this call as well as the append.
  EXPECT_FALSE(cut_journal(path, 0).has_value());
  EXPECT_EQ(read_file(target), "keep\n");

  fs::remove(path);
  fs::create_directory(path);
  EXPECT_FALSE(append_journal_line(path, "x").has_value());
}

TEST_F(JournalFileTest, AFailedAppendLeavesNoPartOfItsLine) {
  ASSERT_TRUE(append_journal_line(path, "first").has_value());
  // A file size limit lets the line's start reach the file and refuses its
  // rest, as a full disk would.
  struct sigaction ignore {}, before {};
  // The default action of SIGXFSZ ends the process. With the signal ignored, the write fails with
  // EFBIG instead, which the test can observe.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Only the soft limit is lowered, so the old value can be set again without privileges. The file
  // already holds the 6 bytes of "first\n", which leaves room for 94 of the 201 bytes to be
  // appended.
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = append_journal_line(path, std::string(200, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &before, nullptr);
  // Checked only after the limit and the signal action are back: both apply to the whole process,
  // and a failed ASSERT leaves the test at once.
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), EFBIG);
  EXPECT_EQ(read_file(path), "first\n") << "rolled back to the old length";

  ASSERT_TRUE(append_journal_line(path, "second").has_value());
  EXPECT_EQ(read_file(path), "first\nsecond\n");
}

}  // namespace
