// Discovery's effects on the shared state: peer entries (never the group
// members' saved addresses), removals, the notifier and "state-changed".
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "app/discovery/app_state_sink.h"
#include "support/files.h"
#include "support/recording_shell.h"
#include "support/state_init.h"

namespace qf::app::discovery {
namespace {

using asio::ip::make_address_v4;

constexpr const char* kPeerId = "7f000001-aaaa-4bbb-8ccc-000000000001";

app::storage::Member member(std::string id, std::vector<std::string> addrs) {
  app::storage::Member m;
  m.id = std::move(id);
  m.name = "Desk";
  m.addrs = std::move(addrs);
  return m;
}

app::storage::Group group(std::string id, std::vector<app::storage::Member> members) {
  app::storage::Group g;
  g.id = std::move(id);
  g.name = "Home";
  g.key = std::string(43, 'A') + "=";
  g.members = std::move(members);
  return g;
}

class SinkTest : public ::testing::Test {
 protected:
  SinkTest() : state_(make_init(folder_.path())), sink_(state_, shell_) {}

  static AppStateInit make_init(const std::filesystem::path& dir) {
    AppStateInit init = test::state_init(dir);
    init.config.groups = {group("g1", {member(kPeerId, {"10.0.0.7:47845"})}),
                          group("g2", {member("someone", {}), member(kPeerId, {})})};
    init.clock = [] { return UnixMillis{1'700'000'123'456}; };
    // Every stranger's change told at once: what is told, not how often.
    init.stranger_change_period = std::chrono::milliseconds(0);
    return init;
  }

  FoundDevice found(std::string id, std::vector<const char*> addrs) {
    FoundDevice d;
    d.id = std::move(id);
    d.name = "Desk";
    d.platform = "linux";
    d.full_name = full_service_name(d.id);
    for (const char* a : addrs) d.addrs.emplace_back(make_address_v4(a), 47845);
    return d;
  }

  std::filesystem::path config_file() const { return folder_ / "config.json"; }

