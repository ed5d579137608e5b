// A device killed at any moment while it saves a large chat loses no record
// it acknowledged, and leaves files that read: the saver appends records to
// the journal, rewrites the chat file when the journal has grown, and is
// killed now at a random moment, now while it writes the file anew.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/chat/chat.h"
#include "app/chat/internal.h"
#include "support/files.h"

namespace qf::app::chat {
namespace {

namespace fs = std::filesystem;

constexpr UnixMillis kKillNow = 1'700'000'000'000;
// Records of 256 KiB: some sixty fill the chat's text budget, so the
// journal outgrows the file (and the file is written anew) every sixty or
// so records, and the oldest records are evicted all along.
constexpr std::size_t kKillTextBytes = 256 << 10;

ChatRecord kill_record(std::uint64_t n) {
  ChatRecord r;
  r.id = "r-" + std::to_string(n);
  r.device_id = "dev-1";
  r.device_name = "One";
  r.created_at = n;
  r.text = std::string(kKillTextBytes, static_cast<char>('a' + n % 26));
  return r;
}

// The saver: reads the chat (and reports 0 once it has), then stores one
// record after another, each numbered after the newest stored, and reports
// the number of each once append_chat_record has returned; until it is
// killed.
[[noreturn]] void kill_saver(const fs::path& dir, int report) {
  ChatStore store{dir, {}, [] { return kKillNow; }, {}, {}, {}};
  const GroupChat& chat = load_chat(store, "g");
  std::uint64_t n = 0;
  if (::write(report, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) ::_exit(3);
  n = chat.messages.empty() ? 1 : chat.messages.back().created_at + 1;
  for (;; ++n) {
    append_chat_record(store, "g", kill_record(n));
    if (::write(report, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) ::_exit(3);
  }
}

TEST(ChatKillDuringSave, EveryAcknowledgedRecordSurvivesAndTheFilesRead) {
  const test::TempFolder folder;
  const fs::path dir = folder.path() / "chat";
  const fs::path files = dir / "files";
  const fs::path path = dir / "g.json";
  fs::create_directories(files);
  // A large history to begin with: the budget's worth of records.
  {
    GroupChat history;
    for (std::uint64_t n = 1; n <= 60; ++n) {
      history.messages.push_back(kill_record(n));
      history.messages.back().seq = n;
    }
    history.next_seq = 60;
    ASSERT_TRUE(write_chat_file(path, history).has_value());
  }

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_us(0, 300'000);

  std::uint64_t acknowledged = 60;  // the newest record the saver reported
  std::uint64_t newest = 60;        // the newest record the files held after the last kill
  int rounds = 0;
  int during_rewrite = 0;
  // A fixed number of rounds, whatever the machine's speed: each one is
  // bounded by the saver's own pace and the wait for its rewrite below.
  for (; rounds < 8; ++rounds) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      kill_saver(dir, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    std::uint64_t n = 1;
    ASSERT_EQ(::read(pipe_fds[0], &n, sizeof n), static_cast<ssize_t>(sizeof n)) << "the saver read the chat";
    ASSERT_EQ(n, 0u);
    if (rounds % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    } else {
      // Killed once the file is being written anew (its temporary sibling
      // is there), or after a while.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(4);
      while (!fs::exists(dir / "g.json.tmp") && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      if (fs::exists(dir / "g.json.tmp")) ++during_rewrite;
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended by itself: " << status;
    for (std::uint64_t expected = newest + 1; ::read(pipe_fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n);
         ++expected) {
      ASSERT_EQ(n, expected) << "the saver numbers after the newest stored record";
      acknowledged = n;
    }
    ::close(pipe_fds[0]);

    // The chat reads, keeps every acknowledged record the budgets did not
    // evict, in order, and at most the one record the kill interrupted.
    const GroupChat chat = read_chat_file(path, files, kKillNow);
    for (const auto& name : test::file_names(dir)) {
      ASSERT_EQ(name.find(".bad-"), std::string::npos) << "round " << rounds << ": " << name << " was put aside";
    }
    ASSERT_FALSE(chat.messages.empty()) << "round " << rounds;
    const std::uint64_t oldest = chat.messages.front().created_at;
    const std::uint64_t before = newest;
    newest = chat.messages.back().created_at;
    EXPECT_GE(newest, std::max(acknowledged, before)) << "round " << rounds << ": an acknowledged record is lost";
    EXPECT_LE(newest, std::max(acknowledged, before) + 1) << "round " << rounds;
    for (std::size_t i = 0; i < chat.messages.size(); ++i) {
      const ChatRecord& r = chat.messages[i];
      ASSERT_EQ(r.created_at, oldest + i) << "round " << rounds << ": records missing or out of order";
      ASSERT_EQ(r, [&] {
        ChatRecord expected = kill_record(r.created_at);
        expected.seq = r.seq;
        return expected;
      }()) << "round " << rounds;
    }
    std::uint64_t texts = 0;
    for (const ChatRecord& r : chat.messages) texts += chat_text_bytes(r);
    EXPECT_LE(texts, kChatTextBudgetBytes);
  }
  EXPECT_GT(acknowledged, 60u) << "the saver stored records";
  std::printf("kill during chat saves: %d rounds, %d killed while the file was written anew, %llu records\n", rounds,
              during_rewrite, static_cast<unsigned long long>(acknowledged - 60));
}

}  // namespace
}  // namespace qf::app::chat
