/*
 * Exercises adding, remembering and removing devices by address, and asking known devices whether
 * they can connect back. The network tests pass a task to rt.run and talk over loopback, either to
 * a full TestDevice or to a RawPeer that sends back prepared bytes. Results are then read from the
 * peer table, the saved config and the number of "state-changed" events. A device has to listen
 * before its port is put into an address or expected in a request.
 */
#include <set>

#include <gtest/gtest.h>

#include "support/test_device.h"

namespace qf::test {
namespace {

using app::transport::add_peer;
using app::transport::net_probe;
using app::transport::peer_request;
using app::transport::probe_peer_address;

// Builds both the replies a RawPeer sends and the frames its received requests are compared with,
// leaving the second part of the frame empty.
proto::Frame frame(msg::Message m) { return proto::Frame{std::move(m), {}}; }

// Every row ends in an error, and the check after the loop shows that none of these replies leaves
// an entry in the peer table.
TEST(ProbePeerAddress, Outcomes) {
  TestRuntime rt;
  TestDevice me(rt, kIdA, "Alpha");
  me.listen();
  RawPeer acking(rt, RawPeer::Mode::kAnswer, frame_bytes(frame(msg::Ack{true, std::nullopt})));
  // Answers with our own device info from a different address. Comparing the target with our
  // listener's address would miss this; the id in the reply has to be checked too.
  RawPeer impostor(rt, RawPeer::Mode::kAnswer, frame_bytes(frame(msg::Hello{me.state->me, 5})));
  // Taken after the peers have bound theirs: a port freed first may be the
  // one a peer gets next.
  std::uint16_t closed = closed_port();

  struct Case {
    const char* why;
    app::SocketAddr addr;
    std::string expected;
  };
  // The last row pins the complete text, address prefix included; 111 is the number of
  // ECONNREFUSED on Linux.
  const Case cases[] = {
      {"our own listener", me.addr(), "это адрес этого же устройства"},
      {"someone answering our own id", impostor.addr(), "это адрес этого же устройства"},
      {"an ack is not a hello", acking.addr(), "unexpected reply"},
      {"the request error unchanged", loopback(closed),
       "127.0.0.1:" + std::to_string(closed) + ": Connection refused (os error 111)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto result = rt.run(probe_peer_address(*me.state, c.addr, short_timings()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
  }
  EXPECT_TRUE(me.state->peers.snapshot().empty());
}

TEST(ProbePeerAddress, RecordsTheProbedIpWithTheAnnouncedPort) {
  TestRuntime rt;
  // The fixed clock lets last_seen be compared exactly below.
  TestDevice me(rt, kIdA, "Alpha", short_timings(), [] { return UnixMillis{1'700'000'123'456}; });
  me.listen();
  msg::DeviceInfo other{kIdB, "Beta", "windows", std::string(64, 'c')};
  // The hello announces port 5555, which is not the port this peer really listens on, so the test
  // can tell which of the two gets recorded.
  RawPeer peer(rt, RawPeer::Mode::kAnswer, frame_bytes(frame(msg::Hello{other, 5555})));

  auto result = rt.run(probe_peer_address(*me.state, peer.addr(), short_timings()));
  ASSERT_TRUE(result.has_value()) << result.error();
  app::Peer expected;
  expected.id = kIdB;
  expected.name = "Beta";
  expected.platform = "windows";
  // The IP comes from the address that was probed and the port from the hello, since a device's
  // listener is what others must reach later.
  expected.addrs = {loopback(5555)};
  expected.source = "manual";
  expected.last_seen = 1'700'000'123'456;
  expected.last_ok = true;
  expected.added_by_user = true;
  EXPECT_EQ(*result, expected);
  // The hello carried our device and listener port.
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0], frame(msg::Hello{me.state->me, me.port()}));
}

TEST(ManualPeers, UserAddressForms) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // A bare IP gets port 47845, while an explicit port is kept. An empty port and 70000, which is
  // above the 16-bit limit of 65535, reject the whole text instead of falling back to the default.
  // Host names are not resolved here.
  const Case cases[] = {
      {"127.0.0.1:5000", "127.0.0.1:5000"},
      {"  127.0.0.1:5000\n", "127.0.0.1:5000"},
      {"192.168.1.20", "192.168.1.20:47845"},
      {"::1", "[::1]:47845"},
      {"[::1]:9", "[::1]:9"},
      {"", std::nullopt},
      {"laptop.local", std::nullopt},
      {"192.168.1.20:", std::nullopt},
      {"192.168.1.20:70000", std::nullopt},
      {"1.2.3", std::nullopt},
      // The two forms of one IPv6 address make one entry.
      {"fe80::1", "[fe80::1]:47845"},
      {"[fe80::1]:47845", "[fe80::1]:47845"},
      {"[fe80::1%2]:47845", "[fe80::1%2]:47845"},
      {"fe80::1%eth0", std::nullopt},  // a bare address names no scope
      {"fe80::1:80", "[fe80::1:80]:47845"},  // without brackets a last group is no port
      {"\u00a0192.168.1.7\u2003", "192.168.1.7:47845"},  // Unicode white space trimmed
      {"192.168.1.7x", std::nullopt},
      {"192.168.01.7", std::nullopt},  // strict dotted decimal: no leading zeros
      {"1.2.3.4.5", std::nullopt},
      {"[192.168.1.7]:80", std::nullopt},
      {"192.168.1.7:80:90", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = app::transport::parse_user_address(c.text);
    // Stops the test on a mismatch, so the dereference of c.expected below happens only when both
    // sides hold a value.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (parsed) {
      EXPECT_EQ(app::format_socket_addr(*parsed), *c.expected);
    }
  }
}

