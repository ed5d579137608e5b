// The device's history behind its own lock: where a state's history comes
// from, which clock stamps it, what the readers copy out, and that the lock
// is neither held while "history-changed" goes out nor shared with any lock
// of the state.
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/clipsync/clipsync.h"
#include "support/files.h"
#include "support/recording_shell.h"
#include "support/state_init.h"
#include "support/test_clock.h"

namespace qf::test {
namespace {

namespace fs = std::filesystem;
namespace clipsync = app::clipsync;
using namespace std::chrono_literals;
using app::clipboard::ClipText;

std::unique_ptr<app::AppState> state_in(const fs::path& dir, Clock clock = system_clock()) {
  app::AppStateInit init = state_init(dir);
  init.clock = std::move(clock);
  return std::make_unique<app::AppState>(std::move(init));
}

clipsync::HistoryEntry text_entry(std::string id, std::uint64_t at) {
  clipsync::HistoryEntry e;
  e.id = id;
  e.kind = "text";
  e.text = "text of " + id;
  e.preview = *e.text;
  e.origin = "remote";
  e.device_name = "phone";
  e.created_at = at;
  return e;
}

// "history.json" as an earlier run left it in `data_dir`.
void put_history(const fs::path& data_dir, const std::vector<clipsync::HistoryEntry>& entries) {
  fs::create_directories(data_dir / "history");
  write_file(data_dir / "history/history.json", clipsync::serialize_history(entries));
}

std::vector<std::string> ids_of(const std::vector<clipsync::HistoryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

TEST(HistoryStore, AStateNeverHandedAHistoryReadsItsOwnFolderAtFirstUse) {
  TempFolder dir;
  TestClock clock;
  put_history(dir.path(), {text_entry("old", 5)});
  auto state = state_in(dir.path(), clock.clock());

  EXPECT_EQ(ids_of(clipsync::history_entries(*state)), std::vector<std::string>{"old"});
  EXPECT_TRUE(fs::is_directory(dir / "history/images"));

  // Stamped by the state's clock, saved into the state's own folder.
  clock.set(42);
  RecordingShell shell;
  clipsync::add_to_history(*state, shell, "new", ClipText{"x"}, "local", "Laptop");
  const auto on_disk = clipsync::load_history(dir.path()).entries;
  ASSERT_EQ(ids_of(on_disk), (std::vector<std::string>{"new", "old"}));
  EXPECT_EQ(on_disk[0].created_at, 42u);
}

TEST(HistoryStore, AnAdoptedHistoryIsUsedAndFollowsTheStateClock) {
  TempFolder state_dir, loaded_dir;
  TestClock state_clock, loader_clock;
  state_clock.set(1'000);
  loader_clock.set(9'999);
  put_history(loaded_dir.path(), {text_entry("loaded", 5)});
  auto state = state_in(state_dir.path(), state_clock.clock());

  clipsync::adopt_history(*state, clipsync::load_history(loaded_dir.path(), loader_clock.clock()));
  EXPECT_EQ(ids_of(clipsync::history_entries(*state)), std::vector<std::string>{"loaded"});

  RecordingShell shell;
  clipsync::add_to_history(*state, shell, "t", ClipText{"x"}, "local", "Laptop");
  const auto entries = clipsync::history_entries(*state);
  ASSERT_EQ(ids_of(entries), (std::vector<std::string>{"t", "loaded"}));
  EXPECT_EQ(entries[0].created_at, 1'000u) << "the state's clock, not the loader's";
  // The adopted history keeps its own folder: setup loads it from the
  // state's data folder, so the two are one in the product.
  EXPECT_EQ(ids_of(clipsync::load_history(loaded_dir.path()).entries), (std::vector<std::string>{"t", "loaded"}));
  EXPECT_FALSE(fs::exists(state_dir / "history/history.json"));
}

TEST(HistoryStore, EntriesCopiesAtMostTheLimitNewestFirst) {
  TempFolder dir;
  // A list read from disk may hold more than 50 until the next addition.
  std::vector<clipsync::HistoryEntry> sixty;
  for (int i = 0; i < 60; ++i) sixty.push_back(text_entry("e" + std::to_string(i), 100 - i));
  put_history(dir.path(), sixty);
  auto state = state_in(dir.path());

  struct Case {
    std::size_t limit;
    std::size_t expected;
    const char* why;
  };
  const Case cases[] = {
      {0, 0, "nothing asked, nothing copied"},
      {1, 1, "the newest only"},
      {10, 10, "the agent's default"},
      {60, 60, "exactly all"},
      {61, 60, "more than there is"},
      {std::numeric_limits<std::size_t>::max(), 60, "the default: the whole list, beyond 50 too"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = clipsync::history_entries(*state, c.limit);
    ASSERT_EQ(got.size(), c.expected);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sixty.begin()));
  }
  EXPECT_EQ(clipsync::history_entries(*state).size(), 60u);
}

TEST(HistoryStore, TwoDevicesInOneProcessKeepTheirOwnHistories) {
  TempFolder a_dir, b_dir;
  auto a = state_in(a_dir.path());
  auto b = state_in(b_dir.path());
  RecordingShell shell;
  clipsync::add_to_history(*a, shell, "only-a", ClipText{"a"}, "local", "A");
  EXPECT_EQ(ids_of(clipsync::history_entries(*a)), std::vector<std::string>{"only-a"});
  EXPECT_TRUE(clipsync::history_entries(*b).empty());
  EXPECT_FALSE(fs::exists(b_dir / "history/history.json"));
}

// A shell that, while "history-changed" goes out, reads the history from
// another thread: with the history lock still held the read could not end.
class ReadingShell final : public app::Shell {
 public:
  explicit ReadingShell(app::AppState& state) : state_(state) {}
  void emit(std::string_view event, std::string payload_json) override {
    auto read = std::async(std::launch::async, [this] { return clipsync::history_entries(state_).size(); });
    if (read.wait_for(10s) == std::future_status::ready) {
      read_while_emitting.push_back(read.get());
    } else {
      // Waiting here would never end if the caller holds the lock: the read
      // is kept and ends once the caller has returned.
      ++blocked;
      late_.push_back(std::move(read));
    }
    shell.emit(event, std::move(payload_json));
  }
  std::optional<std::string> emit_to(std::string_view l, std::string_view e, std::string p) override {
    return shell.emit_to(l, e, std::move(p));
  }
  bool has_window(std::string_view l) override { return shell.has_window(l); }
  bool show_window(std::string_view l) override { return shell.show_window(l); }
  bool hide_window(std::string_view l) override { return shell.hide_window(l); }
  void run_on_main(std::function<void()> task) override { shell.run_on_main(std::move(task)); }
  bool open_with_system(std::string_view t) override { return shell.open_with_system(t); }
  std::optional<std::string> open_path(const std::string& p) override { return shell.open_path(p); }
  std::optional<std::string> reveal_path(const std::string& p) override { return shell.reveal_path(p); }
  void exit(int code) override { shell.exit(code); }
  void restart() override { shell.restart(); }

  RecordingShell shell;
  std::vector<std::size_t> read_while_emitting;
  int blocked = 0;

 private:
  app::AppState& state_;
  std::vector<std::future<std::size_t>> late_;
};

TEST(HistoryStore, EveryChangeAnnouncesItselfOnceAfterTheLockIsReleased) {
  TempFolder dir;
  auto state = state_in(dir.path());
  ReadingShell shell(*state);
  clipsync::add_to_history(*state, shell, "t1", ClipText{"one"}, "local", "A");
  clipsync::add_to_history(*state, shell, "t2", ClipText{"two"}, "remote", "B");
  clipsync::delete_from_history(*state, shell, "t1");
  clipsync::delete_from_history(*state, shell, "unknown");  // announced too
  clipsync::clear_history(*state, shell);

  EXPECT_EQ(shell.blocked, 0);
  // Each read saw the change it announces.
  EXPECT_EQ(shell.read_while_emitting, (std::vector<std::size_t>{1, 2, 1, 1, 0}));
  EXPECT_EQ(shell.shell.events(), std::vector<RecordedEvent>(5, RecordedEvent{std::nullopt, "history-changed", "null"}));
}

TEST(HistoryStore, TheHistoryLockIsNoLockOfTheState) {
  TempFolder dir;
  auto state = state_in(dir.path());
  RecordingShell shell;
  // While a part of the state is held (the configuration, the outer lock,
  // here), the history stays usable from another thread.
  auto config = state->config.lock();
  auto others = std::async(std::launch::async, [&] {
    clipsync::add_to_history(*state, shell, "t", ClipText{"x"}, "local", "A");
    (void)clipsync::history_entries(*state);
    (void)clipsync::history_item(*state, "t");
    clipsync::delete_from_history(*state, shell, "t");
    clipsync::clear_history(*state, shell);
  });
  EXPECT_EQ(others.wait_for(10s), std::future_status::ready);
}

// Many threads adding, reading and removing at once: the list keeps its
// rules whatever the interleaving, and memory and file agree at the end.
// Meant for the sanitizer build as much as for the plain one.
TEST(HistoryStore, StressManyThreadsOnOneHistory) {
  TempFolder dir;
  auto state = state_in(dir.path());
  RecordingShell shell;
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  std::atomic<int> changes{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < kRounds; ++i) {
        const std::string id = "h-" + std::to_string(t) + "-" + std::to_string(i);
        clipsync::add_to_history(*state, shell, id, ClipText{"text " + std::to_string(i % 3)}, "local", "A");
        ++changes;
        const auto seen = clipsync::history_entries(*state);
        EXPECT_LE(seen.size(), 3u);
        if (rng() % 4 == 0) {
          clipsync::delete_from_history(*state, shell, "h-" + std::to_string(rng() % kThreads) + "-0");
          ++changes;
        }
        (void)clipsync::history_item(*state, id);
      }
    });
  }
  for (auto& w : workers) w.join();

  const auto entries = clipsync::history_entries(*state);
  // Three distinct texts: duplicates were removed whatever the interleaving,
  // and only first-round ids were ever deleted.
  EXPECT_EQ(entries.size(), 3u);
  EXPECT_EQ(clipsync::load_history(dir.path()).entries, entries);
  EXPECT_EQ(shell.count("history-changed"), static_cast<std::size_t>(changes.load()));
}

}  // namespace
}  // namespace qf::test
