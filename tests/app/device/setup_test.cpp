#include "app/device/device.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/storage/config.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/files.h"
#include "support/recording_shell.h"

namespace qf::app {
namespace {

using namespace std::chrono_literals;

// A temporary folder holding the data folder.
struct TempDir : test::TempFolder {
  std::filesystem::path data_dir() const { return path() / "app.marlicot.desktop"; }
};

// A presence loop that runs until it is cancelled, as the real one does.
asio::awaitable<void> loop_forever(AppHandle app, std::atomic<int>& rounds) {
  for (;;) {
    ++rounds;
    asio::steady_timer t(co_await asio::this_coro::executor, app.options.timings.presence_period);
    co_await t.async_wait(asio::use_awaitable);
  }
}

SetupOptions options_for(const TempDir& dir) {
  SetupOptions o;
  o.data_dir = dir.data_dir();
  o.services.discovery = false;
  o.services.timings.presence_period = 5ms;
  // Long enough that only a task ignoring the cancellation waits it out.
  o.services.timings.shutdown_grace = 30s;
  return o;
}

TEST(SetupApp, StartsFromAFreshFolderAndStopsCleanly) {
  TempDir dir;
  test::RecordingShell shell;
  std::atomic<int> rounds{0};
  ServiceHooks hooks;
  hooks.peer_listener = [](AppHandle app) -> asio::awaitable<Result<void>> {
    app.state.listen_port = 40123;
    co_return Result<void>();
  };
  hooks.presence_loop = [&](AppHandle app) { return loop_forever(app, rounds); };

  // Returns while the presence loop runs on: the start waits for no loop.
  auto app = setup_app(shell, hooks, options_for(dir));
  ASSERT_TRUE(app) << app.error().detail();

  AppState& state = (*app)->state();
  EXPECT_EQ(state.listen_port.load(), 40123);
  EXPECT_EQ(state.data_dir, dir.data_dir());
  {
    auto config = state.config.lock();
    EXPECT_EQ(state.me.id, config->device_id);
    EXPECT_EQ(state.sync_enabled.load(), config->sync_enabled);
  }
  EXPECT_EQ(state.me.platform, "linux");

  // The shortened period from the options reaches the loop.
  EXPECT_TRUE(test::eventually([&] { return rounds >= 3; }));

  test::LogCapture runtime_log("");
  (*app)->exit(0);
  EXPECT_FALSE(runtime_log.contains("warning", "work still running after the grace period"))
      << "the loop ended on cancellation";
  EXPECT_TRUE((*app)->runtime().stopped());
  EXPECT_EQ(shell.exit_codes(), std::vector<int>{0});
}

TEST(SetupApp, ManualPeersComeFromTheStoredSettings) {
  TempDir dir;
  ASSERT_TRUE(create_data_folder(dir.data_dir()));
  app::storage::Config stored = app::storage::default_config_for_host("test-host");
  stored.manual_peers = {"127.0.0.1:47999", "no-port"};
  ASSERT_TRUE(app::storage::save_config(stored, dir.data_dir()));

  test::RecordingShell shell;
  std::atomic<int> probes{0};
  ServiceHooks hooks;
  hooks.probe_peer_address = [&](AppHandle, SocketAddr addr) -> asio::awaitable<Result<Peer>> {
    ++probes;
    Peer p;
    p.id = "desk";
    p.source = "manual";
    p.addrs = {addr};
    co_return p;
  };
  auto app = setup_app(shell, hooks, options_for(dir));
  ASSERT_TRUE(app) << app.error().detail();
  EXPECT_EQ((*app)->state().me.id, stored.device_id) << "the stored identity is kept";
  ASSERT_TRUE(shell.wait_for_count("state-changed", 1, 5s));
  EXPECT_EQ(probes, 1);
  EXPECT_TRUE((*app)->state().peers.lock()->contains("desk"));
}

TEST(SetupApp, AListenerFailureStopsWhatAlreadyRuns) {
  TempDir dir;
  test::RecordingShell shell;
  std::atomic<bool> clipboard_stopped{false};
  ServiceHooks hooks;
  hooks.clipboard = [&](AppHandle) -> Result<DedicatedThread> {
    return DedicatedThread{"clipboard", std::thread([&] {
                             while (!clipboard_stopped) std::this_thread::sleep_for(1ms);
                           }),
                           [&] { clipboard_stopped = true; }};
  };
  hooks.peer_listener = [](AppHandle) -> asio::awaitable<Result<void>> {
    co_return Error::io("Address already in use (os error 98)");
  };
  auto app = setup_app(shell, hooks, options_for(dir));
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().detail(), "cannot start network server: Address already in use (os error 98)");
  EXPECT_TRUE(clipboard_stopped) << "the clipboard thread was stopped and joined";
}

TEST(SetupApp, TwoDevicesLiveInOneProcess) {
  TempDir dir_a, dir_b;
  test::RecordingShell shell_a, shell_b;
  std::atomic<int> rounds_a{0}, rounds_b{0};
  ServiceHooks hooks_a, hooks_b;
  hooks_a.presence_loop = [&](AppHandle app) { return loop_forever(app, rounds_a); };
  hooks_b.presence_loop = [&](AppHandle app) { return loop_forever(app, rounds_b); };
  auto a = setup_app(shell_a, hooks_a, options_for(dir_a));
  auto b = setup_app(shell_b, hooks_b, options_for(dir_b));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE((*a)->state().me.id, (*b)->state().me.id);

  (*a)->shutdown();
  const int b_before = rounds_b.load();
  EXPECT_TRUE(test::eventually([&] { return rounds_b > b_before + 2; })) << "stopping one device leaves the other running";
  EXPECT_FALSE((*b)->runtime().stopped());
}

TEST(SetupApp, ExitFromAnAsynchronousCommandFinishesOnTheMainThread) {
  TempDir dir;
  test::RecordingShell shell;
  auto app = setup_app(shell, ServiceHooks{}, options_for(dir));
  ASSERT_TRUE(app);
  RunningApp* running = app->get();
  running->runtime().spawn("exit", [](RunningApp* a) -> asio::awaitable<void> {
    a->exit(5);
    co_return;
  }(running));
  EXPECT_TRUE(test::eventually([&] { return !shell.exit_codes().empty(); }));
  EXPECT_EQ(shell.exit_codes(), std::vector<int>{5});
  EXPECT_TRUE(running->runtime().stopped());
}

TEST(SetupApp, AnUnusableDataFolderFailsTheStart) {
  TempDir dir;
  // A plain file where the data folder's parent must be.
  std::filesystem::create_directories(dir.data_dir().parent_path());
  test::write_file(dir.data_dir().parent_path() / "blocker", "x");
  test::RecordingShell shell;
  SetupOptions o = options_for(dir);
  o.data_dir = dir.data_dir().parent_path() / "blocker" / "app.marlicot.desktop";
  auto app = setup_app(shell, ServiceHooks{}, o);
  EXPECT_FALSE(app);
}

}  // namespace
}  // namespace qf::app
