#include "app/pet/pet.h"

#include <gtest/gtest.h>

#include <string>

#include "app/storage/config.h"
#include "support/command_client.h"

namespace qf::app::pet {
namespace {

using test::CommandAnswer;

// The switch as the page turns it: stored, saved, then applied to the
// windows, with no event (the page that changed it knows); only a JSON
// boolean turns it.
TEST(PetSwitch, IsStoredSavedThenAppliedWithoutAnEvent) {
  test::CommandDevice d;
  ASSERT_TRUE(d.started());
  EXPECT_EQ(d.call("get_pet_enabled"), (CommandAnswer{true, "true"})) << "on for a new device";
  for (bool enabled : {false, true, false}) {
    SCOPED_TRACE(enabled);
    d.shell().clear();
    EXPECT_EQ(d.call("set_pet_enabled", enabled ? R"({"enabled":true})" : R"({"enabled":false})"),
              (CommandAnswer{true, "null"}));
    EXPECT_EQ(d.state().config.lock()->pet_enabled, enabled);
    auto saved = app::storage::deserialize_config(test::read_file(d.data() / "config.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->pet_enabled, enabled);
    EXPECT_EQ(d.shell().window_requests(), (std::vector<test::WindowRequest>{{"pets", enabled ? "on" : "off"}}));
    EXPECT_TRUE(d.shell().events().empty());
    EXPECT_EQ(d.call("get_pet_enabled"), (CommandAnswer{true, enabled ? "true" : "false"}));
  }
  for (const char* args : {R"({"enabled":"true"})", R"({"enabled":1})", "{}"}) {
    SCOPED_TRACE(args);
    d.shell().clear();
    EXPECT_FALSE(d.call("set_pet_enabled", args).ok);
    EXPECT_FALSE(d.state().config.lock()->pet_enabled);
    EXPECT_TRUE(d.shell().window_requests().empty());
  }
}

// The function the commands use, called directly (the tray and tests).
TEST(PetSwitch, ApplyStoresBeforeTheShellIsAsked) {
  test::CommandDevice d;
  ASSERT_TRUE(d.started());
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    d.shell().clear();
    apply_pet_enabled(d.state(), d.shell(), enabled);
    EXPECT_EQ(d.state().config.lock()->pet_enabled, enabled);
    EXPECT_EQ(d.shell().window_requests(), (std::vector<test::WindowRequest>{{"pets", enabled ? "on" : "off"}}));
    EXPECT_TRUE(d.shell().events().empty());
  }
}

}  // namespace
}  // namespace qf::app::pet
