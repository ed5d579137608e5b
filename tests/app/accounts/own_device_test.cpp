// This device's entries in the nick account and in contact links follow its
// current name and platform.
#include <filesystem>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "app/accounts/accounts.h"
#include "app/storage/config.h"
#include "support/files.h"
#include "support/test_device.h"

namespace qf::test {
namespace {

// The account as an earlier start left it: this device under its old name.
app::storage::Account stale_account() {
  return app::storage::Account{"nick", std::string(32, 'a'), {{"me-id", "Old Name", "linux"}}, 5, false, true};
}

// This device is "me-id", now named "New Name", on linux.
class RefreshOwnDevice : public ::testing::Test {
 protected:
  TestRuntime rt;
  TestDevice d{rt, "me-id", "New Name"};
};

TEST_F(RefreshOwnDevice, ReplacesStaleEntriesAndSavesOnce) {
  {
    auto config = d.state->config.lock();
    config->account = stale_account();
    config->account->devices.push_back({"other", "Other", "windows"});
    app::storage::Group contact;
    contact.id = "cg";
    contact.contact =
        app::storage::ContactLink{"nick", "them", "", {{"me-id", "New Name", "windows"}, {"x", "X", "linux"}}, {}};
    config->groups = {contact};
  }
  const auto file = d.state->data_dir / "config.json";
  ASSERT_FALSE(std::filesystem::exists(file));

  EXPECT_TRUE(app::accounts::refresh_own_device_entry(*d.state));

  const app::storage::DeviceRef me{"me-id", "New Name", "linux"};
  app::storage::Config now = *d.state->config.lock();
  EXPECT_EQ(now.account->devices, (std::vector<app::storage::DeviceRef>{me, {"other", "Other", "windows"}}));
  EXPECT_FALSE(now.account->synced);
  EXPECT_EQ(now.groups[0].contact->my_devices, (std::vector<app::storage::DeviceRef>{me, {"x", "X", "linux"}}));
  auto saved = app::storage::deserialize_config(read_file(file));
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, now);

  // A second start finds nothing to do and writes nothing.
  std::filesystem::remove(file);
  EXPECT_FALSE(app::accounts::refresh_own_device_entry(*d.state));
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(RefreshOwnDevice, NothingToRefreshSavesNothing) {
  struct Case {
    const char* why;
    std::optional<app::storage::Account> account;
  };
  app::storage::Account current = stale_account();
  current.devices = {{"me-id", "New Name", "linux"}};
  app::storage::Account without_me = stale_account();
  without_me.devices = {{"x", "Old", "linux"}};
  const Case cases[] = {
      {"no nick account", std::nullopt},
      {"entry already current", current},
      {"this device not listed", without_me},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    d.state->config.lock()->account = c.account;
    EXPECT_FALSE(app::accounts::refresh_own_device_entry(*d.state));
    EXPECT_FALSE(std::filesystem::exists(d.state->data_dir / "config.json"));
    EXPECT_EQ(d.state->config.lock()->account, c.account);
  }
}

}  // namespace
}  // namespace qf::test
