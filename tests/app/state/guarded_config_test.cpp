// The settings behind the configuration lock: "config.json" is written after
// the lock is released, readers and other changes go on while a write is in
// progress, the file always ends at the newest document, and a caller that
// asks learns whether its change reached the file; changes saved soon are
// written together, at most once a period, and never lost at quit.
#include "app/state/guarded_config.h"

#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/state/app_state.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/state_init.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::app::storage::Config;
using qf::test::TempFolder;

namespace qf::app {
namespace {

// Bounds a wait that only a fault makes long.
constexpr auto kHeldBound = 60s;

std::optional<Config> file_config(const fs::path& data_dir) {
  const std::string bytes = test::read_file(data_dir / "config.json");
  if (bytes.empty()) return std::nullopt;
  auto parsed = app::storage::deserialize_config(bytes);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

// A writer that stops inside its first write until released, and writes the
// real file every time, recording the device name of each document written.
class HeldWriter {
 public:
  app::storage::ConfigWriter writer() {
    return [this](const Config& config, const fs::path& data_dir) { return write(config, data_dir); };
  }
  bool wait_until_writing() { return entered_.get_future().wait_for(kHeldBound) == std::future_status::ready; }
  void release() {
    std::call_once(released_once_, [this] { release_.set_value(); });
  }
  std::vector<std::string> written() {
    std::lock_guard guard(mu_);
    return written_;
  }

 private:
  bool write(const Config& config, const fs::path& data_dir) {
    bool first = false;
    {
      std::lock_guard guard(mu_);
      first = calls_++ == 0;
    }
    if (first) {
      entered_.set_value();
      release_future_.wait();
    }
    {
      std::lock_guard guard(mu_);
      written_.push_back(config.device_name);
    }
    return app::storage::save_config(config, data_dir);
  }

  std::mutex mu_;
  int calls_ = 0;
  std::vector<std::string> written_;
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> release_future_ = release_.get_future().share();
  std::once_flag released_once_;
};

// The device name read under the configuration lock by another thread, or
// nothing when the lock is not free within the bound; the held write is then
// let go, so a fault ends the test with a failure instead of a hang.
std::optional<std::string> name_read_elsewhere(AppState& state, HeldWriter& held) {
  auto read = std::async(std::launch::async, [&state] { return state.config.lock()->device_name; });
  if (read.wait_for(kHeldBound) == std::future_status::ready) return read.get();
  held.release();
  return std::nullopt;
}

TEST(GuardedConfig, ReadersAndChangesGoOnWhileTheFileIsWritten) {
  TempFolder dir;
  HeldWriter held;
  AppStateInit init = test::state_init(dir.path());
  init.config.device_name = "start";
  init.write_config = held.writer();
  AppState state(std::move(init));

  std::promise<void> second_changed;
  std::jthread first([&] {
    auto config = state.config.lock();
    config->device_name = "first";
    config.save();
  });
  std::jthread second;
  // Destroyed before the threads: a failed assertion lets the held write go,
  // so the threads can be joined.
  struct ReleaseAtEnd {
    HeldWriter& held;
    ~ReleaseAtEnd() { held.release(); }
  } release_at_end{held};

  ASSERT_TRUE(held.wait_until_writing());
  // The write of "first" is stopped inside the writer.
  EXPECT_EQ(name_read_elsewhere(state, held), "first") << "the configuration lock is held over the write";
  EXPECT_FALSE(file_config(dir.path())) << "the held write has not reached the file";

  // Another change is made at once; its write waits for the one in progress
  // without keeping the configuration lock.
  second = std::jthread([&] {
    auto config = state.config.lock();
    config->device_name = "second";
    config.save();
    second_changed.set_value();
  });
  ASSERT_EQ(second_changed.get_future().wait_for(kHeldBound), std::future_status::ready);
  EXPECT_EQ(name_read_elsewhere(state, held), "second") << "a queued write keeps the configuration lock";

  held.release();
  first.join();
  second.join();
  EXPECT_EQ(held.written(), (std::vector<std::string>{"first", "second"}));
  auto in_file = file_config(dir.path());
  ASSERT_TRUE(in_file);
  EXPECT_EQ(in_file->device_name, "second");
}

TEST(GuardedConfig, ConcurrentChangesLeaveTheNewestDocumentInTheFile) {
  constexpr int kThreads = 8;
  constexpr int kChangesEach = 25;
  TempFolder dir;
  std::mutex mu;
  std::vector<std::uint64_t> written;  // appearance_at of each document written, in file order
  AppStateInit init = test::state_init(dir.path());
  init.write_config = [&](const Config& config, const fs::path& data_dir) {
    std::lock_guard guard(mu);  // orders the record and the file the same way
    written.push_back(config.appearance_at);
    return app::storage::save_config(config, data_dir);
  };
  AppState state(std::move(init));

  std::latch start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kChangesEach; ++i) {
          auto config = state.config.lock();
          config->appearance_at += 1;  // the document's number of changes
          config.save();
        }
      });
    }
  }

  constexpr std::uint64_t kAll = kThreads * kChangesEach;
  EXPECT_EQ(state.config.snapshot().appearance_at, kAll);
  auto in_file = file_config(dir.path());
  ASSERT_TRUE(in_file);
  EXPECT_EQ(in_file->appearance_at, kAll) << "the file ends at the newest document";
  ASSERT_FALSE(written.empty());
  for (std::size_t i = 1; i < written.size(); ++i) {
    EXPECT_LT(written[i - 1], written[i]) << "write " << i << " took the file back to an older document";
  }
}

