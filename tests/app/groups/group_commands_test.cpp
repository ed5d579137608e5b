// Making, changing and leaving groups: the stored configuration, the events
// the interface sees and the leave notices other devices receive.
#include "app/groups/group_commands.h"

#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/commands.h"
#include "app/device/device.h"
#include "app/storage/config.h"
#include "core/crypto/encoding.h"
#include "core/log/log.h"
#include "support/command_client.h"
#include "support/eventually.h"
#include "support/test_device.h"

namespace {

using namespace qf;
using namespace qf::app;
using namespace std::chrono_literals;
using test::TestDevice;
using test::eventually;
using test::TestRuntime;
namespace fs = std::filesystem;

using test::kIdA;
using test::kIdB;
using test::kIdC;

// The configuration as "config.json" holds it now; none when it was never
// written.
std::optional<app::storage::Config> saved_config(TestDevice& d) {
  // An absent file is an answer here, not a failure: several tests delete it first and then take
  // its presence as proof that a command saved.
  const fs::path file = d.state->data_dir / "config.json";
  if (!fs::exists(file)) return std::nullopt;
  auto config = app::storage::deserialize_config(test::read_file(file));
  // A file that exists but does not parse fails the test here. The check does not stop the
  // function, so the next line still has to cover the bad case.
  EXPECT_TRUE(config.has_value());
  return config ? std::optional<app::storage::Config>(*config) : std::nullopt;
}

// Copies the ids out while the config lock is held, so callers compare without it. They come in
// stored order, which the comparisons depend on, and an unknown group gives the same empty list as
// one without members.
std::vector<std::string> member_ids(TestDevice& d, std::string_view group_id) {
  auto config = d.state->config.lock();
  std::vector<std::string> ids;
  if (const auto* g = app::storage::find_group(*config, group_id))
    for (const auto& m : g->members) ids.push_back(m.id);
  return ids;
}

// Sets only these four fields; flags, members and links keep the defaults of Group.
app::storage::Group plain_group(std::string id, std::string name, std::string key, std::uint64_t created_at) {
  app::storage::Group g;
  g.id = std::move(id);
  g.name = std::move(name);
  g.key = std::move(key);
  g.created_at = created_at;
  return g;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "Ж" is D0 96: D0 masks to C0
// and counts, 96 masks to 80 and does not, so two bytes give one character.
std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Each name is checked twice, in the group returned and in the file read back, so a name cleaned
// only in the returned copy would fail.
TEST(NewGroup, NameIsTrimmedCutAndDefaulted) {
  struct Case {
    std::string name;
    std::string expected;
    const char* why;
  };
  // Each "Ж" takes two bytes, so this holds 82; the expected substr(0, 80) is exactly 40 letters.
  // A limit counted in bytes would keep only 20 of them.
  std::string cyr41;
  for (int i = 0; i < 41; ++i) cyr41 += "Ж";
  const Case cases[] = {
      {"", "Мои устройства", "empty"},
      {" \t\n\u3000", "Мои устройства", "only white space, U+3000 included"},
      {"  Дом  ", "Дом", "blanks at both ends"},
      {"\u00a0Работа\u2003", "Работа", "Unicode white space at both ends"},
      {std::string(41, 'x'), std::string(40, 'x'), "41 characters keep their first 40"},
      {cyr41, cyr41.substr(0, 80), "Cyrillic is cut by letters, never inside one"},
      {"  " + std::string(40, 'y') + "  ", std::string(40, 'y'), "trimmed before it is cut"},
  };
  TestRuntime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TestDevice a(rt, kIdA, "A");
    auto g = groups::new_group(a.handle(), c.name);
    EXPECT_EQ(g.name, c.expected);
    EXPECT_LE(code_points(g.name), 40u);
    auto saved = saved_config(a);
    ASSERT_TRUE(saved.has_value());
    ASSERT_NE(app::storage::find_group(*saved, g.id), nullptr);
    EXPECT_EQ(app::storage::find_group(*saved, g.id)->name, c.expected);
  }
}

TEST(NewGroup, FreshIdAndKeyAppendedSavedAndAnnounced) {
  TestRuntime rt;
  test::TestClock clock;
  TestDevice a(rt, kIdA, "A", test::short_timings(), clock.clock());
  // Put into memory only, so finding it in the file later shows that the whole configuration is
  // written, not just the new group. The lock is a temporary and is released at the end of this
  // statement, before new_group runs.
  a.state->config.lock()->groups.push_back(plain_group("older", "Old", "k", 1));

  auto g1 = groups::new_group(a.handle(), "Дом");
  // The same name again is allowed: names need not be unique, and only id and key tell the two
  // groups apart.
  auto g2 = groups::new_group(a.handle(), "Дом");

  // The form of a random (version 4) UUID in lower case: the third block starts with 4, the fourth
  // with 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto* g : {&g1, &g2}) {
    EXPECT_TRUE(std::regex_match(g->id, uuid)) << g->id;
    // Base64 turns each started block of 3 bytes into 4 characters: 32 bytes make 11 blocks, so 44
    // characters with padding.
    EXPECT_EQ(g->key.size(), 44u);
    auto key = crypto::base64_decode(g->key);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->size(), 32u);
    EXPECT_TRUE(g->clipboard);
    EXPECT_TRUE(g->agents);
    EXPECT_TRUE(g->members.empty());
    // Equality can be exact because the device runs on the test's clock, which nothing here moves
    // after the groups are made.
    EXPECT_EQ(g->created_at, clock.now->load());
    EXPECT_FALSE(g->contact || g->assistant || g->direct || g->hidden);
  }
  EXPECT_NE(g1.id, g2.id);
  EXPECT_NE(g1.key, g2.key);

  auto saved = saved_config(a);
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->groups.size(), 3u);
  EXPECT_EQ(saved->groups[0].id, "older");
  // Compares the whole group, so each field that equality covers must survive being written and
  // parsed again.
  EXPECT_EQ(saved->groups[1], g1) << "appended in order of creation";
  EXPECT_EQ(saved->groups[2], g2);
  EXPECT_EQ(a.state->config.lock()->groups, saved->groups);
  EXPECT_EQ(a.shell.count("state-changed"), 2u);
}

