#include "app/device/services.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "app/runtime/runtime.h"
#include "app/storage/config.h"
#include "support/decoder_program.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/files.h"
#include "support/recording_shell.h"

namespace qf::app {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// A device's state in a temporary data folder, with a runtime and a
// recording shell.

struct Device {
  explicit Device(app::storage::Config config = app::storage::default_config_for_host("test-host")) {
    AppStateInit init;
    init.me = msg::DeviceInfo{"me-id", "New Name", "linux", ""};
    init.data_dir = dir.path();
    init.config = std::move(config);
    state = std::make_unique<AppState>(std::move(init));
    net = std::make_unique<transport::TransportHost>(*state, shell);
    options.timings = product_timings();
    options.picture_decoder = test::built_decoder_program();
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

app::storage::Config config_with_stale_account() {
  app::storage::Config c = app::storage::default_config_for_host("test-host");
  c.account = app::storage::Account{"nick", std::string(32, 'a'), {{"me-id", "Old Name", "linux"}}, 5, false, true};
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
  EXPECT_TRUE(test::eventually([&] { return d.runtime.task_count() == 0; }));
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

}  // namespace
}  // namespace qf::app