TEST(GuardedConfig, SavesWriteEveryChangeAndAnswerWhoAsks) {
  enum class Ask { kNothing, kSave, kUnlockAndSave };
  struct Step {
    bool blocked;                          // the writer's temporary file cannot be made
    const char* added;                     // appended to manual_peers under the lock, if any
    Ask ask;
    bool answer;                           // what unlock_and_save() answers
    std::vector<std::string> in_file;      // manual_peers in the file afterwards
    bool file = true;                      // whether there is a file at all
    const char* why;
  };
  const Step steps[] = {
      {true, "a", Ask::kUnlockAndSave, false, {}, false, "a failed write is reported and leaves no file"},
      {false, "b", Ask::kNothing, true, {}, false, "a handle that asks for no save writes nothing"},
      {false, "c", Ask::kSave, true, {"a", "b", "c"}, true, "the next save writes every change since"},
      {false, "d", Ask::kUnlockAndSave, true, {"a", "b", "c", "d"}, true, "a write that succeeds is reported"},
      {true, "e", Ask::kSave, true, {"a", "b", "c", "d"}, true, "a failed save keeps the previous file"},
      {false, nullptr, Ask::kUnlockAndSave, true, {"a", "b", "c", "d", "e"}, true,
       "a save without a change of its own writes what failed before"},
  };
  TempFolder dir;
  AppState state(test::state_init(dir.path()));
  std::vector<std::string> in_memory;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.why);
    std::error_code ec;
    if (s.blocked) {
      fs::create_directory(dir / "config.json.tmp", ec);
    } else {
      fs::remove(dir / "config.json.tmp", ec);
    }
    {
      auto config = state.config.lock();
      if (s.added) {
        config->manual_peers.emplace_back(s.added);
        in_memory.emplace_back(s.added);
      }
      if (s.ask == Ask::kSave) config.save();
      if (s.ask == Ask::kUnlockAndSave) {
        EXPECT_EQ(config.unlock_and_save(), s.answer);
      }
    }
    EXPECT_EQ(state.config.snapshot().manual_peers, in_memory) << "the change stays in memory";
    auto in_file = file_config(dir.path());
    ASSERT_EQ(in_file.has_value(), s.file);
    if (in_file) {
      EXPECT_EQ(in_file->manual_peers, s.in_file);
    }
  }
}

// A member greeting from each network it moves through would otherwise
// rewrite the file every time: saves asked soon wait for the period, go
// together, ride along with a save made now, and the last one is written
// at quit.
TEST(GuardedConfig, SavesAskedSoonAreWrittenTogetherAndAtQuit) {
  TempFolder dir;
  std::mutex mu;
  std::vector<std::string> written;  // the device name of each document written
  AppStateInit init = test::state_init(dir.path());
  init.config_retry.coalesce = std::chrono::hours(1);
  init.write_config = [&](const Config& config, const fs::path& data_dir) {
    std::lock_guard guard(mu);
    written.push_back(config.device_name);
    return app::storage::save_config(config, data_dir);
  };
  AppState state(std::move(init));
  auto written_now = [&] {
    std::lock_guard guard(mu);
    return written;
  };
  using Names = std::vector<std::string>;
  enum class Ask { kSoon, kSave };
  struct Step {
    const char* name;
    Ask ask;
    Names after;    // what was written once the handle is let go
    bool on_thread;  // ... by the saver's own thread, shortly after
    const char* why;
  };
  const Step steps[] = {
      {"one", Ask::kSoon, {"one"}, true, "the first goes out at once, on the saver's thread"},
      {"two", Ask::kSoon, {"one"}, false, "within the period: waits"},
      {"three", Ask::kSoon, {"one"}, false, "waits together with the one before"},
      {"four", Ask::kSave, {"one", "four"}, false, "a save made now takes the waiting changes along"},
      {"five", Ask::kSoon, {"one", "four"}, false, "the period runs from the last write that carried such a change"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.why);
    {
      auto config = state.config.lock();
      config->device_name = s.name;
      if (s.ask == Ask::kSoon) config.save_soon();
      if (s.ask == Ask::kSave) config.save();
    }
    if (s.on_thread) {
      ASSERT_TRUE(test::eventually([&] { return written_now() == s.after; }, kHeldBound)) << written_now().size();
    } else {
      EXPECT_EQ(written_now(), s.after);
    }
  }
  ASSERT_TRUE(state.config.finish_saves(kHeldBound));
  EXPECT_EQ(written_now(), (Names{"one", "four", "five"})) << "the change still waiting is written at quit";
  auto in_file = file_config(dir.path());
  ASSERT_TRUE(in_file);
  EXPECT_EQ(in_file->device_name, "five");
}

}  // namespace
}  // namespace qf::app