// Two groups share an id (a damaged file could hold that): the first one is
// the one that changes.
class GroupSettings : public ::testing::Test {
 protected:
  // The order matters to the tests: indexes 0 and 1 share the id "g" and 2 is "h". Nothing is
  // saved here, so a file found later comes from a command.
  void SetUp() override {
    auto config = a.state->config.lock();
    config->groups.push_back(plain_group("g", "Дом", "k1", 1));
    config->groups.push_back(plain_group("g", "Twin", "k2", 2));
    config->groups.push_back(plain_group("h", "Работа", "k3", 3));
  }
  // Returns a copy, so a list taken before a command stays as it was and can be compared with the
  // one after.
  std::vector<app::storage::Group> groups() { return a.state->config.lock()->groups; }

  // Declared before the device because the device is built on it; members are destroyed in reverse
  // order, so the runtime also outlives the device.
  TestRuntime rt;
  TestDevice a{rt, kIdA, "A"};
};

TEST_F(GroupSettings, FlagsChangeTheFirstMatchAndAlwaysSave) {
  struct Case {
    const char* why;
    void (*set)(AppHandle, std::string_view, bool);
    std::string id;
    // A pointer to member lets each case name the field its setter should change, so one loop
    // serves both setters.
    bool app::storage::Group::*flag;
    int changed_index;  // -1: none
  };
  const Case cases[] = {
      {"clipboard off", groups::set_group_clipboard, "g", &app::storage::Group::clipboard, 0},
      {"agents off", groups::set_group_agents, "h", &app::storage::Group::agents, 2},
      {"unknown id", groups::set_group_clipboard, "nope", &app::storage::Group::clipboard, -1},
      {"prefix of an id is no match", groups::set_group_agents, "", &app::storage::Group::agents, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Without the old file, one found after the call can only have been written by this case.
    fs::remove(a.state->data_dir / "config.json");
    a.shell.clear();
    auto before = groups();
    c.set(a.handle(), c.id, false);
    auto after = groups();
    // Builds the expected list from the earlier copy: for "g" only entry 0 changes, so a setter
    // that also touched the twin at 1 would fail. With -1 the list must come out unchanged.
    if (c.changed_index >= 0) before[c.changed_index].*c.flag = false;
    EXPECT_EQ(after, before);
    // Read straight after the call without waiting, so the setter must have finished writing
    // before it returns.
    auto saved = saved_config(a);
    ASSERT_TRUE(saved.has_value()) << "saved whether or not a group matched";
    EXPECT_EQ(saved->groups, after);
    EXPECT_EQ(a.shell.count("state-changed"), 1u);
    // Back on, for the next case.
    c.set(a.handle(), c.id, true);
  }
}

// The cases run on one fixture and build on each other: the third still expects the "Дача" of the
// first, so their order cannot change freely.
TEST_F(GroupSettings, RenameCleansTheNameAndIgnoresBlankOnes) {
  struct Case {
    std::string id;
    std::string name;
    std::vector<std::string> names;  // afterwards, in order
    // Blank names and unknown ids differ here: a blank name ends the command with no save and no
    // event, while an unknown id changes no name but still causes both.
    bool saved_and_announced;
  };
  const Case cases[] = {
      {"g", "  Дача  ", {"Дача", "Twin", "Работа"}, true},
      {"h", std::string(45, 'z'), {"Дача", "Twin", std::string(40, 'z')}, true},
      {"g", " \t\u3000 ", {"Дача", "Twin", std::string(40, 'z')}, false},
      {"g", "", {"Дача", "Twin", std::string(40, 'z')}, false},
      {"nope", "New", {"Дача", "Twin", std::string(40, 'z')}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " <" + c.name + ">");
    fs::remove(a.state->data_dir / "config.json");
    a.shell.clear();
    groups::rename_group(a.handle(), c.id, c.name);
    std::vector<std::string> names;
    for (const auto& g : groups()) names.push_back(g.name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(saved_config(a).has_value(), c.saved_and_announced);
    EXPECT_EQ(a.shell.count("state-changed"), c.saved_and_announced ? 1u : 0u);
  }
}

// Three devices on loopback with the group dispatcher installed. A and B
// share "home" and "work"; C is only in "work". A's chat follow-up records
// which chats it was asked to forget, and whether the settings still held
// the group then (they must not: a chat written meanwhile would come back).
class Leaving : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* d : {&a, &b, &c}) {
      d->install_groups();
      d->listen();
    }
    home = test::make_shared_group("home", "Дом", {&a, &b});
    work = test::make_shared_group("work", "Работа", {&a, &b, &c});
    groups::set_chat_follow_ups(*a.state, {}, [this](app::AppState& state, std::string_view group_id) {
      // The config lock lasts only for this statement, so it is never held together with
      // forgotten_mu.
      const bool held = app::storage::find_group(*state.config.lock(), group_id) != nullptr;
      std::lock_guard lock(forgotten_mu);
      forgotten.emplace_back(std::string(group_id), held);
    });
  }
  // Hands out a copy made under the mutex the follow-up writes under, so the caller can compare it
  // without holding the lock.
  std::vector<std::pair<std::string, bool>> forgotten_chats() {
    std::lock_guard lock(forgotten_mu);
    return forgotten;
  }

  TestRuntime rt;
  TestDevice a{rt, kIdA, "A"};
  TestDevice b{rt, kIdB, "B"};
  TestDevice c{rt, kIdC, "C"};
  app::storage::Group home;
  app::storage::Group work;
  std::mutex forgotten_mu;
  std::vector<std::pair<std::string, bool>> forgotten;  // group id, still in the settings
};

