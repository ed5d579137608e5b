// Reading a file an agent names: the size limit, the name, the failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "app/control/method_support.h"
#include "app/platform/fd.h"
#include "support/files.h"
#include "support/test_device.h"

namespace qf::test {
namespace {

using namespace app::control;

// Runs read_agent_file on real files, folders and devices and checks the name and bytes it
// returns, or else its full error text. The agent sees these texts, so they are compared whole,
// system message and error number included. Table-driven cases name themselves through
// SCOPED_TRACE, and agent_file_name is also tried alone on bare strings that need not exist on
// disk.
TEST(AgentFile, SizeLimitIsExactlyOneHundredMebibytes) {
  TempFolder dir;
  const auto at_limit = dir.path() / "limit.bin";
  sparse_file(at_limit, kMaxAgentFileBytes);
  auto read = read_agent_file(at_limit.string());
  ASSERT_TRUE(read) << read.error();
  // 100 * 1024 * 1024 = 104,857,600, spelled out so that a change to kMaxAgentFileBytes fails here
  // instead of moving the test along with it.
  EXPECT_EQ(read->bytes.size(), 104'857'600u);
  EXPECT_EQ(read->name, "limit.bin");

  const auto over = dir.path() / "over.bin";
  // One byte more, 104,857,601, is refused, so the limit itself still counts as allowed.
  sparse_file(over, kMaxAgentFileBytes + 1);
  auto refused = read_agent_file(over.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "файл больше 100 МБ");
}

TEST(AgentFile, ContentNamesAndFailures) {
  TempFolder dir;
  const auto base = dir.path().string();
  std::filesystem::create_directory(dir.path() / "sub");
  // The length 4 is given because a string built from the bare literal would end at the NUL after
  // "a".
  write_file(dir.path() / "sub" / "отчёт.txt", std::string("a\0b\n", 4));
  write_file(dir.path() / "sub" / "\xff\xfe.bin", "x");
  write_file(dir.path() / "empty", "");

  struct Case {
    std::string path;
    std::string want_name;  // empty: failure
    std::string want_bytes_or_error;
  };
  const std::vector<Case> cases = {
      {base + "/sub/отчёт.txt", "отчёт.txt", std::string("a\0b\n", 4)},
      {base + "/sub/./отчёт.txt", "отчёт.txt", std::string("a\0b\n", 4)},
      {base + "//sub//отчёт.txt", "отчёт.txt", std::string("a\0b\n", 4)},
      {base + "/sub/\xff\xfe.bin", "\xEF\xBF\xBD\xEF\xBF\xBD.bin", "x"},  // each bad byte becomes U+FFFD
      {base + "/empty", "empty", ""},
      {base + "/missing.txt", "", "файл " + base + "/missing.txt: No such file or directory (os error 2)"},
      {base + "/sub", "", "файл " + base + "/sub: Is a directory (os error 21)"},
      {base + "/empty/x", "", "файл " + base + "/empty/x: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto read = read_agent_file(c.path);
    // The wanted name picks the branch, not the wanted bytes: the empty file succeeds with no
    // bytes and still has a name.
    if (c.want_name.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.want_bytes_or_error);
    } else {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->name, c.want_name);
      EXPECT_EQ(std::string(read->bytes.begin(), read->bytes.end()), c.want_bytes_or_error);
    }
  }
}

TEST(AgentFile, NameOfPathsWithoutAFinalName) {
  struct Case {
    const char* path;
    const char* want;
  };
  // A trailing slash or "/." still gives the folder's name, while paths ending in the root,
  // nothing, "." or ".." fall back to "file".
  for (const auto& c : std::vector<Case>{{"a/b.txt", "b.txt"}, {"b.txt", "b.txt"}, {"dir/", "dir"}, {"dir/.", "dir"},
                                         {"/", "file"}, {"", "file"}, {".", "file"}, {"a/..", "file"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(agent_file_name(c.path), c.want);
  }
}

// Files without a size to check (a FIFO, whether or not anyone writes to it,
// or a device that never ends) are refused before anything is read.
TEST(AgentFile, OnlyRegularFilesAreRead) {
  TempFolder dir;
  const auto fifo = dir.path() / "pipe";
  // A plain read-only open of a FIFO blocks until a writer appears, so a wrong order of checks
  // would hang this test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string want;
    const char* why;
  };
  const Case cases[] = {
      {fifo.string(), "файл " + fifo.string() + ": не обычный файл", "a FIFO without a writer must not block"},
      {"/dev/zero", "файл /dev/zero: не обычный файл", "an endless device must not be read"},
      {"/dev/null", "файл /dev/null: не обычный файл", "a device is no file to send, even an empty one"},
      {dir.path().string(), "файл " + dir.path().string() + ": Is a directory (os error 21)", "a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto read = read_agent_file(c.path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.want);
  }
  // With a writer holding the FIFO open the answer is the same.
  app::platform::Fd writer(::open(fifo.c_str(), O_RDWR | O_NONBLOCK));
  // On Linux, O_RDWR opens a FIFO at once with no other end present; O_WRONLY with O_NONBLOCK
  // would fail with ENXIO.
  ASSERT_TRUE(writer.open());
  // Three bytes now wait in the pipe, so the refusal below must come from the file type and not
  // from finding nothing to read.
  ASSERT_EQ(::write(writer.get(), "abc", 3), 3);
  auto read = read_agent_file(fifo.string());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "файл " + fifo.string() + ": не обычный файл");
}

}  // namespace
}  // namespace qf::test
