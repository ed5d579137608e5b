// Reading a file an agent names: the size limit, the name, the failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "app/control/method_support.h"
#include "support/files.h"
#include "support/test_device.h"

namespace qf::test {
namespace {

using namespace app::control;

TEST(AgentFile, SizeLimitIsExactlyOneHundredMebibytes) {
  TempFolder dir;
  const auto at_limit = dir.path() / "limit.bin";
  sparse_file(at_limit, kMaxAgentFileBytes);
  auto read = read_agent_file(at_limit.string());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->bytes.size(), 104'857'600u);
  EXPECT_EQ(read->name, "limit.bin");

  const auto over = dir.path() / "over.bin";
  sparse_file(over, kMaxAgentFileBytes + 1);
  auto refused = read_agent_file(over.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "файл больше 100 МБ");
}

TEST(AgentFile, ContentNamesAndFailures) {
  TempFolder dir;
  const auto base = dir.path().string();
  std::filesystem::create_directory(dir.path() / "sub");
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
  for (const auto& c : std::vector<Case>{{"a/b.txt", "b.txt"}, {"b.txt", "b.txt"}, {"dir/", "dir"}, {"dir/.", "dir"},
                                         {"/", "file"}, {"", "file"}, {".", "file"}, {"a/..", "file"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(agent_file_name(c.path), c.want);
  }
}

TEST(AgentFile, PipeWithoutWriterDoesNotHang) {
  TempFolder dir;
  const auto fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto began = std::chrono::steady_clock::now();
  (void)read_agent_file(fifo.string());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
}

}  // namespace
}  // namespace qf::test