// What happens on A is checked at once, since it must be done when leave_group returns; what B and
// C do is waited for, since the notices reach them later.
TEST_F(Leaving, RemovesLocallyAndTellsEveryMember) {
  groups::leave_group(a.handle(), "work");

  // Locally: gone from memory and file, its chat too; "home" untouched.
  EXPECT_EQ(app::storage::find_group(*a.state->config.lock(), "work"), nullptr);
  auto saved = saved_config(a);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(app::storage::find_group(*saved, "work"), nullptr);
  ASSERT_NE(app::storage::find_group(*saved, "home"), nullptr);
  EXPECT_EQ(forgotten_chats(), (std::vector<std::pair<std::string, bool>>{{"work", false}}))
      << "its chat forgotten once the settings no longer hold it; home's kept";
  EXPECT_EQ(a.shell.count("state-changed"), 1u);

  // Every member of "work" drops A from "work", B also though it shares
  // "home" with A (reached through the left group's key), and keeps A in
  // "home".
  const std::vector<std::string> without_a_work = {kIdB, kIdC};
  EXPECT_TRUE(eventually([&] { return member_ids(b, "work") == without_a_work; })) << "B";
  EXPECT_TRUE(eventually([&] { return member_ids(c, "work") == without_a_work; })) << "C";
  // Checked only after B has dropped A from "work": before the notice was handled, this would hold
  // whatever the notice did.
  EXPECT_EQ(member_ids(b, "home"), (std::vector<std::string>{kIdA, kIdB}));
}