  test::TempFolder folder_;
  test::RecordingShell shell_;
  AppState state_;
  AppStateSink sink_;
};

// An announcement proves nothing: anyone on the network can make one under
// a member's id, with addresses of its choosing. They are tried from the
// peer table; the member's saved addresses and the file stay as they were.
TEST_F(SinkTest, ResolvedMemberUpdatesPeerButNotItsSavedAddresses) {
  const auto groups_before = state_.config.snapshot().groups;
  sink_.device_resolved(found(kPeerId, {"192.168.1.9"}));

  auto peers = state_.peers.snapshot();
  ASSERT_EQ(peers.count(kPeerId), 1u);
  const Peer& p = peers.at(kPeerId);
  EXPECT_EQ(p.name, "Desk");
  EXPECT_EQ(p.source, "mdns");
  EXPECT_EQ(p.mdns_name, full_service_name(kPeerId));
  EXPECT_EQ(p.last_seen, 1'700'000'123'456u);
  ASSERT_EQ(p.addrs.size(), 1u);
  EXPECT_EQ(format_socket_addr(p.addrs[0]), "192.168.1.9:47845");

  EXPECT_EQ(state_.config.snapshot().groups, groups_before);
  EXPECT_FALSE(std::filesystem::exists(config_file()));
  EXPECT_EQ(state_.config.finish_saves(std::chrono::seconds(5)), true);
  EXPECT_FALSE(std::filesystem::exists(config_file()));
  EXPECT_EQ(shell_.count("state-changed"), 1u);
  EXPECT_TRUE(state_.state_notify.wait_for(std::chrono::milliseconds(0)));

  // Announcing the same again changes nothing the window shows: no event,
  // and no wake-up; another address does, at once for a member.
  sink_.device_resolved(found(kPeerId, {"192.168.1.9"}));
  EXPECT_EQ(shell_.count("state-changed"), 1u);
  EXPECT_FALSE(state_.state_notify.wait_for(std::chrono::milliseconds(0)));
  sink_.device_resolved(found(kPeerId, {"192.168.1.10"}));
  EXPECT_EQ(shell_.count("state-changed"), 2u);
  EXPECT_EQ(state_.config.snapshot().groups, groups_before);
}

TEST_F(SinkTest, RemovalSparesGroupMembers) {
  sink_.device_resolved(found(kPeerId, {"192.168.1.9"}));
  sink_.device_resolved(found("stranger", {"192.168.1.20"}));
  shell_.clear();

  struct Case {
    std::string full_name;
    std::size_t peers_after;
    std::size_t events;
  };
  for (const Case& c : {Case{full_service_name(kPeerId), 2, 0}, Case{"nobody._marlicot._tcp.local.", 2, 0},
                        Case{full_service_name("stranger"), 1, 1}}) {
    SCOPED_TRACE(c.full_name);
    sink_.device_removed(c.full_name);
    EXPECT_EQ(state_.peers.snapshot().size(), c.peers_after);
    EXPECT_EQ(shell_.count("state-changed"), c.events);
  }
  EXPECT_EQ(state_.peers.snapshot().count(kPeerId), 1u);
}

// A withdrawal, spoofed or sent by a device going to sleep, takes away the
// mDNS sighting only: a device the user added and one a nearby request
// pins stay, known as before (the user's without a service name, under
// "manual" again), so no flood of strangers can push them out later.
TEST_F(SinkTest, RemovalKeepsWhatTheUserAddedAndWhatAPinHolds) {
  Peer added;
  added.id = "added";
  added.name = "Desk";
  added.addrs = {*parse_socket_addr("192.168.1.30:47845")};
  added.source = "manual";
  added.added_by_user = true;
  upsert_peer(state_, added);
  const PeerPins::Pin pin = state_.peer_pins.pin("pinned");
  for (const char* id : {"added", "pinned", "stranger"}) sink_.device_resolved(found(id, {"192.168.1.31"}));
  ASSERT_EQ(state_.peers.snapshot().at("added").source, "mdns");
  shell_.clear();

  struct Case {
    const char* id;
    bool stays;
    const char* source;  // when it stays
  };
  for (const Case& c : {Case{"added", true, "manual"}, Case{"pinned", true, "mdns"}, Case{"stranger", false, ""}}) {
    SCOPED_TRACE(c.id);
    sink_.device_removed(full_service_name(c.id));
    const PeerTable table = state_.peers.snapshot();
    ASSERT_EQ(table.contains(c.id), c.stays);
    if (!c.stays) continue;
    EXPECT_EQ(table.at(c.id).source, c.source);
    EXPECT_FALSE(table.at(c.id).mdns_name.has_value());
  }
  EXPECT_TRUE(state_.peers.snapshot().at("added").added_by_user);
  EXPECT_EQ(shell_.count("state-changed"), 2u) << "the user's device known by hand again, the stranger gone";
}

// Anyone can announce and withdraw made-up devices by the thousand: what
// strangers do is told at most once a period, a member's news at once.
TEST_F(SinkTest, StrangersComingAndGoingAreToldPaced) {
  test::TempFolder folder;
  AppStateInit init = make_init(folder.path());
  init.stranger_change_period = std::chrono::hours(1);
  AppState state(std::move(init));
  test::RecordingShell shell;
  AppStateSink sink(state, shell);
  struct Step {
    std::function<void()> act;
    std::size_t events;
    const char* why;
  };
  const Step steps[] = {
      {[&] { sink.device_resolved(found("s1", {"192.168.1.21"})); }, 1, "the period's first: at once"},
      {[&] { sink.device_resolved(found("s2", {"192.168.1.22"})); }, 1, "another stranger: owed"},
      {[&] { sink.device_removed(full_service_name("s1")); }, 1, "a stranger withdrawn: owed"},
      {[&] { sink.device_resolved(found(kPeerId, {"192.168.1.9"})); }, 2, "a member: at once"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.why);
    step.act();
    EXPECT_EQ(shell.count("state-changed"), step.events);
  }
  EXPECT_FALSE(state.peers.snapshot().contains("s1"));
}

TEST_F(SinkTest, SelfCarriesIdentityAndListenPort) {
  state_.listen_port = 47846;
  SelfInfo me = sink_.self();
  EXPECT_EQ(me.id, "0b1c2d3e-4f50-4617-8899-aabbccddeeff");
  EXPECT_EQ(me.name, "Laptop");
  EXPECT_EQ(me.platform, "linux");
  EXPECT_EQ(me.port, 47846);
}

}  // namespace
}  // namespace qf::app::discovery
