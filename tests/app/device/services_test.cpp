#include "app/runtime/runtime.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/accounts/accounts.h"
#include "app/device/services.h"
#include "app/groups/groups.h"
#include "app/storage/config.h"
#include "support/files.h"
#include "support/recording_shell.h"

namespace qf::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts coroutine frames that were destroyed, whether they finished or not.
struct FrameGuard {
  std::atomic<int>& destroyed;
  ~FrameGuard() { ++destroyed; }
};

asio::awaitable<void> sleep_forever(std::atomic<int>& destroyed) {
  FrameGuard guard{destroyed};
  for (;;) {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(asio::use_awaitable);
  }
}

// A task that refuses every cancellation: only a forced stop ends it.
asio::awaitable<void> ignore_cancellation(std::atomic<int>& destroyed) {
  FrameGuard guard{destroyed};
  co_await asio::this_coro::reset_cancellation_state([](asio::cancellation_type) {
    return asio::cancellation_type::none;
  });
  for (;;) {
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

TEST(Runtime, ShutdownCancelsTasksAndThreadsPromptly) {
  std::atomic<int> destroyed{0};
  std::atomic<bool> thread_stop{false};
  std::atomic<bool> thread_ended{false};
  Runtime rt(RuntimeOptions{2, 2, 5s});
  for (int i = 0; i < 3; ++i) rt.spawn("sleeper", sleep_forever(destroyed));
  rt.adopt(DedicatedThread{"worker", std::thread([&] {
                             while (!thread_stop) std::this_thread::sleep_for(1ms);
                             thread_ended = true;
                           }),
                           [&] { thread_stop = true; }});
  ASSERT_EQ(rt.task_count(), 3u);

  const auto began = Clock::now();
  // Two callers at once: the second waits for the first to finish.
  auto other = std::async(std::launch::async, [&] { rt.shutdown(); });
  rt.shutdown();
  other.get();
  EXPECT_LT(Clock::now() - began, 1s) << "cancelled tasks must not wait for the grace period";
  EXPECT_EQ(destroyed, 3);
  EXPECT_TRUE(thread_ended);
  EXPECT_TRUE(rt.stopped());
  EXPECT_EQ(rt.task_count(), 0u);
}

TEST(Runtime, StubbornTaskIsStoppedAfterTheGracePeriod) {
  std::atomic<int> destroyed{0};
  Runtime rt(RuntimeOptions{1, 1, 150ms});
  rt.spawn("stubborn", ignore_cancellation(destroyed));
  std::this_thread::sleep_for(20ms);
  const auto began = Clock::now();
  rt.shutdown();
  const auto took = Clock::now() - began;
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);
  // The frame is gone before shutdown returns, so the state it refers to
  // may be destroyed right after.
  EXPECT_EQ(destroyed, 1);
}

TEST(Runtime, AFailingTaskEndsAloneAndLateWorkIsDropped) {
  std::atomic<int> destroyed{0};
  Runtime rt(RuntimeOptions{1, 1, 1s});
  rt.spawn("thrower", []() -> asio::awaitable<void> {
    throw std::runtime_error("broken");
    co_return;
  }());
  std::promise<void> ran;
  rt.spawn("after", [](std::promise<void>& p) -> asio::awaitable<void> {
    p.set_value();
    co_return;
  }(ran));
  ASSERT_EQ(ran.get_future().wait_for(2s), std::future_status::ready) << "the worker survived the exception";

  auto ok = rt.block_on([]() -> asio::awaitable<Result<void>> { co_return Result<void>(); }());
  EXPECT_TRUE(ok);
  auto failed = rt.block_on([]() -> asio::awaitable<Result<void>> { co_return Error::io("refused"); }());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().detail(), "refused");
  auto thrown = rt.block_on([]() -> asio::awaitable<Result<void>> {
    throw std::runtime_error("escaped");
    co_return Result<void>();
  }());
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().code(), Error::Code::kInternal);

  rt.shutdown();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  rt.spawn("late", [](std::shared_ptr<int> t) -> asio::awaitable<void> {
    ++*t;
    co_return;
  }(std::move(token)));
  EXPECT_TRUE(watch.expired()) << "a task spawned after shutdown is dropped (its frame freed)";
  EXPECT_EQ(destroyed, 0);
  auto late = rt.block_on([]() -> asio::awaitable<Result<void>> { co_return Result<void>(); }());
  EXPECT_FALSE(late);
  std::atomic<bool> stopped{false};
  rt.adopt(DedicatedThread{"late", std::thread([&] { while (!stopped) std::this_thread::sleep_for(1ms); }),
                           [&] { stopped = true; }});
  EXPECT_TRUE(stopped) << "a thread adopted after shutdown is stopped and joined at once";
}