// Both members stop before the call, so no notice can be delivered; the checks do not wait, so the
// removal must be complete on return all the same.
TEST_F(Leaving, UnreachableMembersDoNotStopTheLocalRemoval) {
  b.stop();
  c.stop();
  groups::leave_group(a.handle(), "work");
  EXPECT_EQ(app::storage::find_group(*a.state->config.lock(), "work"), nullptr);
  EXPECT_EQ(forgotten_chats(), (std::vector<std::pair<std::string, bool>>{{"work", false}}))
      << "the chat goes even when nobody is reachable";
  EXPECT_EQ(a.shell.count("state-changed"), 1u);
}

TEST_F(Leaving, UnknownGroupStillSavesAndAnnounces) {
  groups::leave_group(a.handle(), "nope");
  auto saved = saved_config(a);
  ASSERT_TRUE(saved.has_value());
  // "home" and "work" are both still there: an id that matches nothing removes nothing.
  EXPECT_EQ(saved->groups.size(), 2u);
  EXPECT_EQ(a.shell.count("state-changed"), 1u);
}

TEST_F(Leaving, DirectGroupIsOnlyHidden) {
  {
    auto config = a.state->config.lock();
    // A copy of "home" brings its key and members along, so a notice sent by mistake could really
    // reach B and the last check would notice it.
    config->groups.push_back(home);
    config->groups.back().id = "dm-1";
    config->groups.back().direct = true;
  }
  // B must hold the group as well, with A as a member, or there would be nothing for a stray
  // notice to change.
  b.state->config.lock()->groups.push_back(a.state->config.lock()->groups.back());
  groups::leave_group(a.handle(), "dm-1");

  auto saved = saved_config(a);
  ASSERT_TRUE(saved.has_value());
  const auto* dm = app::storage::find_group(*saved, "dm-1");
  ASSERT_NE(dm, nullptr) << "a direct group stays stored";
  EXPECT_TRUE(dm->hidden);
  // Looks at the raw text as well: if writer and reader both renamed the field, parsing back would
  // still succeed, but files already stored would lose the flag.
  EXPECT_NE(test::read_file(a.state->data_dir / "config.json").find("\"hidden\": true"), std::string::npos);
  EXPECT_EQ(a.shell.count("state-changed"), 1u);
  // A notice would go out in a task started by leave_group; once none is
  // left, B would have handled it.
  ASSERT_TRUE(eventually([&] { return a.app_runtime->task_count() == 0; }));
  EXPECT_EQ(member_ids(b, "dm-1"), (std::vector<std::string>{kIdA, kIdB})) << "no leave notice is sent";
}

