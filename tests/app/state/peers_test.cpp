/*
 * Exercises the peer table and the text forms of its entries: how two records of one device merge,
 * when a device counts as online, which entries outlast a flood of strangers, how announced text
 * is bounded, and how peers and addresses are written. The merge tests call merge_peer on a bare
 * PeerTable. The others go through an AppState, where upsert_discovered_peer takes network
 * sightings under the strangers' budget and upsert_peer enters group and user-added devices.
 * Survival depends on last_seen, group membership and pins, so the order of calls and the times
 * given to them are part of what is tested.
 */
#include "app/state/peers.h"

#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/state/app_state.h"
#include "support/test_clock.h"

using namespace qf::app;
using qf::UnixMillis;
using qf::test::TestClock;

namespace {

// A text that does not parse is reported as a failure, but the default address is returned so that
// the tables built from it can still be filled. ASSERT_TRUE could not be used here, since it needs
// a function returning void.
SocketAddr v4(const char* text) {
  auto a = parse_socket_addr(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(SocketAddr{});
}

std::vector<SocketAddr> v4s(std::initializer_list<const char*> texts) {
  std::vector<SocketAddr> out;
  for (const char* t : texts) out.push_back(v4(t));
  return out;
}

// The name is derived from the time, so a merge shows whose name won: seen 3000 gives "name@3000".
// The id is fixed, so two of these peers land in the same entry unless a test changes it.
Peer peer(std::string source, std::vector<SocketAddr> addrs, UnixMillis seen = 1000) {
  Peer p;
  p.id = "dev-1";
  p.name = "name@" + std::to_string(seen);
  p.platform = "linux";
  p.addrs = std::move(addrs);
  p.source = std::move(source);
  p.last_seen = seen;
  return p;
}

TEST(MergePeer, UpdateRules) {
  struct Case {
    const char* why;
    Peer old;
    Peer update;
    Peer expected;
  };
  // Takes the peer by value, so the shared base is left as it was and each case edits its own
  // copy.
  auto with = [](Peer p, auto f) {
    f(p);
    return p;
  };
  const Peer manual = peer("manual", v4s({"10.0.0.1:1"}));
  const Peer mdns = with(peer("mdns", v4s({"10.0.0.2:2"}), 2000), [](Peer& p) { p.mdns_name = "dev._q._tcp.local."; });
  const Case cases[] = {
      {"a manual entry resolved by mDNS becomes mdns with its name",
       manual,
       mdns,
       with(mdns, [](Peer& p) { p.addrs = v4s({"10.0.0.2:2", "10.0.0.1:1"}); })},
      {"a later hello leaves mdns and the name in place",
       mdns,
       peer("manual", v4s({"10.0.0.3:3"}), 3000),
       with(mdns, [](Peer& p) {
         // The expected value starts from the stored mDNS record, so the source and mdns_name must
         // survive while the hello supplies name, time and leading address.
         p.name = "name@3000";
         p.last_seen = 3000;
         p.addrs = v4s({"10.0.0.3:3", "10.0.0.2:2"});
       })},
      {"a group presence hello does not change an mdns entry",
       mdns,
       peer("group", {}, 4000),
       with(mdns, [](Peer& p) {
         p.name = "name@4000";
         p.last_seen = 4000;
       })},
      {"mdns without a name clears the old name",
       mdns,
       peer("mdns", {}, 5000),
       with(mdns, [](Peer& p) {
         p.name = "name@5000";
         p.last_seen = 5000;
         // Only an update that itself comes from mDNS may clear the name; the two rows before this
         // one also bring none, yet leave it in place.
         p.mdns_name.reset();
       })},
      {"six addresses plus one new: the new first, then the first five old",
       peer("manual", v4s({"1.0.0.1:1", "1.0.0.2:1", "1.0.0.3:1", "1.0.0.4:1", "1.0.0.5:1", "1.0.0.6:1"})),
       peer("manual", v4s({"9.9.9.9:9"})),
       peer("manual", v4s({"9.9.9.9:9", "1.0.0.1:1", "1.0.0.2:1", "1.0.0.3:1", "1.0.0.4:1", "1.0.0.5:1"}))},
      {"a known address moves to the front without a duplicate",
       peer("manual", v4s({"1.0.0.1:1", "1.0.0.2:1", "1.0.0.3:1"})),
       peer("manual", v4s({"1.0.0.3:1"})),
       peer("manual", v4s({"1.0.0.3:1", "1.0.0.1:1", "1.0.0.2:1"}))},
      {"the same IP with another port is another address",
       peer("manual", v4s({"1.0.0.1:1"})),
       peer("manual", v4s({"1.0.0.1:2"})),
       peer("manual", v4s({"1.0.0.1:2", "1.0.0.1:1"}))},
      {"eight addresses on an update are cut to six",
       peer("manual", v4s({"2.0.0.1:1"})),
       peer("manual", v4s({"1.0.0.1:1", "1.0.0.2:1", "1.0.0.3:1", "1.0.0.4:1", "1.0.0.5:1", "1.0.0.6:1",
                           "1.0.0.7:1", "1.0.0.8:1"})),
       peer("manual", v4s({"1.0.0.1:1", "1.0.0.2:1", "1.0.0.3:1", "1.0.0.4:1", "1.0.0.5:1", "1.0.0.6:1"}))},
      {"outcome and presence times survive an upsert",
       with(peer("group", {}), [](Peer& p) {
         // The stored outcome is a failure while the update claims last_ok = true, so the expected
         // false shows that the table's own record wins. The source does change here, from
         // "manual" on the update to the "group" already stored.
         p.last_ok = false;
         p.last_error = "timed out";
         p.online_at = 111;
         p.presence_at = 222;
       }),
       with(peer("manual", v4s({"1.2.3.4:5"}), 9000), [](Peer& p) { p.last_ok = true; }),
       with(peer("group", v4s({"1.2.3.4:5"}), 9000), [](Peer& p) {
         p.last_ok = false;
         p.last_error = "timed out";
         p.online_at = 111;
         p.presence_at = 222;
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    PeerTable table;
    // The first merge meets an empty table and stores the old record as it is; the second merge is
    // the one under test.
    merge_peer(table, c.old);
    merge_peer(table, c.update);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.at("dev-1"), c.expected);
  }
}

TEST(MergePeer, NewEntryIsInsertedWhole) {
  PeerTable table;
  // The limit of six applies when an entry is updated, not when it is inserted: all eight
  // addresses stay, and so does last_ok, which an update would not carry over.
  Peer eight = peer("mdns", v4s({"1.0.0.1:1", "1.0.0.2:1", "1.0.0.3:1", "1.0.0.4:1", "1.0.0.5:1", "1.0.0.6:1",
                                  "1.0.0.7:1", "1.0.0.8:1"}));
  eight.last_ok = true;
  merge_peer(table, eight);
  EXPECT_EQ(table.at("dev-1"), eight);
  Peer other = eight;
  other.id = "dev-2";
  merge_peer(table, other);
  EXPECT_EQ(table.size(), 2u);
}

TEST(PeerOnline, FortyFiveSecondWindow) {
  struct Case {
    const char* why;
    UnixMillis online_at;
    bool online;
  };
  const UnixMillis now = 1'700'000'000'000;
  // The window is open at its far end: 44,999 ms is still online, 45,000 ms is not. A time ahead
  // of the clock counts as online, and zero means never seen online.
  const Case cases[] = {
      {"44,999 ms ago", now - 44'999, true},
      {"exactly 45,000 ms ago", now - 45'000, false},
      {"just now", now, true},
      {"in the future", now + 60'000, true},
      {"never", 0, false},
  };
  TestClock clock;
  // The state's clock stands at the same now that is passed to is_online_at, so both functions
  // must give the same answer for a case.
  clock.set(now);
  AppStateInit init;
  init.clock = clock.clock();
  AppState state(std::move(init));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(is_online_at(c.online_at, now), c.online);
    // Without the clear, the upsert would merge into the entry of the case before. The handle is a
    // temporary, so the lock is free again at the end of the statement, before upsert_peer works
    // on the same table.
    state.peers.lock()->clear();
    Peer p = peer("group", {});
    upsert_peer(state, p);
    state.peers.lock()->at(p.id).online_at = c.online_at;
    EXPECT_EQ(peer_is_online(state, p.id), c.online);
  }
  // An id that is not in the table is answered with false, not treated as an error.
  EXPECT_FALSE(peer_is_online(state, "not-in-the-table"));
}

// Made-up devices saying hello by the thousand leave at most the strangers'
// cap in the table, the most recently seen; a group's members stay
// whenever they came, and so does a stranger from the moment it joins one.
TEST(PeerTable, StrangersAreFewAndMembersStay) {
  // The group is part of the initial configuration, so "member-before" is already a member when it
  // is first sighted.
  AppStateInit init;
  storage::Group home;
  home.id = "home";
  home.name = "Home";
  home.members.push_back(storage::Member{"member-before", "M", "linux", {}, ""});
  init.config.groups.push_back(home);
  AppState state(std::move(init));
  auto seen_at = [](std::string id, std::string source, UnixMillis seen) {
    Peer p = peer(std::move(source), v4s({"10.0.0.1:1"}), seen);
    p.id = std::move(id);
    return p;
  };
  // Found by mDNS before the flood, seen long ago: a member all the same.
  upsert_discovered_peer(state, seen_at("member-before", "mdns", 1));
  const int kHellos = 1000;
  for (int i = 0; i < kHellos; ++i) {
    // The time rises with the index, so the highest numbers are the most recently seen.
    upsert_discovered_peer(state, seen_at("stranger-" + std::to_string(i), "manual", 1000 + i));
    // This relies on "stranger-5" still being in the table after "stranger-100" came, which takes
    // a cap of at least 96, the number of strangers from 5 to 100.
    if (i == 100) {
      // An early stranger joins the group: a member from then on.
      state.config.lock()->groups.at(0).members.push_back(storage::Member{"stranger-5", "S", "linux", {}, ""});
    }
  }
  state.config.lock()->groups.at(0).members.push_back(storage::Member{"member-after", "N", "linux", {}, ""});
  // Seen at 2, earlier than every stranger, so recency cannot be what keeps it. The "group-entry"
  // below is in no member list; it comes in through upsert_peer with the source "group" and must
  // stay as well.
  upsert_discovered_peer(state, seen_at("member-after", "mdns", 2));
  upsert_peer(state, seen_at("group-entry", "group", 3));

  const PeerTable table = state.peers.snapshot();
  std::set<std::string> expected = {"member-before", "stranger-5", "member-after", "group-entry"};
  // With a cap of K, the strangers left are those numbered 1000 - K to 999. Comparing whole sets
  // also catches an entry that should have gone.
  for (int i = kHellos - static_cast<int>(kMaxStrangerPeers); i < kHellos; ++i) {
    expected.insert("stranger-" + std::to_string(i));
  }
  std::set<std::string> kept;
  for (const auto& [id, p] : table) kept.insert(id);
  EXPECT_EQ(kept, expected);
}

// What a device announces of itself is kept within bounds no real device
// reaches: a name cleaned of controls and cut at a character's end, never
// inside one, and an id longer than any device's not recorded at all.
TEST(PeerTable, AnnouncedNamesAndIdsAreBounded) {
  std::string emoji;
  for (int i = 0; i < 70; ++i) emoji += "\xF0\x9F\x98\x80";  // U+1F600, four bytes
  std::string accented;
  for (int i = 0; i < 100; ++i) accented += "\xC3\xA9";  // é, two bytes
  const std::string forty(40, 'n');
  struct Case {
    const char* why;
    std::string id;
    std::string name;
    std::string platform;
    bool recorded;
    std::string kept_name;
    std::string kept_platform;
  };
  // Lengths are counted in characters but cut out in bytes: 64 of the two-byte letters are 128
  // bytes, 64 emoji are 256. Controls are removed before the cut; otherwise the thousand in front
  // would use up the 64 places and leave no name. Only the escape byte itself goes, so "[2J"
  // remains. A platform is cut at 16, but an id over 64 bytes is refused whole, since a shortened
  // id would name another device.
  const Case cases[] = {
      {"a name a device gives itself stays whole", "dev-1", forty, "linux", true, forty, "linux"},
      {"a megabyte of name is cut to 64 characters", "dev-1", std::string(1 << 20, 'x'), "linux", true,
       std::string(64, 'x'), "linux"},
      {"two-byte characters: 64 of them, none split", "dev-1", accented, "linux", true, accented.substr(0, 128),
       "linux"},
      {"four-byte characters: 64 of them, none split", "dev-1", emoji, "linux", true, emoji.substr(0, 256), "linux"},
      {"a long platform is cut too", "dev-1", "n", std::string(1000, 'p'), true, "n", std::string(16, 'p')},
      {"direction controls go from the name and the platform", "dev-1", "\u2067Kitchen\u202E PC\u200F",
       "lin\u202Dux", true, "Kitchen PC", "linux"},
      {"so do other controls; a line break becomes a space", "dev-1", "Kitchen\nPC\x1b[2J", "linux", true,
       "Kitchen PC[2J", "linux"},
      {"controls count for nothing in the cut", "dev-1", std::string(1000, '\x07') + forty, "linux", true, forty,
       "linux"},
      {"an id of 64 bytes is still taken", std::string(64, 'i'), "n", "linux", true, "n", "linux"},
      {"an id over 64 bytes is no device's", std::string(65, 'i'), "n", "linux", false, "", ""},
      {"nor one of a megabyte", std::string(1 << 20, 'i'), "n", "linux", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh state for each case, so the table size says whether this sighting alone was
    // recorded.
    AppState state{AppStateInit{}};
    Peer p = peer("hello", v4s({"10.0.0.1:1"}));
    p.id = c.id;
    p.name = c.name;
    p.platform = c.platform;
    const Sighting seen = upsert_discovered_peer(state, p);
    EXPECT_EQ(seen.recorded, c.recorded);
    const PeerTable table = state.peers.snapshot();
    ASSERT_EQ(table.size(), c.recorded ? 1u : 0u);
    // A refused sighting leaves no entry, and at() below would throw.
    if (!c.recorded) continue;
    const Peer& kept = table.at(c.id);
    EXPECT_EQ(kept.name, c.kept_name);
    EXPECT_EQ(kept.platform, c.kept_platform);
  }
}

// The window is told of a sighting only when what it shows changed.
TEST(PeerTable, SightingSaysWhetherTheShownDeviceChanged) {
  struct Case {
    const char* why;
    Peer sighting;
    bool shown_changed;
  };
  auto with = [](Peer p, auto f) {
    f(p);
    return p;
  };
  const Peer first = peer("hello", v4s({"10.0.0.1:1"}), 1000);
  // The rows run in order against one state, and each is compared with what the rows before it
  // left. As each is built from the first peer, it also takes back the change of the row before.
  // The last two belong together: 65 letters are cut to the 64 already kept, so nothing shown has
  // changed.
  const Case cases[] = {
      {"a new device", first, true},
      {"the same again, seen later", with(first, [](Peer& p) { p.last_seen = 2000; }), false},
      {"heard of by mDNS now, nothing else new", with(first, [](Peer& p) { p.source = "mdns"; }), false},
      {"another name", with(first, [](Peer& p) { p.name = "renamed"; }), true},
      {"another platform", with(first, [](Peer& p) { p.platform = "windows"; }), true},
      {"another address", with(first, [](Peer& p) { p.addrs = v4s({"10.0.0.2:1"}); }), true},
      {"a name cut to what is kept already", with(first, [](Peer& p) { p.name = std::string(64, 'z'); }), true},
      {"the same cut name once more", with(first, [](Peer& p) { p.name = std::string(65, 'z'); }), false},
  };
  AppState state{AppStateInit{}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(upsert_discovered_peer(state, c.sighting).shown_changed, c.shown_changed);
  }
}

// Floods of made-up devices, of either kind, leave what the user sees: a
// device that answered at an address the user added, also once mDNS found
// it, one with a nearby request under way (pinned), and the devices the
// other kind of sighting listed. An announcement claiming the user's
// address earns nothing: anyone can claim any address.
TEST(PeerTable, FloodsKeepWhatTheUserSees) {
  AppState state{AppStateInit{}};
  // Rises with each device made, so the order of the calls is also the order of last_seen.
  UnixMillis seen = 1;
  auto device = [&](std::string id, std::string source, const char* addr) {
    Peer p = peer(std::move(source), v4s({addr}), seen++);
    p.id = std::move(id);
    return p;
  };
  // The added_by_user flag marks these entries as the user's; merely claiming the same address, as
  // the last flood does, must not earn the same treatment.
  auto added = [&](std::string id, const char* addr) {
    Peer p = device(std::move(id), "manual", addr);
    p.added_by_user = true;
    return p;
  };
  // Seen first, so the least recently seen of all.
  upsert_peer(state, added("added", "10.9.9.9:5000"));
  upsert_peer(state, added("added-then-announced", "10.9.9.8:6000"));
  upsert_discovered_peer(state, device("added-then-announced", "mdns", "10.9.9.8:6000"));
  // The reverse order of the entry above: a stranger's entry exists first, and the user's addition
  // must turn it into a kept one.
  upsert_discovered_peer(state, device("heard-then-added", "hello", "10.9.9.7:7000"));
  upsert_peer(state, added("heard-then-added", "10.9.9.7:7000"));
  upsert_discovered_peer(state, device("asking", "hello", "10.0.0.7:1"));
  // The pin is held for as long as this optional has a value, which spans all the floods below.
  std::optional<PeerPins::Pin> pin = state.peer_pins.pin("asking");
  // Ids are the prefix and a running number, so the second mDNS flood sights the ids of the first
  // again before it brings new ones.
  auto flood = [&](const std::string& prefix, const char* source, int count, const char* addr) {
    for (int i = 0; i < count; ++i) upsert_discovered_peer(state, device(prefix + std::to_string(i), source, addr));
  };
  // Counts the numbers from "from" up to but not including "to" that are in one snapshot of the
  // table.
  auto kept = [&](const std::string& prefix, int from, int to) {
    const PeerTable table = state.peers.snapshot();
    int n = 0;
    for (int i = from; i < to; ++i) n += table.contains(prefix + std::to_string(i)) ? 1 : 0;
    return n;
  };
  const int kBudget = static_cast<int>(kMaxStrangerPeers);
  struct Step {
    const char* source;
    int count;
    const char* addr;
    const char* why;
  };
  // The first step fills the mDNS budget exactly, so nothing may be dropped yet. The hellos then
  // have to stay within a budget of their own.
  const Step steps[] = {
      {"mdns", kBudget, "10.1.1.1:1", "discovery lists a full budget"},
      {"hello", 1000, "10.1.1.2:1", "a flood of hellos"},
      {"mdns", 1000, "10.9.9.9:5000", "a flood of announcements claiming the user's address"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.why);
    flood(std::string(step.source) + "-", step.source, step.count, step.addr);
    const PeerTable table = state.peers.snapshot();
    EXPECT_TRUE(table.contains("added")) << "added by the user";
    EXPECT_TRUE(table.contains("added-then-announced")) << "added by the user, then found by mDNS";
    EXPECT_TRUE(table.contains("heard-then-added")) << "said hello, then added by the user";
    EXPECT_TRUE(table.contains("asking")) << "pinned by a request under way";
    // Checked after the hellos only: the last step sends more mDNS devices than the budget holds,
    // so there the earliest of them rightly go.
    if (std::string_view(step.source) == "hello") {
      EXPECT_EQ(kept("mdns-", 0, kBudget), kBudget) << "what discovery lists stays";
    }
  }
  // The last flood of each kind holds its budget with its newest; the
  // hellos, flooded before the last mDNS flood, all stay.
  EXPECT_EQ(kept("hello-", 1000 - kBudget, 1000), kBudget);
  EXPECT_EQ(kept("hello-", 0, 1000 - kBudget), 0);
  EXPECT_EQ(kept("mdns-", 1000 - kBudget, 1000), kBudget);
  // The four are the three added by the user and the pinned one; they count against neither
  // budget, and both budgets are full.
  EXPECT_EQ(state.peers.snapshot().size(), 4u + 2u * kMaxStrangerPeers);

  // Once its request is over, the pinned device is a stranger like any
  // other, and the least recently seen of the hellos' budget.
  pin.reset();
  // A single new hello is enough: with it and the unpinned "asking" the hellos would be two over
  // their budget, and "asking" is the oldest of them.
  flood("late-", "hello", 1, "10.1.1.2:1");
  EXPECT_FALSE(state.peers.snapshot().contains("asking"));
  EXPECT_TRUE(state.peers.snapshot().contains("added"));
}

TEST(PeerJson, ViewHasEightKeysInOrder) {
  struct Case {
    const char* why;
    Peer peer;
    std::string json;
  };
  // The online and presence times and the mDNS name are set although neither expected text holds
  // them: they must stay out of the view. The full peer is copied from this one, so that goes for
  // both cases. An outcome or error that is not set is written as null, not left out.
  Peer bare;
  bare.id = "d";
  bare.name = "Phone";
  bare.platform = "android";
  bare.source = "group";
  bare.online_at = 5;
  bare.presence_at = 6;
  bare.mdns_name = "never written";
  Peer full = bare;
  full.addrs = {v4("192.168.1.5:47845"), *parse_socket_addr("[fe80::1%3]:80"), *parse_socket_addr("[::1]:9")};
  full.last_seen = 123;
  full.last_ok = false;
  full.last_error = "refused \"x\"";
  const Case cases[] = {
      {"no addresses and no outcome",
       bare,
       R"({"id":"d","name":"Phone","platform":"android","addrs":[],"source":"group","last_seen":0,"last_ok":null,"last_error":null})"},
      {"addresses in their text forms and a failed exchange",
       full,
       R"({"id":"d","name":"Phone","platform":"android","addrs":["192.168.1.5:47845","[fe80::1%3]:80","[::1]:9"],"source":"group","last_seen":123,"last_ok":false,"last_error":"refused \"x\""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(serialize_peer(c.peer), c.json);
  }
}

TEST(SocketAddrText, RoundTripsAndRefusals) {
  struct Case {
    const char* text;
    bool valid;
    const char* formatted;  // when valid
  };
  // Accepted texts come back unchanged except for one: scope 0 means no scope, so "%0" is dropped.
  // A scope must be a number, an IPv6 address needs brackets and an IPv4 address must not have
  // them, and the port has to be there, unsigned and at most 65535.
  const Case cases[] = {
      {"192.168.0.1:47845", true, "192.168.0.1:47845"},
      {"0.0.0.0:0", true, "0.0.0.0:0"},
      {"[::1]:80", true, "[::1]:80"},
      {"[fe80::abcd%12]:65535", true, "[fe80::abcd%12]:65535"},
      {"[fe80::1%0]:1", true, "[fe80::1]:1"},
      {"[::ffff:1.2.3.4]:5", true, "[::ffff:1.2.3.4]:5"},
      {"1.2.3.4:65536", false, nullptr},
      {"1.2.3.4:", false, nullptr},
      {"1.2.3.4", false, nullptr},
      {"1.2.3.4:+80", false, nullptr},
      {"host.local:80", false, nullptr},
      {"::1:80", false, nullptr},
      {"[1.2.3.4]:80", false, nullptr},
      {"[::1]", false, nullptr},
      {"[fe80::1%eth0]:80", false, nullptr},
      {"", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parse_socket_addr(c.text);
    // Stops the case on a mismatch, so the comparison below is reached only for valid rows, whose
    // formatted text is not null.
    ASSERT_EQ(a.has_value(), c.valid);
    if (a) {
      EXPECT_EQ(format_socket_addr(*a), c.formatted);
    }
  }
  // Scope ids and flow information take part in equality.
  EXPECT_NE(*parse_socket_addr("[fe80::1%1]:80"), *parse_socket_addr("[fe80::1%2]:80"));
  SocketAddr flowed = *parse_socket_addr("[::1]:80");
  // The texts used here carry no flow information, so it is set on the parsed value directly.
  flowed.flow_info = 7;
  EXPECT_NE(flowed, *parse_socket_addr("[::1]:80"));
}

}  // namespace
