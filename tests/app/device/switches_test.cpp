#include "app/device/switches.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/device/device.h"
#include "app/netcheck/firewall.h"
#include "app/storage/config.h"
#include "support/command_client.h"
#include "support/files.h"
#include "support/recording_shell.h"
#include "support/shutdown_grace.h"

namespace qf::app {
namespace {


class SwitchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetupOptions o;
    o.data_dir = root_ / "data";
    o.services.discovery = false;
    o.services.peer_port = 0;
    o.services.timings.shutdown_grace = test::kShutdownGrace;
    auto running = setup_app(shell_, ServiceHooks{}, std::move(o));
    ASSERT_TRUE(running) << running.error().detail();
    app_ = std::move(*running);
  }
  void TearDown() override { app_.reset(); }

  // The switches as "config.json" holds them now.
  app::storage::Config saved() {
    auto loaded = app::storage::deserialize_config(test::read_file(app_->state().data_dir / "config.json"));
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : app::storage::default_config_for_host("test-host");
  }

  test::TempFolder root_;
  test::RecordingShell shell_;
  std::unique_ptr<RunningApp> app_;
};

TEST_F(SwitchesTest, SyncSwitchMovesFlagSettingTrayAndAnnouncesIt) {
  for (bool enabled : {false, true, false}) {
    SCOPED_TRACE(enabled);
    shell_.clear();
    apply_sync_enabled(app_->state(), shell_, enabled);
    EXPECT_EQ(app_->state().sync_enabled.load(), enabled);
    EXPECT_EQ(app_->state().config.lock()->sync_enabled, enabled);
    EXPECT_EQ(saved().sync_enabled, enabled);
    EXPECT_EQ(shell_.window_requests(), (std::vector<test::WindowRequest>{{"sync-mark", enabled ? "on" : "off"}}));
    EXPECT_EQ(shell_.count("state-changed"), 1u);
  }
}

}  // namespace
}  // namespace qf::app

namespace qf::app {
namespace {

using test::CommandAnswer;

TEST(SwitchCommands, AgentAccessMovesFlagAndSettingAndAnnouncesIt) {
  test::CommandDevice d;
  ASSERT_TRUE(d.started());
  for (bool enabled : {false, false, true}) {
    SCOPED_TRACE(enabled);
    d.shell().clear();
    EXPECT_EQ(d.call("set_agent_access", enabled ? R"({"enabled":true})" : R"({"enabled":false})"),
              (CommandAnswer{true, "null"}));
    EXPECT_EQ(d.state().agent_access.load(), enabled);
    auto saved = app::storage::deserialize_config(test::read_file(d.data() / "config.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->agent_access, enabled);
    EXPECT_EQ(d.shell().count("state-changed"), 1u) << "also when the value was already set";
  }
  // Only a JSON boolean is a switch.
  for (const char* args : {R"({"enabled":"false"})", R"({"enabled":0})", "{}"}) {
    SCOPED_TRACE(args);
    EXPECT_FALSE(d.call("set_agent_access", args).ok);
    EXPECT_TRUE(d.state().agent_access.load());
  }
}

TEST(WindowCommands, ForegroundReportMainWindowAndUpdate) {
  test::CommandDevice d;
  ASSERT_TRUE(d.started());
  EXPECT_TRUE(app_on_screen(d.state())) << "on screen until the page says otherwise";
  EXPECT_EQ(d.call("set_foreground", R"({"visible":false})"), (CommandAnswer{true, "null"}));
  EXPECT_FALSE(app_on_screen(d.state()));
  EXPECT_EQ(d.call("set_foreground", R"({"visible":true})"), (CommandAnswer{true, "null"}));
  EXPECT_TRUE(app_on_screen(d.state()));
  EXPECT_TRUE(d.shell().events().empty());
  EXPECT_TRUE(d.shell().window_requests().empty()) << "the report changes no window";

  EXPECT_EQ(d.call("show_main"), (CommandAnswer{true, "null"}));
  EXPECT_EQ(d.shell().window_requests(), (std::vector<test::WindowRequest>{{"show", "main"}}));

  EXPECT_EQ(d.call("get_update"), (CommandAnswer{true, "null"})) << "no update was found";
}

TEST(NetworkCommands, CheckProbeAndRepairOnThisPlatform) {
  test::CommandDevice d;
  ASSERT_TRUE(d.started());
  EXPECT_EQ(d.call("net_check"),
            (CommandAnswer{true, R"({"supported":false,"networks":[],"ok":false,"error":null,"rules":[]})"}));
  EXPECT_EQ(d.call("net_fix"), (CommandAnswer{false, test::json_text(app::netcheck::kFirewallFixUnsupported)}));
  EXPECT_EQ(d.call("net_probe"), (CommandAnswer{true, R"({"reachable_from":[],"blocked_from":[]})"}));
}

TEST(NetworkCommands, FirewallStatusIsWrittenInTheInterfacesForm) {
  app::netcheck::FirewallStatus status;
  status.supported = true;
  status.networks = {{"Home", "Private", true}, {"Café", "Public", false}};
  status.error = "powershell: boom";
  status.rules = {"Allow · Any · C:\\q.exe"};
  EXPECT_EQ(app::netcheck::serialize_firewall_status(status),
            R"({"supported":true,"networks":[{"name":"Home","category":"Private","allowed":true},)"
            R"({"name":"Café","category":"Public","allowed":false}],"ok":false,"error":"powershell: boom",)"
            R"("rules":["Allow · Any · C:\\q.exe"]})");
}

}  // namespace
}  // namespace qf::app