// A adds B by its address.
class AddingPeers : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so both devices exist here, and b.port() is
  // usable in each test.
  AddingPeers() {
    a.listen();
    b.listen();
  }
  // Must stay declared before the devices: they are constructed with it, and members are destroyed
  // in reverse order, so it also outlives them.
  TestRuntime rt;
  TestDevice a{rt, kIdA, "Alpha"};
  TestDevice b{rt, kIdB, "Beta"};
};

TEST_F(AddingPeers, AddPeerRecordsAndRemembersTheAddressOnce) {
  // Text that does not parse fails with a hint for the user and raises no event.
  auto bad = rt.run(add_peer(a.host, "not an address"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "неверный адрес — пример: 192.168.1.20");
  EXPECT_EQ(a.shell.count("state-changed"), 0u);

  // The surrounding spaces must be gone from the stored entry, which is compared with the trimmed
  // text below.
  std::string text = " 127.0.0.1:" + std::to_string(b.port()) + " ";
  // The second round repeats the same address. It succeeds and raises a second event, but the peer
  // keeps one address and the config one entry.
  for (int round = 0; round < 2; ++round) {
    auto added = rt.run(add_peer(a.host, text));
    ASSERT_TRUE(added.has_value()) << added.error();
    // The whole JSON is compared, so the field order matters and an extra field, such as
    // added_by_user, would fail here.
    EXPECT_EQ(app::serialize_peer(*added),
              "{\"id\":\"" + std::string(kIdB) + "\",\"name\":\"Beta\",\"platform\":\"linux\",\"addrs\":[\"127.0.0.1:" +
                  std::to_string(b.port()) + "\"],\"source\":\"manual\",\"last_seen\":" +
                  std::to_string(added->last_seen) + ",\"last_ok\":true,\"last_error\":null}");
  }
  EXPECT_EQ(a.state->peers.snapshot().at(kIdB).addrs, std::vector<app::SocketAddr>{b.addr()});
  std::string saved = "127.0.0.1:" + std::to_string(b.port());
  EXPECT_EQ(a.state->config.snapshot().manual_peers, std::vector<std::string>{saved});
  EXPECT_NE(read_file(a.folder.path() / "config.json").find(saved), std::string::npos);
  EXPECT_EQ(a.shell.count("state-changed"), 2u);
}

// Made-up devices saying hello by the hundred do not push out the device
// the user added by its address, however long ago it was last seen.
TEST_F(AddingPeers, AnAddedDeviceSurvivesAFloodOfHellos) {
  auto added = rt.run(add_peer(a.host, "127.0.0.1:" + std::to_string(b.port())));
  ASSERT_TRUE(added.has_value()) << added.error();
  // More than the table keeps for strangers, so some of them have to be pushed out while the loop
  // runs.
  const int kHellos = static_cast<int>(app::kMaxStrangerPeers) + 44;
  for (int i = 0; i < kHellos; ++i) {
    // Each id is different; a repeated one would update its entry instead of using up more of the
    // budget.
    const msg::DeviceInfo made_up{"made-up-" + std::to_string(i), "Made up", "linux", ""};
    const proto::Frame hello = frame(msg::Hello{made_up, 1});
    auto reply = rt.run(peer_request({a.addr()}, hello, short_timings()));
    ASSERT_TRUE(reply.has_value()) << reply.error();
  }
  const app::PeerTable table = a.state->peers.snapshot();
  EXPECT_TRUE(table.contains(kIdB));
  // The added device is counted outside the strangers' budget; if it took one of their places, the
  // size would be kMaxStrangerPeers.
  EXPECT_EQ(table.size(), app::kMaxStrangerPeers + 1) << "the hellos' budget, full, and the added device";
}

TEST(ManualPeers, PruningMatchesTheAddressWhateverThePort) {
  // The entry without a port matters: it is not a complete socket address, yet it has to go
  // together with 192.168.1.7.
  const std::vector<std::string> entries = {"192.168.1.7:47845", "192.168.1.70:47845", "192.168.1.7:5000",
                                            "192.168.1.7",       "[fe80::1]:47845",    "[fe80::1%3]:47845",
                                            "10.0.0.1:1"};
  struct Case {
    std::vector<const char*> gone;
    std::vector<std::string> kept;
    const char* why;
  };
  const Case cases[] = {
      {{"192.168.1.7:1"}, {"192.168.1.70:47845", "[fe80::1]:47845", "[fe80::1%3]:47845", "10.0.0.1:1"},
       "every port of the IP goes, a longer IP with the same start stays"},
      {{"[fe80::1%3]:9"}, {"192.168.1.7:47845", "192.168.1.70:47845", "192.168.1.7:5000", "192.168.1.7", "10.0.0.1:1"},
       "IPv6 compares without its scope, on both sides: an entry with a scope goes with its device"},
      {{"10.0.0.1:1", "192.168.1.70:2"}, {"192.168.1.7:47845", "192.168.1.7:5000", "192.168.1.7",
                                          "[fe80::1]:47845", "[fe80::1%3]:47845"},
       "every address of the device counts"},
      {{}, entries, "a device without addresses takes nothing along"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<app::SocketAddr> gone;
    // The dereference needs every text in gone to be a full address with a port; the port itself
    // plays no part in the match.
    for (const char* text : c.gone) gone.push_back(*app::parse_socket_addr(text));
    // Comparing vectors also checks that the surviving entries keep their original order.
    EXPECT_EQ(app::transport::prune_manual_peers(entries, gone), c.kept);
  }
}

TEST(ManualPeers, RemovePeerForgetsTheDeviceAndItsManualEntries) {
  TestRuntime rt;
  TestDevice a(rt, kIdA, "Alpha");
  app::Peer b;
  b.id = kIdB;
  b.name = "Beta";
  b.addrs = {*app::parse_socket_addr("192.168.1.7:47845")};
  b.source = "manual";
  app::upsert_peer(*a.state, b);
  // Two entries share the device's IP under different ports, and a third differs by one trailing
  // digit, so removal has to match the IP exactly and ignore the port.
  a.state->config.lock()->manual_peers = {"192.168.1.7:47845", "192.168.1.70:47845", "192.168.1.7:5000"};

  // An unknown id is no error: nothing is saved, the page still hears of it.
  app::transport::remove_peer(a.host, "nobody");
  // This also shows that the setup above changed memory only; the file first appears with the
  // removal below.
  EXPECT_FALSE(std::filesystem::exists(a.folder.path() / "config.json"));
  EXPECT_EQ(a.shell.count("state-changed"), 1u);

  app::transport::remove_peer(a.host, kIdB);
  EXPECT_EQ(a.state->peers.snapshot().count(kIdB), 0u);
  EXPECT_EQ(a.state->config.snapshot().manual_peers, std::vector<std::string>{"192.168.1.70:47845"});
  const std::string saved = read_file(a.folder.path() / "config.json");
  EXPECT_NE(saved.find("192.168.1.70:47845"), std::string::npos);
  EXPECT_EQ(saved.find("192.168.1.7:"), std::string::npos);
  EXPECT_EQ(a.shell.count("state-changed"), 2u);
}

TEST(ManualPeers, SavedAddressProbeAtStart) {
  TestRuntime rt;
  TestDevice a(rt, kIdA, "Alpha");
  TestDevice b(rt, kIdB, "Beta");
  a.listen();
  b.listen();
  RawPeer watcher(rt, RawPeer::Mode::kSilent);

  // Texts that are no socket address end the task without contacting anyone.
  rt.run(app::transport::probe_saved_peer(a.host, "127.0.0.1"));
  rt.run(app::transport::probe_saved_peer(a.host, "watcher"));
  EXPECT_EQ(watcher.accepted(), 0);
  // A failing probe is dropped silently.
  rt.run(app::transport::probe_saved_peer(a.host, "127.0.0.1:" + std::to_string(closed_port())));
  EXPECT_EQ(a.shell.count("state-changed"), 0u);

  rt.run(app::transport::probe_saved_peer(a.host, "127.0.0.1:" + std::to_string(b.port())));
  EXPECT_EQ(a.state->peers.snapshot().count(kIdB), 1u);
  // Only the successful probe raises an event; the three attempts before it left the count at
  // zero.
  EXPECT_EQ(a.shell.count("state-changed"), 1u);
}

// ---------------------------------------------------------------------------
// Reachability check

void add_known(app::AppState& state, std::string id, std::string name, std::vector<app::SocketAddr> addrs) {
  // Puts a device straight into the table as if it had been discovered, without any network
  // traffic. The address list may be empty.
  app::Peer p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.addrs = std::move(addrs);
  p.source = "mdns";
  app::upsert_peer(state, std::move(p));
}

TEST(NetProbe, NobodyToAsk) {
  TestRuntime rt;
  TestDevice me(rt, kIdA, "Alpha");
  me.listen();
  // A device without an address cannot be asked, so it shows up in neither list instead of
  // counting as blocked.
  add_known(*me.state, "x", "No address", {});
  auto result = rt.run(net_probe(me.host));
  EXPECT_EQ(app::transport::serialize_net_probe(result), "{\"reachable_from\":[],\"blocked_from\":[]}");
}

TEST(NetProbe, SortsAnswers) {
  TestRuntime rt;
  TestDevice me(rt, kIdA, "Alpha");
  me.listen();
  struct Case {
    const char* name;
    std::optional<msg::Message> answer;  // none: nothing listens
  };
  // An accepting ack means reachable. A refusal counts as blocked only if its text starts with
  // exactly "cannot connect back", in lower case and with or without details after it. Other
  // refusals and other message types say nothing about the connection, so those devices appear in
  // neither list. There are six rows, as many devices as one probe asks; a seventh would leave one
  // peer without a request and fail the check at the end.
  const Case cases[] = {
      {"reachable", msg::Ack{true, std::nullopt}},
      {"blocked", msg::Ack{false, "cannot connect back: 10.0.0.1:47845: нет ответа"}},
      {"blocked bare prefix", msg::Ack{false, "cannot connect back"}},
      {"capitalised prefix", msg::Ack{false, "Cannot connect back: x"}},
      {"other refusal", msg::Ack{false, "unexpected message"}},
      {"hello instead of ack", msg::Hello{{kIdB, "B", "linux", ""}, 1}},
  };
  // Holding the peers here keeps them answering until the probe has finished and their requests
  // have been read.
  std::vector<std::unique_ptr<RawPeer>> peers;
  int n = 0;
  for (const Case& c : cases) {
    peers.push_back(std::make_unique<RawPeer>(rt, RawPeer::Mode::kAnswer, frame_bytes(frame(*c.answer))));
    // The counter gives each device its own id, id0 to id5; the table is keyed by id, so equal ids
    // would merge into one entry.
    add_known(*me.state, "id" + std::to_string(n++), c.name, {peers.back()->addr()});
  }
  auto result = rt.run(net_probe(me.host));
  // Multisets ignore the order of the answers but still notice a name listed twice.
  std::multiset<std::string> reachable(result.reachable_from.begin(), result.reachable_from.end());
  std::multiset<std::string> blocked(result.blocked_from.begin(), result.blocked_from.end());
  EXPECT_EQ(reachable, std::multiset<std::string>{"reachable"});
  EXPECT_EQ(blocked, (std::multiset<std::string>{"blocked", "blocked bare prefix"}));
  for (const auto& p : peers) {
    // Fatal, so that the element access below never reads an empty list. It also requires that
    // each device was asked once.
    ASSERT_EQ(p->requests().size(), 1u);
    EXPECT_EQ(p->requests()[0], frame(msg::Probe{me.port()}));
  }
}

TEST(NetProbe, AsksAtMostSixDevices) {
  TestRuntime rt;
  TestDevice me(rt, kIdA, "Alpha");
  me.listen();
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 10; ++i) {
    peers.push_back(
        std::make_unique<RawPeer>(rt, RawPeer::Mode::kAnswer, frame_bytes(frame(msg::Ack{true, std::nullopt}))));
    // One name for all ten lets the result be compared without knowing which six were asked or in
    // what order they answered.
    add_known(*me.state, "id" + std::to_string(i), "Same name", {peers.back()->addr()});
  }
  auto result = rt.run(net_probe(me.host));
  EXPECT_EQ(result.reachable_from, std::vector<std::string>(6, "Same name"));
  int asked = 0;
  // Counting accepted connections shows that the other four were never contacted, not merely left
  // out of the result.
  for (const auto& p : peers) asked += p->accepted();
  EXPECT_EQ(asked, 6);
}

TEST(NetProbe, RealDevicesConnectBack) {
  TestRuntime rt;
  TestDevice me(rt, kIdA, "Alpha");
  TestDevice other(rt, kIdB, "Beta");
  me.listen();
  other.listen();
  add_known(*me.state, kIdB, "Beta", {other.addr()});
  auto result = rt.run(net_probe(me.host));
  EXPECT_EQ(result.reachable_from, std::vector<std::string>{"Beta"});
  EXPECT_TRUE(result.blocked_from.empty());
  // The connect-back hello introduced Beta to us.
  EXPECT_EQ(me.state->peers.snapshot().at(kIdB).name, "Beta");

  // Once our listener is gone, Beta reports that it cannot connect back.
  me.stop();
  // Asking needs no listener of our own: the request still reaches Beta, whose attempt to connect
  // back now fails, so it moves from the reachable list to the blocked one.
  auto blocked = rt.run(net_probe(me.host));
  EXPECT_TRUE(blocked.reachable_from.empty());
  EXPECT_EQ(blocked.blocked_from, std::vector<std::string>{"Beta"});
}

}  // namespace
}  // namespace qf::test
