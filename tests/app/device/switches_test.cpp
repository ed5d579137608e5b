#include "app/device/switches.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/device/device.h"
#include "app/storage/config.h"
#include "support/files.h"
#include "support/recording_shell.h"

namespace qf::app {
namespace {

using namespace std::chrono_literals;

class SwitchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetupOptions o;
    o.data_dir = root_ / "data";
    o.services.discovery = false;
    o.services.peer_port = 0;
    o.services.timings.shutdown_grace = 300ms;
    auto running = setup_app(shell_, ServiceHooks{}, std::move(o));
    ASSERT_TRUE(running) << running.error().detail();
    app_ = std::move(*running);
  }
  void TearDown() override { app_.reset(); }

  // The switches as "config.json" holds them now.
  storage::Config saved() {
    auto loaded = storage::deserialize_config(test::read_file(app_->state().data_dir / "config.json"));
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : storage::default_config_for_host("test-host");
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

TEST_F(SwitchesTest, PetSwitchIsStoredThenAppliedWithoutAnEvent) {
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    shell_.clear();
    apply_pet_enabled(app_->state(), shell_, enabled);
    EXPECT_EQ(app_->state().config.lock()->pet_enabled, enabled);
    EXPECT_EQ(saved().pet_enabled, enabled);
    EXPECT_EQ(shell_.window_requests(), (std::vector<test::WindowRequest>{{"pets", enabled ? "on" : "off"}}));
    EXPECT_TRUE(shell_.events().empty());
  }
}

}  // namespace
}  // namespace qf::app
