// The page's snapshot of the device: every key in its order and form, the
// presence rule, which devices count as nearby, what expires while it is
// read, and what never appears in it.
#include "app/chat/internal.h"
#include "app/device/get_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/accounts/accounts.h"
#include "app/chat/chat.h"
#include "app/groups/groups.h"
#include "app/invitations/invitations.h"
#include "app/invitations/tables.h"
#include "app/relay/relay.h"
#include "app/storage/config.h"
#include "core/crypto/encoding.h"
#include "core/crypto/kdf.h"
#include "core/json/json.h"
#include "support/command_client.h"
#include "support/files.h"
#include "support/recording_shell.h"
#include "support/state_init.h"
#include "support/test_device.h"
#include "support/test_clock.h"

namespace qf::app {
namespace {

using namespace std::chrono_literals;

// Presence and expiry edges below are written as offsets from this one instant, so a test can
// stand exactly on either side of a limit, for example 44'999 ms and 45'000 ms before it.
constexpr UnixMillis kSnapNow = 1'700'000'000'000;
const std::string kSnapMe = "a0000000-0000-4000-8000-00000000000a";

// A text that does not parse fails the test here, with the text in the message, but the helper
// still returns a default address so that the rest of the test runs on.
SocketAddr snap_addr(const char* text) {
  auto a = parse_socket_addr(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(SocketAddr{});
}

// last_seen and online_at are separate on purpose: the first is merely printed in the "nearby"
// list, while the second decides presence. Left at its default of 0, online_at makes a device that
// has not been heard from, whatever last_seen says.
Peer snap_peer(std::string id, std::string name, std::vector<SocketAddr> addrs, std::string source,
               UnixMillis last_seen, std::optional<bool> last_ok = std::nullopt,
               std::optional<std::string> last_error = std::nullopt, UnixMillis online_at = 0) {
  Peer p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.platform = "linux";
  p.addrs = std::move(addrs);
  p.source = std::move(source);
  p.last_seen = last_seen;
  p.last_ok = last_ok;
  p.last_error = std::move(last_error);
  p.online_at = online_at;
  return p;
}

// The fixed last field is the member's dh value. The expected text further down has no such key in
// its member objects, so a snapshot that began to print it would fail the byte comparison.
app::storage::Member snap_member(std::string id, std::string name, std::string platform,
                            std::vector<std::string> addrs = {}) {
  return app::storage::Member{std::move(id), std::move(name), std::move(platform), std::move(addrs), "0123"};
}

// The flags stay at the defaults of the stored type, which the expected text shows as clipboard
// and agents on, direct and assistant off. A test that needs another value sets it on the returned
// group before storing it.
app::storage::Group snap_group(std::string id, std::string name, std::vector<app::storage::Member> members) {
  app::storage::Group g;
  g.id = std::move(id);
  g.name = std::move(name);
  g.key = "a2V5";
  g.members = std::move(members);
  return g;
}

class StateViewTest : public ::testing::Test {
 protected:
  StateViewTest() : state_(init()) {}

  // Runs inside the constructor's initialiser list, before state_ exists, so it may touch dir_ and
  // clock_ but not state_. It replaces the clock with the test's own; without that the expiry
  // edges would depend on the time of the run.
  AppStateInit init() {
    AppStateInit i = test::state_init(dir_.path(), msg::DeviceInfo{kSnapMe, "Ноутбук", "linux", std::string(64, 'd')});
    i.clock = clock_.clock();
    return i;
  }

  // The lock is a temporary that lasts until the end of this statement, so the peer table is free
  // again when view() reads the state.
  void add_peer(Peer p) { merge_peer(*state_.peers.lock(), std::move(p)); }
  // The local addresses are handed in instead of being read from the machine, which keeps the
  // expected text the same everywhere. They are not in sorted order, so the comparison also shows
  // that the snapshot keeps the order it was given.
  std::string view() { return state_view_json(state_, {"192.168.1.20", "10.0.0.5"}); }

  test::TempFolder dir_;
  test::TestClock clock_;
  // Must stay declared after dir_ and clock_: members are built in declaration order, and init()
  // uses both of them to build this one. Destruction runs the other way, so the folder and the
  // clock outlive the state.
  AppState state_;
};

// The device of the fixture holds one of everything the snapshot shows.
TEST_F(StateViewTest, MatchesTheFixtureByteForByte) {
  clock_.set(kSnapNow);
  state_.listen_port.store(47845);
  state_.sync_enabled.store(true);
  state_.agent_access.store(false);
  {
    // The braces release the settings before the next step; set_pending_share gets the whole state
    // and runs with no lock held by this test.
    auto config = state_.config.lock();
    config->relay_enabled = true;
    config->relay_addr = "relay.example:443";
    // The alias replaces the device's name in the group and in the account's device list, while
    // "device_name" keeps the stored one. The pending share's "from_name" is not touched by it and
    // still reads "Рабочий ПК".
    config->aliases["dev-b"] = "Работа";
  }
  accounts::set_pending_share(state_, {"Рабочий ПК", "olga", "fedcba9876543210fedcba9876543210"});
  {
    // The relay shows what its supervisor published last, not the settings.
    auto relay = app::relay::relay_state(state_).relay_status.lock();
    *relay = app::relay::RelayStatus{"relay.example:443", "сервер замолчал", true, false};
  }
  {
    auto config = state_.config.lock();

    auto home = snap_group("g-home", "Дом",
                      {snap_member("dev-b", "Рабочий ПК", "windows", {"10.0.0.9:47845"}),
                       snap_member("dev-c", "Планшет", "android", {"192.168.1.30:47845"}),
                       snap_member("dev-d", "Старый", "linux")});
    // Both flags are turned away from their defaults, so a snapshot that mixed up "agents" and
    // "assistant", or printed constants, would differ from the expected text.
    home.agents = false;
    home.assistant = true;
    // A hidden group is absent from "groups", yet its members still count as known: dev-e is added
    // to the peer table below with an address and must not turn up in "nearby".
    auto hidden = snap_group("g-hidden", "Скрытая", {snap_member("dev-e", "Спрятанный", "linux")});
    hidden.hidden = true;
    auto direct = snap_group("dm-x", "Телефон", {snap_member("dev-f", "Телефон", "android")});
    direct.direct = true;
    // The snapshot takes from the contact link just the other side's nick and the ids of this
    // side's devices. dev-g stands in that list and in the account but in no group's member list,
    // which is why it is still expected in "nearby".
    auto contact = snap_group("ct-y", "olga", {snap_member("dev-o", "Olga PC", "windows")});
    contact.contact = app::storage::ContactLink{"ivan", "olga", "eeee",
                                           {{kSnapMe, "Ноутбук", "linux"}, {"dev-g", "Ноут жены", "linux"}},
                                           {{"dev-o", "Olga PC", "windows"}}};
    config->groups = {home, hidden, direct, contact};

    // The device list keeps its stored order. This device has no peer entry and is still online,
    // being the one that answers, whereas dev-h, which has no entry either, is offline.
    app::storage::Account account;
    account.nick = "ivan";
    account.seed = "0123456789abcdef0123456789abcdef";
    account.devices = {{kSnapMe, "Ноутбук", "linux"},
                       {"dev-b", "Рабочий ПК", "windows"},
                       {"dev-g", "Ноут жены", "linux"},
                       {"dev-h", "Старый ноут", "linux"}};
    account.show_device = true;
    config->account = account;
    // One request in each direction. The second has no devices and no text, and both keys must
    // still be written, as an empty list and an empty string.
    config->contact_requests = {
        {"r1", "in", "petr", "abcd", {{"p1", "Petr PC", "windows"}}, "привет", 1'699'999'990'000},
        {"r2", "out", "masha", "ef01", {}, "", 1'699'999'995'000},
    };
    // Stored out of alphabetical order, so the comparison would notice if the list were sorted on
    // its way out.
    config->blocked_nicks = {"spam", "bot"};
  }
  // Heard 1 s before the snapshot, so dev-b is online and its error is shown, although the last
  // attempt is marked as successful.
  add_peer(
      snap_peer("dev-b", "Рабочий ПК", {snap_addr("192.168.1.7:47845")}, "mdns", 9, true, "timeout", kSnapNow - 1'000));
  // Never heard from, so dev-d is offline and the "refused" recorded here must come out as null in
  // the member list.
  add_peer(snap_peer("dev-d", "Старый", {}, "group", 0, false, "refused", 0));
  add_peer(snap_peer("dev-e", "Спрятанный", {snap_addr("192.168.1.50:47845")}, "mdns", 9));
  // Its sign of life lies 5 s ahead of the clock, which still counts as online; it has no address
  // in the table or in the group, so "addr" is null.
  add_peer(snap_peer("dev-f", "Телефон", {}, "group", 0, std::nullopt, std::nullopt, kSnapNow + 5'000));
  // One millisecond inside the 45 s window, which makes dev-g online in the account's list.
  add_peer(snap_peer("dev-g", "Ноут жены", {}, "mdns", 3, std::nullopt, std::nullopt, kSnapNow - 44'999));
  // The names of n-1 to n-4 pin the sort order of "nearby" to plain byte order: "Ab", "Z", "a",
  // "ä", and then the Cyrillic name of dev-g. Ignoring case would put "a" first. n-1 also shows
  // that this list prints last_error for a device that has not been heard from, unlike the member
  // lists.
  add_peer(snap_peer("n-1", "a", {}, "group", 0, false, "нет ответа"));
  add_peer(snap_peer("n-2", "Ab", {snap_addr("192.168.1.42:47845")}, "mdns", kSnapNow));
  add_peer(snap_peer("n-3", "ä", {snap_addr("192.168.1.43:5000")}, "mdns", 2));
  add_peer(snap_peer("n-4", "Z", {snap_addr("[fe80::1]:47845")}, "manual", 1, true));
  *app::invitations::invite_slot(state_).lock() = app::invitations::PendingInvite{"g-home", "123456", kSnapNow + 100'000, 2};
  {
    // The two entries are 1 ms apart, on either side of the 120 s limit. The one that remains is
    // printed with its id, name and platform alone; the address it came from stays out of the
    // text.
    auto asks = invitations::tables_of(state_).nearby_in.lock();
    asks->push_back({msg::DeviceInfo{"q1", "Гость", "android", ""}, snap_addr("192.168.1.60:47845"), {}, kSnapNow - 119'999, {}});
    asks->push_back({msg::DeviceInfo{"q2", "Старый гость", "linux", ""}, snap_addr("192.168.1.61:47845"), {}, kSnapNow - 120'000, {}});
  }

  // No chat is stored in this test, so the three visible groups share this digest.
  const std::string chat_none = R"("chat":{"unread":0,"last_text":null,"last_from":null,"last_at":null})";
  // The whole text is compared, so key order, null against a missing key, and number format are
  // all part of the check. Adding, removing or moving a key in the snapshot means changing it here
  // too. The invitation's "expires_at" is 1'700'000'000'000 + 100'000, and its count of wrong
  // codes is not printed.
  const std::string expected =
      R"({"me":{"id":")" + kSnapMe + R"(","name":"Ноутбук","platform":"linux","dh":")" + std::string(64, 'd') + R"("},)"
      R"("port":47845,"sync_enabled":true,"agent_access":false,"local_ips":["192.168.1.20","10.0.0.5"],)"
      R"("groups":[)"
      R"({"id":"g-home","name":"Дом","clipboard":true,"agents":false,"direct":false,"assistant":true,"members":[)"
      R"({"id":"dev-b","name":"Работа","device_name":"Рабочий ПК","has_alias":true,"platform":"windows",)"
      R"("online":true,"addr":"192.168.1.7:47845","last_error":"timeout"},)"
      R"({"id":"dev-c","name":"Планшет","device_name":"Планшет","has_alias":false,"platform":"android",)"
      R"("online":false,"addr":"192.168.1.30:47845","last_error":null},)"
      R"({"id":"dev-d","name":"Старый","device_name":"Старый","has_alias":false,"platform":"linux",)"
      R"("online":false,"addr":null,"last_error":null}],)" +
      chat_none + R"(,"contact":null},)"
      R"({"id":"dm-x","name":"Телефон","clipboard":true,"agents":true,"direct":true,"assistant":false,"members":[)"
      R"({"id":"dev-f","name":"Телефон","device_name":"Телефон","has_alias":false,"platform":"android",)"
      R"("online":true,"addr":null,"last_error":null}],)" +
      chat_none + R"(,"contact":null},)"
      R"({"id":"ct-y","name":"olga","clipboard":true,"agents":true,"direct":false,"assistant":false,"members":[)"
      R"({"id":"dev-o","name":"Olga PC","device_name":"Olga PC","has_alias":false,"platform":"windows",)"
      R"("online":false,"addr":null,"last_error":null}],)" +
      chat_none + R"(,"contact":{"their_nick":"olga","my_devices":[")" + kSnapMe + R"(","dev-g"]}}],)"
      R"("nearby":[)"
      R"({"id":"n-2","name":"Ab","platform":"linux","addrs":["192.168.1.42:47845"],"source":"mdns",)"
      R"("last_seen":1700000000000,"last_ok":null,"last_error":null},)"
      R"({"id":"n-4","name":"Z","platform":"linux","addrs":["[fe80::1]:47845"],"source":"manual","last_seen":1,)"
      R"("last_ok":true,"last_error":null},)"
      R"({"id":"n-1","name":"a","platform":"linux","addrs":[],"source":"group","last_seen":0,"last_ok":false,)"
      R"("last_error":"нет ответа"},)"
      R"({"id":"n-3","name":"ä","platform":"linux","addrs":["192.168.1.43:5000"],"source":"mdns","last_seen":2,)"
      R"("last_ok":null,"last_error":null},)"
      R"({"id":"dev-g","name":"Ноут жены","platform":"linux","addrs":[],"source":"mdns","last_seen":3,)"
      R"("last_ok":null,"last_error":null}],)"
      R"("invite":{"group_id":"g-home","code":"123456","expires_at":1700000100000},)"
      R"("relay":{"enabled":true,"connected":false,"addr":"relay.example:443","error":"сервер замолчал"},)"
      R"("account":{"nick":"ivan","show_device":true,"synced":false,"devices":[)"
      R"({"id":")" + kSnapMe + R"(","name":"Ноутбук","platform":"linux","this":true,"online":true},)"
      R"({"id":"dev-b","name":"Работа","platform":"windows","this":false,"online":true},)"
      R"({"id":"dev-g","name":"Ноут жены","platform":"linux","this":false,"online":true},)"
      R"({"id":"dev-h","name":"Старый ноут","platform":"linux","this":false,"online":false}]},)"
      R"("contact_requests":[)"
      R"({"id":"r1","dir":"in","their_nick":"petr","their_dh":"abcd",)"
      R"("devices":[{"id":"p1","name":"Petr PC","platform":"windows"}],"text":"привет","at":1699999990000},)"
      R"({"id":"r2","dir":"out","their_nick":"masha","their_dh":"ef01","devices":[],"text":"","at":1699999995000}],)"
      R"("blocked_nicks":["spam","bot"],"pending_share":{"from_name":"Рабочий ПК","nick":"olga"},)"
      R"("nearby_asks":[{"id":"q1","name":"Гость","platform":"android"}]})";

  // The first reading is kept because reading drops the expired request: the checks below look at
  // the text of that first reading, and the last line then compares a fresh one.
  const std::string got = view();
  EXPECT_EQ(got, expected);
  // Nor does an offered nick's.
  EXPECT_EQ(got.find("fedcba9876543210fedcba9876543210"), std::string::npos);
  // The account's secret never leaves the settings.
  EXPECT_EQ(got.find("0123456789abcdef0123456789abcdef"), std::string::npos);
  // Looks for the key as well as the value, so a seed written in another form would be noticed
  // too.
  EXPECT_EQ(got.find("\"seed\""), std::string::npos);
  // The request received exactly 120 s ago is gone for good, the other kept.
  EXPECT_EQ(invitations::tables_of(state_).nearby_in.lock()->size(), 1u);
  // Reading twice changes nothing else.
  EXPECT_EQ(view(), expected);
}

// The rows walk the edges of a 45 s window, and each is checked in two places of the snapshot, the
// group's member and the account's device, which must agree.
TEST_F(StateViewTest, PresenceFollowsTheLastSignOfLife) {
  struct Case {
    std::optional<UnixMillis> online_at;  // none: no peer-table entry
    bool online;
    const char* why;
  };
  const Case cases[] = {
      {std::nullopt, false, "a device the table does not hold"},
      {0, false, "added by address and not heard since"},
      {kSnapNow, true, "heard just now"},
      {kSnapNow - 44'999, true, "the last millisecond of the window"},
      {kSnapNow - 45'000, false, "45 s after the last sign of life"},
      {kSnapNow + 60'000, true, "a sign of life ahead of the clock counts as now"},
  };
  clock_.set(kSnapNow);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Starts the row from an empty table; otherwise merge_peer would combine the new entry with
    // the one left by the previous row.
    state_.peers.lock()->clear();
    {
      auto config = state_.config.lock();
      // The same device is both a group member and an account device, so a single peer entry
      // drives both readings. Assigning the whole list replaces the group of the previous row
      // instead of adding a second one.
      config->groups = {snap_group("g", "G", {snap_member("dev-b", "B", "linux")})};
      app::storage::Account account;
      account.nick = "ivan";
      account.devices = {{"dev-b", "B", "linux"}};
      config->account = account;
    }
    // The entry says that the last attempt succeeded and also carries an error, so what decides
    // whether "busy" is shown is presence and not last_ok.
    if (c.online_at) add_peer(snap_peer("dev-b", "B", {}, "group", 0, true, "busy", *c.online_at));
    auto parsed = json::parse(view());
    ASSERT_TRUE(parsed);
    const json::Value& m = parsed->find("groups")->as_array()[0].find("members")->as_array()[0];
    EXPECT_EQ(m.find("online")->as_bool(), c.online);
    // The entry's error is shown only while the device is online.
    if (c.online) {
      EXPECT_EQ(m.find("last_error")->as_string(), "busy");
    } else {
      EXPECT_TRUE(m.find("last_error")->is_null());
    }
    const json::Value& d = parsed->find("account")->find("devices")->as_array()[0];
    EXPECT_EQ(d.find("online")->as_bool(), c.online);
  }
}

TEST_F(StateViewTest, GroupsCarryTheirChatDigests) {
  // The digest reads the chat store: items of other devices after the read
  // mark are unread, the newest item names its author by the alias given
  // here, and a group without a chat reads as empty.
  clock_.set(kSnapNow);
  {
    auto config = state_.config.lock();
    config->aliases["dev-b"] = "Работа";
    config->groups = {snap_group("g-chat", "Чат", {snap_member("dev-b", "Рабочий ПК", "windows")}),
                      snap_group("g-quiet", "Тихо", {snap_member("dev-b", "Рабочий ПК", "windows")})};
  }
  // The records carry the device's own name even where this device wrote them. The alias expected
  // in "last_from" can therefore not come from the record, but has to be looked up by device id.
  auto record = [](std::string id, std::string device, std::string text, UnixMillis at) {
    chat::ChatRecord r;
    r.id = std::move(id);
    r.device_id = std::move(device);
    r.device_name = "Рабочий ПК";
    r.text = std::move(text);
    r.created_at = at;
    return r;
  };
  {
    auto store = chat::chat_store(state_).lock();
    // With the read mark 10 s back, m1 at 20 s back is already read, m2 at 5 s back is this
    // device's own and does not count, and m3 at 1 s back is the one unread item.
    chat::load_chat(*store, "g-chat").last_read = kSnapNow - 10'000;
    chat::append_chat_record(*store, "g-chat", record("m1", "dev-b", "read already", kSnapNow - 20'000));
    chat::append_chat_record(*store, "g-chat", record("m2", kSnapMe, "mine", kSnapNow - 5'000));
    chat::append_chat_record(*store, "g-chat", record("m3", "dev-b", "новое", kSnapNow - 1'000));
  }
  auto parsed = json::parse(view());
  ASSERT_TRUE(parsed);
  const auto& groups = parsed->find("groups")->as_array();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(json::to_compact(*groups[0].find("chat")),
            R"({"unread":1,"last_text":"новое","last_from":"Работа","last_at":)" + std::to_string(kSnapNow - 1'000) + "}");
  EXPECT_EQ(json::to_compact(*groups[1].find("chat")),
            R"({"unread":0,"last_text":null,"last_from":null,"last_at":null})");
}

TEST_F(StateViewTest, SmallDeviceShowsNullsAndEmptyLists) {
  // No key, no groups, no account: "dh" is left out of "me", every device
  // of the table is nearby, and an invitation that has just expired reads
  // as none and is dropped.
  AppState bare(test::state_init(dir_.path() / "bare", msg::DeviceInfo{kSnapMe, "N", "linux", ""}));
  // Added in the order "b", "a" so that the expected order "a", "b" proves sorting by name.
  merge_peer(*bare.peers.lock(), snap_peer("n-1", "b", {}, "mdns", 1));
  merge_peer(*bare.peers.lock(), snap_peer("n-2", "a", {}, "mdns", 1));
  *app::invitations::invite_slot(bare).lock() = app::invitations::PendingInvite{"g", "111111", bare.clock(), 0};

  const std::string got = state_view_json(bare, {});
  // Cuts the text just before "port", so the object for "me" must close right after the platform.
  // If "port" were missing, the cut would keep the whole text and the comparison would fail.
  EXPECT_EQ(got.substr(0, got.find(R"(,"port")")), R"({"me":{"id":")" + kSnapMe + R"(","name":"N","platform":"linux"})");
  auto parsed = json::parse(got);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(json::to_compact(*parsed->find("groups")), "[]");
  EXPECT_EQ(json::to_compact(*parsed->find("local_ips")), "[]");
  const auto& nearby = parsed->find("nearby")->as_array();
  ASSERT_EQ(nearby.size(), 2u);
  EXPECT_EQ(nearby[0].find("name")->as_string(), "a");
  EXPECT_EQ(nearby[1].find("name")->as_string(), "b");
  // The keys have to be present with the value null; leaving them out is not the same to a reader
  // that looks them up.
  for (const char* key : {"invite", "account", "pending_share"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(parsed->find(key)->is_null());
  }
  // The read itself empties the slot, so an expired invitation is not merely hidden from the page.
  EXPECT_FALSE(app::invitations::invite_slot(bare).lock()->has_value());
  EXPECT_EQ(json::to_compact(*parsed->find("relay")),
            R"({"enabled":false,"connected":false,"addr":"","error":null})")
      << "before the relay task publishes anything, the status is the initial one";
}

// The member lists of the snapshot show every stored member: they rely on
// this device never being a member of its own copy of a group, whichever
// way a group or a member arrives.
TEST(OwnGroups, ThisDeviceNeverBecomesOneOfTheMembers) {
  test::CommandDevice d;
  ASSERT_TRUE(d.started());
  AppHandle app = d.app().handle();
  const msg::DeviceInfo me = d.state().me;
  const msg::DeviceInfo other{"b0000000-0000-4000-8000-00000000000b", "Other", "linux",
                              crypto::hex_encode(crypto::generate_dh_keypair().public_key)};
  // An unknown group gives an empty list, so a match with a non-empty list below also proves that
  // the group is stored. The settings are unlocked again on return, before the next call that
  // needs them.
  auto members_of = [&](std::string_view id) {
    std::vector<std::string> ids;
    auto config = d.state().config.lock();
    if (const auto* g = app::storage::find_group(*config, id)) {
      for (const auto& m : g->members) ids.push_back(m.id);
    }
    return ids;
  };

  // A joined group whose invitation lists this device among the members.
  invitations::Invitation invitation;
  invitation.group =
      snap_group("g-joined", "Joined", {snap_member(me.id, me.name, "linux"), snap_member("c1", "C", "linux")});
  invitation.group.key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  invitation.inviter = app::storage::Member{other.id, other.name, "linux", {"127.0.0.1:1"}, other.dh};
  ASSERT_TRUE(invitations::store_joined_group(app, invitation, std::nullopt));
  // The inviter comes first, then the invitation's members without this device: of {me, c1} only
  // c1 is kept.
  EXPECT_EQ(members_of("g-joined"), (std::vector<std::string>{other.id, "c1"}));

  // One that names this device as the inviter is refused whole.
  invitations::Invitation from_me = invitation;
  // A copy of the invitation accepted above with just the id and the inviter changed, so the
  // refusal can be put down to the inviter.
  from_me.group.id = "g-from-me";
  from_me.inviter = app::storage::Member{me.id, me.name, "linux", {}, me.dh};
  auto refused = invitations::store_joined_group(app, from_me, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), invitations::kGroupNotJoinable);
  EXPECT_FALSE(group_copy(d.state(), "g-from-me").has_value());

  // An envelope that claims to come from this device is refused before it
  // can record its sender as a member.
  app::storage::Group home = snap_group("g-home", "Home", {app::storage::Member{other.id, other.name, "linux", {}, other.dh}});
  home.key = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
  d.state().config.lock()->groups.push_back(home);
  auto key = groups::decode_group_key(home.key);
  ASSERT_TRUE(key);
  // Sealed with the group's true key, so a wrong key cannot be the reason for the refusal; the
  // sender's id is what differs from an ordinary message.
  auto sealed = groups::seal_group_message(home.id, *key, me.id, proto::Frame{msg::Hello{me, 1}, {}});
  ASSERT_TRUE(sealed);
  // Refers into sealed, which has to stay alive until the handler has run.
  const auto& envelope = std::get<msg::Sealed>(sealed->message);
  test::TestRuntime runtime;
  proto::Frame reply = runtime.run(groups::handle_sealed(app, envelope.group, envelope.from, sealed->payload, std::nullopt));
  const auto* ack = std::get_if<msg::Ack>(&reply.message);
  ASSERT_NE(ack, nullptr);
  EXPECT_FALSE(ack->ok);
  EXPECT_EQ(members_of("g-home"), (std::vector<std::string>{other.id}));

  // A personal chat lists the other device alone.
  auto direct = groups::open_direct_group(app, other.id, true);
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(members_of(direct->id), (std::vector<std::string>{other.id}));
}

TEST(GetStateCommand, AnswersTheSnapshotOfTheRunningDevice) {
  test::CommandDevice d;
  ASSERT_TRUE(d.started());
  const auto answer = d.call("get_state");
  ASSERT_TRUE(answer.ok) << answer.json;
  auto parsed = json::parse(answer.json);
  ASSERT_TRUE(parsed) << answer.json;
  std::vector<std::string> keys;
  for (const auto& m : parsed->as_object()) keys.push_back(m.key);
  // The keys are gathered in the order they stand in the text, so this fixes their order as well
  // as their number. Values that depend on the machine, such as the local addresses, are left
  // unchecked.
  EXPECT_EQ(keys, (std::vector<std::string>{"me", "port", "sync_enabled", "agent_access", "local_ips", "groups",
                                            "nearby", "invite", "relay", "account", "contact_requests",
                                            "blocked_nicks", "pending_share", "nearby_asks"}));
  EXPECT_EQ(parsed->find("me")->find("id")->as_string(), d.state().me.id);
  EXPECT_EQ(parsed->find("port")->as_u64(), d.state().listen_port.load());
}

}  // namespace
}  // namespace qf::app
