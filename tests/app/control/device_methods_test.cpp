// status and groups against a configuration, a peer table and chats set by
// the test.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/agents/agents.h"
#include "app/chat/internal.h"
#include "app/state/peers.h"
#include "method_fixture.h"
#include "support/state_init.h"

namespace qf::test {
namespace {

app::storage::Member member(const char* id, const char* name, const char* platform) {
  app::storage::Member m;
  m.id = id;
  m.name = name;
  m.platform = platform;
  return m;
}

// The two flags are easily swapped: clipboard comes first and shows up as "clipboard_sync" in
// replies, agents second, as "agents_allowed".
app::storage::Group group(const char* id, const char* name, const char* key, bool clipboard, bool agents,
                     std::vector<app::storage::Member> members) {
  app::storage::Group g;
  g.id = id;
  g.name = name;
  g.key = key;
  g.clipboard = clipboard;
  g.agents = agents;
  g.members = std::move(members);
  return g;
}

// Id and time both derive from seq: 2 gives "item-2" and a time 1 ms after that of item 1, so
// order by seq and order by time agree.
app::chat::ChatRecord chat_item(std::uint64_t seq, const char* device_id, const char* device_name, const char* text) {
  app::chat::ChatRecord r;
  r.seq = seq;
  r.id = fmt::format("item-{}", seq);
  r.device_id = device_id;
  r.device_name = device_name;
  r.text = text;
  r.created_at = 1'700'000'000'000 + seq;
  return r;
}

// Gives each test the same three groups and one alias, written under the configuration lock, which
// is released when SetUp returns. No peer is seen and no chat exists until a test adds them.
class DeviceMethods : public ControlMethodTest {
 protected:
  void SetUp() override {
    auto config = device.state->config.lock();
    // B is in Work and Home: listed once, under Work's name for it. C's key
    // group is unusable: Eve drops out of "devices" only.
    config->groups = {
        group("g-work", "Work", kZeroKey, true, true,
              {member(kIdA, "Alpha", "linux"), member(kIdB, "Bee", "linux"), member(kIdC, "Cee", "windows")}),
        group("g-home", "Home", kZeroKey, false, false, {member(kIdB, "Bee at home", "linux"), member(kIdD, "Dee", "linux")}),
        group("g-bad", "Broken", "not a key", true, true, {member("e0000000-0000-4000-8000-00000000000e", "Eve", "linux")}),
    };
    // The alias differs from both group names of B, so an expected text shows which of the three
    // names a reply used.
    config->aliases[kIdB] = "Бишка";
  }
  // Puts a device into the peer table with its id as its name. The replies expect "Bee" or "Cee",
  // so a name taken from the peer table instead of the group would fail the comparison.
  void seen(const char* id, UnixMillis online_at) {
    app::Peer p;
    p.id = id;
    p.name = id;
    p.online_at = online_at;
    upsert_peer(*device.state, p);
  }
};

// Covers the merged device list: B, C and D appear in the order the groups first mention them, and
// Alpha, this device, is left out. D was never seen, so it is offline.
TEST_F(DeviceMethods, StatusListsEachDeviceOnceAndEveryGroup) {
  const UnixMillis now = clock.now->load();
  seen(kIdB, now - 1'000);
  seen(kIdC, now - 45'000);  // exactly 45 s: no longer online
  // The device-wide switch is separate from the groups' own: "clipboard_sync_enabled" turns false
  // while Work still reports "clipboard_sync" true.
  device.state->sync_enabled = false;
  // Three pushes into the inbox are what makes "agent_cursor" 3.
  for (int i = 0; i < 3; ++i) app::agents::push_agent_inbox(app::agents::agent_inbox(*device.state), {});

  const auto& me = device.state->me;
  // Doubled braces are fmt's escape for a single one. Keys stand in sorted order because the
  // comparison is on the exact text.
  const std::string want = fmt::format(
      R"({{"agent_cursor":3,"clipboard_sync_enabled":false,)"
      R"("devices":[{{"id":"{}","name":"Bee","online":true}},{{"id":"{}","name":"Cee","online":false}},)"
      R"({{"id":"{}","name":"Dee","online":false}}],)"
      R"("groups":[{{"clipboard_sync":true,"members":["Alpha","Bee","Cee"],"name":"Work"}},)"
      R"({{"clipboard_sync":false,"members":["Bee at home","Dee"],"name":"Home"}},)"
      R"({{"clipboard_sync":true,"members":["Eve"],"name":"Broken"}}],)"
      R"("this_device":{{"dh":"{}","id":"{}","name":"Alpha","platform":"{}"}}}})",
      kIdB, kIdC, kIdD, me.dh, me.id, me.platform);
  EXPECT_EQ(result_of("status", "[1,2]"), want);  // params are not looked at
}

// Builds a second state of its own, since the fixture's has groups; only the shell, runtime,
// options and host are borrowed from the device.
TEST_F(DeviceMethods, StatusWithoutGroupsAndWithoutKey) {
  TempFolder folder;
  app::AppStateInit init = state_init(folder.path());
  // Has to happen before init is moved into the state. With no key the reply leaves "dh" out
  // altogether rather than giving an empty string.
  init.me.dh.clear();
  app::AppState state(std::move(init));
  app::AppHandle handle{state, device.shell, *device.app_runtime, device.options, device.host};
  auto outcome = runtime.run(app::control::status_method(handle, nullptr));
  // ASSERT, not EXPECT: the next statement dereferences the outcome.
  ASSERT_TRUE(outcome);
  EXPECT_EQ(json::to_compact_sorted(*outcome),
            R"({"agent_cursor":0,"clipboard_sync_enabled":true,"devices":[],"groups":[],)"
            R"("this_device":{"id":"0b1c2d3e-4f50-4617-8899-aabbccddeeff","name":"Laptop","platform":"linux"}})");
  outcome = runtime.run(app::control::groups_method(handle, nullptr));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(json::to_compact_sorted(*outcome), R"({"groups":[]})");
}

TEST_F(DeviceMethods, GroupsGiveMembersCursorsAndLastMessages) {
  const UnixMillis now = clock.now->load();
  seen(kIdB, now - 10);
  {
    // The inner block drops the chat lock before the request is made, so the test doesn't hold the
    // store while the method runs.
    auto chats = app::chat::chat_store(*device.state).lock();
    // Work: the newest message is B's, shown under the alias; Home holds
    // only a reaction after a deleted past, so no last message but a cursor.
    auto& work = chats->chats["g-work"];
    work.messages = {chat_item(1, kIdA, "Alpha", "first"), chat_item(2, kIdB, "Bee", "hi")};
    // next_seq holds the last number given out, not the next free one: with messages 1 and 2 it is
    // 2, and that is the expected "chat_cursor".
    work.next_seq = 2;
    auto& home = chats->chats["g-home"];
    auto reaction = chat_item(7, kIdB, "Bee", "👍");
    // The target "gone" is not in the list. The reaction still carries the cursor to 7, but it
    // does not count as a message, hence "last_message" null.
    reaction.react_to = "gone";
    home.messages = {reaction};
    home.next_seq = 7;
  }
  // The alias appears in "last_message" only; the member lists keep each group's own name for B.
  // Broken has no chat entry and gets cursor 0 and null, yet its member is still listed.
  const std::string want =
      R"({"groups":[)"
      R"({"agents_allowed":true,"chat_cursor":2,"clipboard_sync":true,"id":"g-work","last_message":"Бишка: hi",)"
      R"("members":[{"name":"Alpha","online":false,"platform":"linux"},{"name":"Bee","online":true,"platform":"linux"},)"
      R"({"name":"Cee","online":false,"platform":"windows"}],"name":"Work","this_device":"Alpha"},)"
      R"({"agents_allowed":false,"chat_cursor":7,"clipboard_sync":false,"id":"g-home","last_message":null,)"
      R"("members":[{"name":"Bee at home","online":true,"platform":"linux"},{"name":"Dee","online":false,"platform":"linux"}],)"
      R"("name":"Home","this_device":"Alpha"},)"
      R"({"agents_allowed":true,"chat_cursor":0,"clipboard_sync":true,"id":"g-bad","last_message":null,)"
      R"("members":[{"name":"Eve","online":false,"platform":"linux"}],"name":"Broken","this_device":"Alpha"}]})";
  EXPECT_EQ(result_of("groups", R"("anything")"), want);
}

}  // namespace
}  // namespace qf::test
