// A process killed at any moment of a save never leaves an empty or partial
// settings file: the file is always one of the documents written whole.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "app/storage/config.h"
#include "support/files.h"

namespace fs = std::filesystem;
using namespace qf::app::storage;
using qf::test::read_file;

namespace {

// Two documents of very different sizes, so a torn write would show as a
// length or content that matches neither.
Config small_document() {
  Config c;
  c.device_id = "small";
  c.device_name = "Desk";
  c.relay_secret = std::string(64, 'a');
  c.dh_secret = "d";
  return c;
}

Config large_document() {
  Config c = small_document();
  c.device_id = "large";
  for (int i = 0; i < 800; ++i) {
    Group g;
    g.id = "group-" + std::to_string(i);
    g.name = "Группа " + std::to_string(i);
    g.key = std::string(44, 'k');
    g.members.push_back(Member{"m-" + std::to_string(i), "Device", "linux", {"10.0.0.1:47845"}, std::string(64, 'e')});
    c.groups.push_back(std::move(g));
  }
  return c;
}

TEST(KillDuringSave, FileIsAlwaysAWholeDocument) {
  const qf::test::TempFolder folder;
  const fs::path& dir = folder.path();
  const Config small = small_document();
  const Config large = large_document();
  const std::string small_text = serialize_config(small);
  const std::string large_text = serialize_config(large);
  ASSERT_GT(large_text.size(), 100'000u);
  ASSERT_TRUE(save_config(small, dir));

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_us(0, 20'000);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  int rounds = 0;
  for (; rounds < 40 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The saver: alternates the two documents until it is killed.
      for (unsigned i = 0;; ++i) save_config(i % 2 ? small : large, dir);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    const std::string now = read_file(dir / "config.json");
    ASSERT_TRUE(now == small_text || now == large_text)
        << "round " << rounds << ": " << now.size() << " bytes that are neither document";
    ASSERT_TRUE(deserialize_config(now));
  }
  EXPECT_GE(rounds, 5);

  // A temporary file the killed saver left behind does not stop the next save.
  ASSERT_TRUE(save_config(small, dir));
  EXPECT_EQ(read_file(dir / "config.json"), small_text);
  EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));
  fs::remove_all(dir);
}

}  // namespace