TEST_F(Leaving, ContactChatIsLeftToTheAccountsModule) {
  // The pattern yields level and message joined by "|". Held by pointer so that capturing can end
  // before the checks below.
  auto capture = std::make_unique<test::LogCapture>("groups", "%l|%v");
  {
    auto config = a.state->config.lock();
    // SetUp makes "home" first, so it is the front group; setting its contact link is what turns
    // it into a contact chat.
    config->groups.front().contact = app::storage::ContactLink{};
  }
  const auto before = a.state->config.lock()->groups;
  groups::leave_group(a.handle(), "home");
  auto lines = capture->lines();
  capture.reset();

  EXPECT_EQ(a.state->config.lock()->groups, before);
  ASSERT_EQ(lines.size(), 1u);
  // rfind with start position 0 can match only at the beginning, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(lines[0].rfind("warning|remove contact: ", 0), 0u) << lines[0];
  ASSERT_TRUE(eventually([&] { return a.app_runtime->task_count() == 0; }));
  EXPECT_EQ(member_ids(b, "home"), (std::vector<std::string>{kIdA, kIdB}));
}

// The commands as the page calls them, through the dispatcher of a started
// device.
TEST(GroupCommandBodies, AnswerThroughTheDispatcher) {
  test::CommandDevice d;
  ASSERT_TRUE(d.started());
  using test::CommandAnswer;

  const CommandAnswer made = d.call("create_group", R"({"name":"  Дом  "})");
  ASSERT_TRUE(made.ok) << made.json;
  // 36 characters of id and two quotes make 38; substr(1, 36) below then takes off the quotes.
  ASSERT_EQ(made.json.size(), 38u) << "a JSON string of the 36-character id";
  const std::string id = made.json.substr(1, 36);
  // Looks the group up afresh on each call and returns a copy, because the pointer from find_group
  // may be used only while the config is locked.
  auto group_named = [&]() -> std::optional<app::storage::Group> {
    auto config = d.state().config.lock();
    const auto* g = app::storage::find_group(*config, id);
    return g ? std::optional<app::storage::Group>(*g) : std::nullopt;
  };
  ASSERT_TRUE(group_named().has_value());
  EXPECT_EQ(group_named()->name, "Дом");

  // The raw string is closed and reopened around the id, giving {"groupId":"<id>","name":"Дача"}.
  // A command with no result answers with the JSON text null.
  EXPECT_EQ(d.call("rename_group", R"({"groupId":")" + id + R"(","name":"Дача"})"), (CommandAnswer{true, "null"}));
  EXPECT_EQ(d.call("set_group_clipboard", R"({"groupId":")" + id + R"(","enabled":false})"),
            (CommandAnswer{true, "null"}));
  EXPECT_EQ(d.call("set_group_agents", R"({"groupId":")" + id + R"(","enabled":false})"),
            (CommandAnswer{true, "null"}));
  {
    const auto g = group_named();
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->name, "Дача");
    EXPECT_FALSE(g->clipboard);
    EXPECT_FALSE(g->agents);
  }
  // "enabled" is left out here; the refusal must come as a failed answer, and the device must
  // still serve the next call.
  EXPECT_FALSE(d.call("set_group_agents", R"({"groupId":")" + id + R"("})").ok)
      << "a missing argument is refused before the body runs";
  EXPECT_EQ(d.call("leave_group", R"({"groupId":")" + id + R"("})"), (CommandAnswer{true, "null"}));
  EXPECT_FALSE(group_named().has_value());
}

}  // namespace