// ---------------------------------------------------------------------------
// A device's state in a temporary data folder, with a runtime and a
// recording shell.

struct Device {
  explicit Device(storage::Config config = storage::default_config_for_host("test-host")) {
    AppStateInit init;
    init.me = msg::DeviceInfo{"me-id", "New Name", "linux", ""};
    init.data_dir = dir.path();
    init.config = std::move(config);
    init.history.dir = dir.path() / "history";
    init.chat_dir = dir.path() / "chat";
    state = std::make_unique<AppState>(std::move(init));
    net = std::make_unique<transport::TransportHost>(transport::TransportHost{*state, shell});
    options.timings = product_timings();
  }
  ~Device() { runtime.shutdown(); }
  AppHandle handle() { return AppHandle{*state, shell, runtime, options, *net}; }

  test::TempFolder dir;
  test::RecordingShell shell;
  ServiceOptions options;
  std::unique_ptr<AppState> state;
  std::unique_ptr<transport::TransportHost> net;
  Runtime runtime{RuntimeOptions{2, 1, 1s}};
};

// Hooks that record their calls, in order.
struct Journal {
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return calls;
  }
};

ServiceHooks recording_hooks(Journal& j) {
  ServiceHooks h;
  h.clipboard = [&j](AppHandle) -> Result<DedicatedThread> {
    j.add("clipboard");
    return DedicatedThread{"clipboard", std::thread([] {}), nullptr};
  };
  h.peer_listener = [&j](AppHandle app) -> asio::awaitable<Result<void>> {
    j.add("peer_listener");
    app.state.listen_port = 40001;
    co_return Result<void>();
  };
  h.control_server = [&j](AppHandle) -> asio::awaitable<Result<void>> {
    j.add("control_server");
    co_return Result<void>();
  };
  h.discovery = [&j](AppHandle) -> Result<DedicatedThread> {
    j.add("discovery");
    return DedicatedThread{"mdns", std::thread([] {}), nullptr};
  };
  auto loop = [&j](std::string name) {
    return [&j, name](AppHandle app) -> asio::awaitable<void> {
      // Recorded when the step starts the task, so the order is the
      // order of the steps; the notes tell what the step could see.
      std::string note = name;
      if (app.state.listen_port.load() == 0) note += " before the listener was bound";
      auto cfg = app.state.config.lock();
      if (cfg->account && cfg->account->synced) note += " before the account refresh";
      j.add(note);
      return []() -> asio::awaitable<void> { co_return; }();
    };
  };
  h.presence_loop = loop("presence");
  h.relay_supervisor = loop("relay");
  h.account_sync_loop = loop("account_sync");
  h.update_check_loop = loop("update_check");
  return h;
}

storage::Config config_with_stale_account() {
  storage::Config c = storage::default_config_for_host("test-host");
  c.account = storage::Account{"nick", std::string(32, 'a'), {{"me-id", "Old Name", "linux"}}, 5, false, true};
  return c;
}

TEST(StartServices, StepsRunInOrder) {
  Device d(config_with_stale_account());
  Journal j;
  ASSERT_TRUE(start_services(d.handle(), recording_hooks(j), {}));
  const std::vector<std::string> expected = {"clipboard",        "peer_listener", "control_server",
                                             "discovery",        "presence before the account refresh",
                                             "relay before the account refresh",
                                             "account_sync",     "update_check"};
  EXPECT_EQ(j.get(), expected);
}

