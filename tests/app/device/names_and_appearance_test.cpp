// Naming devices and sharing the appearance: the label rule, the restart
// after a rename, aliases, the appearance stamps, and the appearance and
// personal chats between two devices.
#include "app/device/names_and_appearance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/device/device.h"
#include "app/storage/config.h"
#include "core/json/json.h"
#include "support/command_client.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/state_init.h"
#include "support/test_clock.h"
#include "support/test_device.h"

namespace qf::app {
namespace {

using namespace std::chrono_literals;
using test::CommandAnswer;
using test::json_text;

// Reads the settings back from disk rather than from the running state, so a test that calls it
// proves the save happened. A file that does not parse records a failure with its detail and
// yields default settings, because gtest's ASSERT macros cannot be used in a function that returns
// a value; the caller's own comparison then still runs.
app::storage::Config names_saved_config(const std::filesystem::path& data_dir) {
  auto config = app::storage::deserialize_config(test::read_file(data_dir / "config.json"));
  EXPECT_TRUE(config) << (config ? "" : config.error().detail());
  return config ? *config : app::storage::Config{};
}

TEST(AppearanceStamp, ChangedLooksCarryTheTimeOthersCountDown) {
  struct Case {
    UnixMillis now;
    bool changed;
    std::uint64_t stamp;
    const char* why;
  };
  // An unchanged look is stamped 4,000,000,000 minus the whole seconds: 1,800,000,000,999 ms gives
  // 1,800,000,000 s and so 2,200,000,000. At 5,000,000,000 s the difference would be negative and
  // would wrap to a huge value in the unsigned stamp, beating real changes, hence the floor at 0.
  // A changed look keeps the milliseconds as they are.
  const Case cases[] = {
      {1'800'000'000'000, false, 2'200'000'000, "an unchanged look at 1.8e9 s"},
      {1'800'000'000'999, false, 2'200'000'000, "seconds are whole, rounded down"},
      {1'800'000'000'000, true, 1'800'000'000'000, "a changed look carries the time in ms"},
      {0, false, 4'000'000'000, "a clock before 1970 reads 0"},
      {0, true, 0, "a changed look before 1970"},
      {4'000'000'000'000, false, 0, "the count ends at 0"},
      {5'000'000'000'000, false, 0, "and never goes below"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(appearance_stamp(c.now, c.changed), c.stamp);
  }
  // Any changed look beats any unchanged one; among unchanged looks the
  // earlier one wins.
  EXPECT_GT(appearance_stamp(1'000'000'000'000, true), appearance_stamp(0, false));
  // The count down turns the order round: 1.7e9 s gives 2,300,000,000 and the later 1.8e9 s only
  // 2,200,000,000.
  EXPECT_GT(appearance_stamp(1'700'000'000'000, false), appearance_stamp(1'800'000'000'000, false));
}

TEST(DeviceName, CleanedOrRefusedAndOnlyStored) {
  // Each of these letters takes two bytes in UTF-8, so 45 of them are 90 bytes and the 40 that are
  // kept are 80. A limit counted in bytes would keep only 20 and fail the row that uses this
  // string.
  const std::string cyrillic45 = [] {
    std::string s;
    for (int i = 0; i < 45; ++i) s += "ж";
    return s;
  }();
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // none: refused
    const char* why;
  };
  // Trimming comes before the cut to 40 characters, and the result is not trimmed again. In the
  // last row 39 letters plus " tail" are 44 characters; the 40th is the space, and it stays.
  const Case cases[] = {
      {"", std::nullopt, "empty"},
      {"   ", std::nullopt, "spaces only"},
      {"\t\u00a0\n\u2003\r", std::nullopt, "other white space only"},
      {"  Кухня  ", "Кухня", "trimmed at both ends"},
      {cyrillic45, cyrillic45.substr(0, 80), "40 characters kept, counted as characters"},
      {std::string(39, 'a') + " tail", std::string(39, 'a') + " ", "the cut may end in a space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    test::TempFolder dir;
    AppState state(test::state_init(dir.path()));
    // Puts a settings file in place first, so that a refused name can be shown to leave its bytes
    // untouched.
    app::storage::save_config(state.config.snapshot(), dir.path());
    const std::string before = test::read_file(dir / "config.json");
    auto result = store_device_name(state, c.name);
    if (!c.stored) {
      ASSERT_FALSE(result);
      // A refusal carries the fixed text of the empty name error, whichever kind of blank was
      // given.
      EXPECT_EQ(result.error(), kEmptyDeviceName);
      EXPECT_EQ(test::read_file(dir / "config.json"), before);
      continue;
    }
    ASSERT_TRUE(result);
    // The new name is looked up in the saved file, while the name in the running state is checked
    // separately to be the old one.
    EXPECT_EQ(names_saved_config(dir.path()).device_name, *c.stored);
    EXPECT_EQ(state.me.name, "Laptop") << "the running device keeps its name until the restart";
  }
}

TEST(NameCommands, RenameRestartsThroughTheShellAndRefusalsDoNot) {
  test::CommandDevice d;
  ASSERT_TRUE(d.started());
  EXPECT_EQ(d.call("set_device_name", R"({"name":" \u00a0 "})"), (CommandAnswer{false, json_text(kEmptyDeviceName)}));
  EXPECT_EQ(d.shell().restart_count(), 0);
  EXPECT_EQ(d.call("set_device_name", R"({"name":"  Кухня "})"), (CommandAnswer{true, "null"}));
  // The count runs over the whole test: still 0 after the refusal, 1 after the accepted name.
  EXPECT_EQ(d.shell().restart_count(), 1);
  EXPECT_EQ(names_saved_config(d.data()).device_name, "Кухня");
  EXPECT_TRUE(d.shell().events().empty()) << "a rename announces nothing: the program starts again";
}

TEST(NameCommands, AliasesAreSetReplacedAndRemoved) {
  test::CommandDevice d;
  ASSERT_TRUE(d.started());
  struct Case {
    const char* args;
    std::map<std::string, std::string> aliases;
    const char* why;
  };
  // The rows build on each other, because one device serves them all: each expected map is the
  // full set of aliases left by the rows before it. Moving or adding a row changes what the later
  // ones must expect.
  const Case cases[] = {
      {R"({"deviceId":"dev-1","alias":"  Работа "})", {{"dev-1", "Работа"}}, "set, cleaned"},
      {R"({"deviceId":"dev-1","alias":"Дом"})", {{"dev-1", "Дом"}}, "replaced"},
      {R"({"deviceId":"unknown-id","alias":"X"})", {{"dev-1", "Дом"}, {"unknown-id", "X"}},
       "an id no group or peer holds is stored all the same"},
      {R"({"deviceId":"dev-1","alias":" \t"})", {{"unknown-id", "X"}}, "blank removes"},
      {R"({"deviceId":"dev-2","alias":""})", {{"unknown-id", "X"}}, "blank without an alias changes nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Drops the events of the previous row, so that the count of 1 below belongs to this call
    // alone.
    d.shell().clear();
    EXPECT_EQ(d.call("set_member_alias", c.args), (CommandAnswer{true, "null"}));
    EXPECT_EQ(d.state().config.lock()->aliases, c.aliases);
    EXPECT_EQ(names_saved_config(d.data()).aliases, c.aliases) << "saved in every case";
    EXPECT_EQ(d.shell().count("state-changed"), 1u) << "announced in every case";
  }
}

TEST(NameCommands, AFailedSaveIsLoggedAndTheAnswerStays) {
  test::CommandDevice d;
  ASSERT_TRUE(d.started());
  // A folder where the settings file belongs: the rename over it fails.
  const auto file = d.data() / "config.json";
  // The file has to go first, since a directory cannot be created where a regular file stands.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "in-the-way");
  // The capture starts before the command, as the warning is written while the command runs.
  test::LogCapture log("storage");

  EXPECT_EQ(d.call("set_member_alias", R"({"deviceId":"dev-1","alias":"Работа"})"), (CommandAnswer{true, "null"}));
  EXPECT_EQ(d.state().config.lock()->aliases.at("dev-1"), "Работа") << "the change stays in memory";
  EXPECT_EQ(d.shell().count("state-changed"), 1u);
  // Only the start of the message is compared, up to the colon; the reason that follows depends on
  // the system.
  EXPECT_TRUE(log.contains("warn", "cannot save " + file.string() + ": ")) << testing::PrintToString(log.lines());
}

TEST(NameCommands, AppearanceIsStoredWithItsGroupOnlyWhenTheGroupExists) {
  test::TestClock clock;
  clock.set(1'800'000'000'000);
  test::CommandDevice d({}, clock.clock());
  ASSERT_TRUE(d.started());
  // Before anything is set both fields are present and null, not left out.
  EXPECT_EQ(d.call("get_appearance_sync"), (CommandAnswer{true, R"({"group":null,"appearance":null})"}));
  {
    app::storage::Group g;
    g.id = "g-1";
    g.name = "G";
    g.key = "a2V5";
    // The group is put straight into the settings, so g-1 is the one id the rows below can match.
    // The lock lasts only for this statement and is free again before the next command.
    d.state().config.lock()->groups.push_back(g);
  }
  struct Case {
    const char* args;
    const char* view;
    std::uint64_t stamp;
    const char* why;
  };
  // With the clock held at 1,800,000,000,000 ms the stamp depends on the changed flag alone: that
  // same number when true, 4,000,000,000 - 1,800,000,000 = 2,200,000,000 when false. The look is
  // stored and stamped even where the group is dropped.
  const Case cases[] = {
      {R"({"group":"g-1","appearance":"{\"theme\":\"dark\"}","changed":true})",
       R"({"group":"g-1","appearance":"{\"theme\":\"dark\"}"})", 1'800'000'000'000, "a known group, changed"},
      {R"({"group":"g-2","appearance":"A","changed":false})", R"({"group":null,"appearance":"A"})", 2'200'000'000,
       "an unknown group is none, the look is kept"},
      {R"({"group":"G-1","appearance":"B","changed":false})", R"({"group":null,"appearance":"B"})", 2'200'000'000,
       "ids compare byte for byte"},
      {R"({"group":"","appearance":"C","changed":false})", R"({"group":null,"appearance":"C"})", 2'200'000'000,
       "an empty id is none"},
      {R"({"appearance":"D","changed":true})", R"({"group":null,"appearance":"D"})", 1'800'000'000'000,
       "an absent group is none"},
      {R"({"group":null,"appearance":"E","changed":false})", R"({"group":null,"appearance":"E"})", 2'200'000'000,
       "a null group is none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    d.shell().clear();
    EXPECT_EQ(d.call("set_appearance_sync", c.args), (CommandAnswer{true, "null"}));
    EXPECT_EQ(d.call("get_appearance_sync"), (CommandAnswer{true, c.view}));
    // The view returned by get_appearance_sync has no stamp, so it is read from the saved
    // settings.
    EXPECT_EQ(names_saved_config(d.data()).appearance_at, c.stamp);
    EXPECT_TRUE(d.shell().events().empty()) << "setting the look raises no event here";
  }
  // The look travels as text: an object is refused before anything changes.
  const auto refused = d.call("set_appearance_sync", R"({"group":"g-1","appearance":{"theme":1},"changed":true})");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("invalid args `appearance` for command `set_appearance_sync`"), std::string::npos)
      << refused.json;
  // The look of the last row is still there and the group is still null, although the refused call
  // named the existing g-1: none of its arguments was applied.
  EXPECT_EQ(d.call("get_appearance_sync"), (CommandAnswer{true, R"({"group":null,"appearance":"E"})"}));
}

// ---------------------------------------------------------------------------
// Two devices

// A device of an in-process test with the interface's dispatcher.
struct NamingPeer {
  // The device must be built before the dispatcher, which takes its executor and its shell; the
  // order of the two fields below ensures that, and also that the dispatcher is destroyed first.
  // The dispatcher is given the app handle last, once the groups are installed and the device
  // listens.
  NamingPeer(test::TestRuntime& rt, const char* id, const char* name, Clock clock)
      : device(rt, id, name, test::short_timings(), std::move(clock)),
        dispatcher(device.app_runtime->executor(), &device.shell, product_command_table(), true) {
    device.install_groups();
    device.listen();
    dispatcher.set_app(device.handle());
  }
  CommandAnswer call(std::string name, std::string args = "{}") {
    return test::call_command(dispatcher, std::move(name), std::move(args));
  }
  // Returns a copy, so a test can compare fields without holding the device's lock.
  app::storage::Config config() { return device.state->config.snapshot(); }

  test::TestDevice device;
  commands::Dispatcher dispatcher;
};

TEST(SharedAppearance, TheGreaterStampWinsOnBothDevices) {
  test::TestRuntime rt;
  test::TestClock clock_a;
  test::TestClock clock_b;
  clock_a.set(1'800'000'000'000);
  clock_b.set(1'800'000'000'000);
  NamingPeer a(rt, test::kIdA, "Alpha", clock_a.clock());
  NamingPeer b(rt, test::kIdB, "Beta", clock_b.clock());
  test::make_shared_group("g", "Home", {&a.device, &b.device});
  // B shares its look in the same group, stamped as unchanged at 1.7e9 s.
  {
    // Written directly instead of through the command, which would stamp it from B's clock as
    // 2,200,000,000 and not with the older time wanted here.
    auto config = b.device.state->config.lock();
    config->appearance_group = "g";
    config->appearance = "beta-look";
    config->appearance_at = appearance_stamp(1'700'000'000'000, false);  // 2,300,000,000
  }

  // A changed look from A is newer: B takes it and tells its page.
  ASSERT_EQ(a.call("set_appearance_sync", R"({"group":"g","appearance":"{\"accent\":\"red\"}","changed":true})"),
            (CommandAnswer{true, "null"}));
  // The look reaches B asynchronously, so the test waits for the event, at most 10 seconds, before
  // it reads B's settings.
  auto event = b.device.shell.wait_for_event("appearance-changed", 10s);
  ASSERT_TRUE(event);
  // The payload is the look as a JSON string, not as an object, just as it was given to the
  // command.
  EXPECT_EQ(event->payload, json_text(R"({"accent":"red"})"));
  // Read at once after the event, which requires B to store the look before it tells its page.
  EXPECT_EQ(b.config().appearance, R"({"accent":"red"})");
  EXPECT_EQ(b.config().appearance_at, 1'800'000'000'000u);

  // B sets its look again without a change, stamped 2,200,000,000: A holds
  // the greater stamp, so A answers with its own look and B takes it back.
  b.device.shell.clear();
  ASSERT_EQ(b.call("set_appearance_sync", R"({"group":"g","appearance":"beta-again","changed":false})"),
            (CommandAnswer{true, "null"}));
  // The wait for one event is meaningful only because the shell was cleared; the event from A's
  // first look would otherwise satisfy it immediately.
  ASSERT_TRUE(b.device.shell.wait_for_count("appearance-changed", 1, 10s));
  EXPECT_EQ(b.config().appearance, R"({"accent":"red"})");
  EXPECT_EQ(b.config().appearance_at, 1'800'000'000'000u);
  EXPECT_EQ(a.config().appearance, R"({"accent":"red"})") << "A kept its newer look";
  // A's shell was never cleared, so this covers the whole test: neither setting its own look nor
  // receiving B's lower stamp raises the event on A.
  EXPECT_EQ(a.device.shell.count("appearance-changed"), 0u);
}

TEST(PersonalChat, BothDevicesDeriveTheSameChat) {
  test::TestRuntime rt;
  NamingPeer a(rt, test::kIdA, "Alpha", system_clock());
  NamingPeer b(rt, test::kIdB, "Beta", system_clock());

  // Nobody in common yet.
  EXPECT_EQ(a.call("open_direct", std::string(R"({"deviceId":")") + test::kIdB + R"("})"),
            (CommandAnswer{false, json_text("это устройство не состоит в ваших группах")}));

  // A makes a group; B joins it (each copy lists the other device).
  const CommandAnswer made = a.call("create_group", R"({"name":"Дом"})");
  ASSERT_TRUE(made.ok) << made.json;
  // The answer is JSON text, so the id has to be parsed out of its quotes before it can be used
  // for a lookup.
  const std::string group_id = json::parse(made.json)->as_string();
  {
    // This lock is held to the end of the block, which keeps the pointers from find_group usable
    // and releases A's settings before the next command needs them.
    auto config = a.device.state->config.lock();
    app::storage::find_group(*config, group_id)->members.push_back(test::member_of(b.device));
    app::storage::Group copy = *app::storage::find_group(*config, group_id);
    // The copy is a separate value, so replacing its members leaves A's own list, which now names
    // B, as it is.
    copy.members = {test::member_of(a.device)};
    b.device.state->config.lock()->groups.push_back(copy);
  }

  const CommandAnswer on_a = a.call("open_direct", std::string(R"({"deviceId":")") + test::kIdB + R"("})");
  const CommandAnswer on_b = b.call("open_direct", std::string(R"({"deviceId":")") + test::kIdA + R"("})");
  ASSERT_TRUE(on_a.ok) << on_a.json;
  ASSERT_TRUE(on_b.ok) << on_b.json;
  // Each side names the other, yet both get the same id, so it cannot depend on which device asks.
  EXPECT_EQ(on_a.json, on_b.json);
  // Searching backwards from position 0 can match only at the start; the quote belongs to the JSON
  // string.
  EXPECT_EQ(on_a.json.rfind("\"dm-", 0), 0u) << on_a.json;
  const std::string dm = json::parse(on_a.json)->as_string();

  // A personal chat the user hid is shown again by opening it.
  app::storage::find_group(*a.device.state->config.lock(), dm)->hidden = true;
  a.device.shell.clear();
  // The same answer as before shows that the hidden chat is reused and no second one is made.
  EXPECT_EQ(a.call("open_direct", std::string(R"({"deviceId":")") + test::kIdB + R"("})"), on_a);
  EXPECT_FALSE(group_copy(*a.device.state, dm)->hidden);
  // Showing the chat again is a change of state and is announced once, counted from the clear
  // above.
  EXPECT_EQ(a.device.shell.count("state-changed"), 1u);
  EXPECT_NE(a.call("get_state").json.find("\"id\":\"" + dm + "\""), std::string::npos);
}

}  // namespace
}  // namespace qf::app