TEST(StartServices, FailuresStopOrSkipAsEachStepRequires) {
  struct Case {
    const char* why;
    std::function<void(ServiceHooks&)> change;
    std::optional<std::string> error;
    std::vector<std::string> calls;
    bool discovery = true;
  };
  const std::vector<std::string> all = {"clipboard", "peer_listener", "control_server", "discovery",
                                        "presence",  "relay",         "account_sync",   "update_check"};
  const Case cases[] = {
      {"clipboard thread cannot start: nothing after it",
       [](ServiceHooks& h) { h.clipboard = [](AppHandle) -> Result<DedicatedThread> { return Error::io("boom"); }; },
       "spawn clipboard thread: boom",
       {}},
      {"listener cannot bind: setup fails there",
       [](ServiceHooks& h) {
         h.peer_listener = [](AppHandle) -> asio::awaitable<Result<void>> { co_return Error::io("no port"); };
       },
       "cannot start network server: no port",
       {"clipboard"}},
      {"control channel fails: logged, setup goes on",
       [](ServiceHooks& h) {
         h.control_server = [](AppHandle) -> asio::awaitable<Result<void>> { co_return Error::io("busy"); };
       },
       std::nullopt,
       {"clipboard", "peer_listener", "discovery", "presence", "relay", "account_sync", "update_check"}},
      {"discovery thread fails: skipped silently",
       [](ServiceHooks& h) { h.discovery = [](AppHandle) -> Result<DedicatedThread> { return Error::io("no"); }; },
       std::nullopt,
       {"clipboard", "peer_listener", "control_server", "presence", "relay", "account_sync", "update_check"}},
      {"discovery switched off: never asked", [](ServiceHooks&) {}, std::nullopt,
       {"clipboard", "peer_listener", "control_server", "presence", "relay", "account_sync", "update_check"}, false},
      {"services not built yet are simply not started",
       [](ServiceHooks& h) { h = ServiceHooks{}; }, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Device d;
    d.options.discovery = c.discovery;
    Journal j;
    ServiceHooks hooks = recording_hooks(j);
    c.change(hooks);
    auto r = start_services(d.handle(), hooks, {});
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().detail(), *c.error);
    } else {
      EXPECT_TRUE(r);
    }
    EXPECT_EQ(j.get(), c.calls);
  }
}

TEST(StartServices, ManualPeersAreProbedAndAnswersStored) {
  Device d;
  std::mutex mu;
  std::vector<std::string> probed;
  ServiceHooks hooks;
  hooks.probe_peer_address = [&](AppHandle, SocketAddr addr) -> asio::awaitable<Result<Peer>> {
    const std::string text = format_socket_addr(addr);
    {
      std::lock_guard lock(mu);
      probed.push_back(text);
    }
    if (text == "1.2.3.4:5") co_return Error::timeout("no answer");
    Peer p;
    p.id = "dev-" + text;
    p.name = "Desk";
    p.source = "manual";
    p.addrs = {addr};
    p.last_ok = true;
    co_return p;
  };
  const std::vector<std::string> manual = {"127.0.0.1:9", "localhost:80", "10.0.0.1", "[::1]:7", "1.2.3.4:5"};
  ASSERT_TRUE(start_services(d.handle(), hooks, manual));
  ASSERT_TRUE(d.shell.wait_for_count("state-changed", 2, 5s));
  // Let the failing probe finish too, then check nothing more arrived.
  for (int i = 0; i < 500 && d.runtime.task_count() > 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(d.shell.count("state-changed"), 2u);
  {
    std::lock_guard lock(mu);
    std::sort(probed.begin(), probed.end());
    EXPECT_EQ(probed, (std::vector<std::string>{"1.2.3.4:5", "127.0.0.1:9", "[::1]:7"}))
        << "addresses without a port or with a host name never reach the probe";
  }
  auto peers = d.state->peers.lock();
  EXPECT_EQ(peers->size(), 2u);
  ASSERT_TRUE(peers->contains("dev-127.0.0.1:9"));
  EXPECT_EQ(peers->at("dev-127.0.0.1:9").source, "manual");
  EXPECT_TRUE(peers->contains("dev-[::1]:7"));
}

TEST(SeedPeers, AddsMissingMembersAndLeavesKnownOnes) {
  storage::Config c = storage::default_config_for_host("test-host");
  storage::Group g1;
  g1.id = "g1";
  g1.members = {{"a", "Anna", "windows", {"10.0.0.2:47845", "not an address", "10.0.0.2:47845"}, ""},
                {"me-id", "Me", "linux", {}, ""}};
  storage::Group g2;
  g2.id = "g2";
  g2.members = {{"a", "Anna renamed", "linux", {"10.9.9.9:1"}, ""}, {"b", "Bob", "linux", {"10.0.0.3:1"}, ""}};
  c.groups = {g1, g2};
  Device d(c);
  Peer bob;
  bob.id = "b";
  bob.name = "Bob (mdns)";
  bob.source = "mdns";
  upsert_peer(*d.state, bob);

  groups::seed_peers_from_groups(*d.state);

  auto peers = d.state->peers.lock();
  ASSERT_EQ(peers->size(), 3u);
  const Peer& a = peers->at("a");
  EXPECT_EQ(a.name, "Anna") << "the first group listing a device wins";
  EXPECT_EQ(a.source, "group");
  ASSERT_EQ(a.addrs.size(), 2u) << "unparsable addresses dropped, duplicates kept";
  EXPECT_EQ(format_socket_addr(a.addrs[0]), "10.0.0.2:47845");
  EXPECT_EQ(peers->at("b"), bob) << "an entry already known is never changed";
  EXPECT_TRUE(peers->contains("me-id")) << "this device's own id is not excluded";
}

TEST(RefreshOwnDevice, ReplacesStaleEntriesAndSavesOnce) {
  storage::Config c = config_with_stale_account();
  c.account->devices.push_back({"other", "Other", "windows"});
  storage::Group contact;
  contact.id = "cg";
  contact.contact = storage::ContactLink{"nick", "them", "", {{"me-id", "New Name", "windows"}, {"x", "X", "linux"}}, {}};
  c.groups = {contact};
  Device d(c);
  const auto file = d.dir.path() / "config.json";
  ASSERT_FALSE(std::filesystem::exists(file));

  EXPECT_TRUE(accounts::refresh_own_device_entry(*d.state));

  const storage::DeviceRef me{"me-id", "New Name", "linux"};
  storage::Config now = *d.state->config.lock();
  EXPECT_EQ(now.account->devices, (std::vector<storage::DeviceRef>{me, {"other", "Other", "windows"}}));
  EXPECT_FALSE(now.account->synced);
  EXPECT_EQ(now.groups[0].contact->my_devices, (std::vector<storage::DeviceRef>{me, {"x", "X", "linux"}}));
  ASSERT_TRUE(std::filesystem::exists(file));
  auto saved = storage::deserialize_config(test::read_file(file));
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, now);

  // A second start finds nothing to do and writes nothing.
  std::filesystem::remove(file);
  EXPECT_FALSE(accounts::refresh_own_device_entry(*d.state));
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(RefreshOwnDevice, NothingToRefreshSavesNothing) {
  struct Case {
    const char* why;
    std::optional<storage::Account> account;
  };
  const Case cases[] = {
      {"no nick account", std::nullopt},
      {"entry already current", storage::Account{"nick", std::string(32, 'a'), {{"me-id", "New Name", "linux"}}, 5,
                                                 false, true}},
      {"this device not listed", storage::Account{"nick", std::string(32, 'a'), {{"x", "Old", "linux"}}, 5, false,
                                                  true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    storage::Config config = storage::default_config_for_host("test-host");
    config.account = c.account;
    Device d(config);
    EXPECT_FALSE(accounts::refresh_own_device_entry(*d.state));
    EXPECT_FALSE(std::filesystem::exists(d.dir.path() / "config.json"));
    EXPECT_EQ(d.state->config.lock()->account, c.account);
  }
}

}  // namespace
}  // namespace qf::app
