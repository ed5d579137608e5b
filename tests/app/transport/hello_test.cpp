// Hellos from devices that have proved nothing: what the window hears of
// them, and what the peer table keeps of a name nobody's device has.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/state_init.h"
#include "support/test_device.h"

namespace qf::test {
namespace {

using app::transport::peer_request;

msg::DeviceInfo device(std::string id, std::string name) { return {std::move(id), std::move(name), "linux", ""}; }

constexpr const char* kProvedAt = "127.0.0.1:7000";

// A listening device whose strangers' events are paced over `period`: with
// an hour, within a test only the one a period begins with goes out; with 0,
// every change is told at once, so the events count the changes. Its group
// lists kIdC as a member, proved at 127.0.0.1:7000 (its stored address).
class PacedDevice {
 public:
  explicit PacedDevice(TestRuntime& rt, std::chrono::milliseconds period = std::chrono::hours(1)) {
    app::AppStateInit init = state_init_for(folder.path(), period);
    state = std::make_unique<app::AppState>(std::move(init));
    host = std::make_unique<app::transport::TransportHost>(*state, shell, short_timings());
    app::transport::ListenerOptions options;
    options.bind_address = kLoopback;
    options.port = 0;
    auto started = app::transport::start_peer_listener(rt.io().get_executor(), *host, options);
    if (!started) throw std::runtime_error("listener: " + started.error());
    listener = std::move(*started);
  }
  ~PacedDevice() { EXPECT_TRUE(listener->stop_and_wait(5s)); }

  static app::AppStateInit state_init_for(const std::filesystem::path& dir, std::chrono::milliseconds period) {
    app::AppStateInit init = state_init(dir, device(kIdB, "Beta"));
    init.stranger_change_period = period;
    app::storage::Group home;
    home.id = "home";
    home.name = "Home";
    home.members.push_back(app::storage::Member{kIdC, "Gamma", "linux", {kProvedAt}, ""});
    init.config.groups.push_back(std::move(home));
    return init;
  }

  app::SocketAddr addr() const { return loopback(state->listen_port.load()); }

  TempFolder folder;
  RecordingShell shell;
  std::unique_ptr<app::AppState> state;
  std::unique_ptr<app::transport::TransportHost> host;
  std::unique_ptr<app::transport::PeerListener> listener;
};

TEST(Hellos, TheWindowHearsOfChangesOnlyAndOfStrangersPaced) {
  TestRuntime rt;
  PacedDevice b(rt);
  const std::string megabyte_name(1'000'000, 'x');
  const std::string long_id(65, 'i');
  struct Step {
    std::string id;
    std::string name;
    std::uint16_t port;
    std::size_t events;  // "state-changed" events so far
    const char* why;
  };
  const Step steps[] = {
      {kIdA, "Alpha", 1111, 1, "a new stranger: told at once, the first of its period"},
      {kIdA, "Alpha", 1111, 1, "the same hello again changes nothing shown"},
      {kIdD, "Delta", 4444, 1, "another stranger within the period: owed, not told now"},
      {kIdA, "Alpha again", 1111, 1, "a stranger's rename within the period: owed with the other"},
      {kIdA, "Alpha again", 1112, 1, "a stranger's new port: owed with the others"},
      {kIdC, "Gamma", 3333, 1, "a hello under a member's id is a stranger's: owed"},
      {kIdC, "Gamma two", 3334, 1, "a rename and a new port under a member's id: owed"},
      {kIdA, megabyte_name, 1112, 1, "a megabyte of name: kept cut, owed"},
      {long_id, "Long", 5555, 1, "an id longer than any device's: not recorded"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.why);
    const proto::Frame hello{msg::Hello{device(s.id, s.name), s.port}, {}};
    // The answer comes after the hello is recorded and its event, if any,
    // emitted.
    auto reply = rt.run(peer_request({b.addr()}, hello, short_timings()));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(b.shell.count("state-changed"), s.events);
  }
  const app::PeerTable table = b.state->peers.snapshot();
  EXPECT_EQ(table.size(), 3u) << "A, C and D; not the long id";
  EXPECT_EQ(table.at(kIdA).name, std::string(app::kMaxPeerNameChars, 'x'));
  EXPECT_EQ(table.at(kIdA).source, "hello");
  EXPECT_EQ(table.at(kIdC).name, "Gamma two");
}

// Anyone can say hello in the clear under a member's public id, from ports
// that accept and never answer: the member's entry keeps the address it
// proved itself at first, a hello's address is only a candidate behind the
// ones listed, and a hello that adds nothing tells the window nothing, so
// hellos alternating between two ports change it twice in all.
TEST(Hellos, AClearHelloUnderAMembersIdIsAStrangers) {
  TestRuntime rt;
  PacedDevice b(rt, std::chrono::milliseconds(0));
  const app::SocketAddr proved = *app::parse_socket_addr(kProvedAt);
  {
    // The member as the device knows it after a greeting sealed with the
    // group's key (seeded from its stored address at start).
    app::Peer known;
    known.id = kIdC;
    known.name = "Gamma";
    known.addrs = {proved};
    known.source = "group";
    app::upsert_peer(*b.state, known);
  }
  constexpr int kHellos = 40;
  for (int i = 0; i < kHellos; ++i) {
    SCOPED_TRACE(i);
    const proto::Frame hello{msg::Hello{device(kIdC, "Gamma"), static_cast<std::uint16_t>(5001 + i % 2)}, {}};
    auto reply = rt.run(peer_request({b.addr()}, hello, short_timings()));
    ASSERT_TRUE(reply.has_value()) << reply.error();
  }
  EXPECT_EQ(b.shell.count("state-changed"), 2u) << "each hello told to the window";
  const std::vector<app::SocketAddr> expected = {proved, loopback(5001), loopback(5002)};
  EXPECT_EQ(b.state->peers.snapshot().at(kIdC).addrs, expected);

  // On a full list a new candidate takes the last place the member has not
  // proved; the proved one stays first.
  for (std::uint16_t port = 6001; port <= 6008; ++port) {
    const proto::Frame hello{msg::Hello{device(kIdC, "Gamma"), port}, {}};
    ASSERT_TRUE(rt.run(peer_request({b.addr()}, hello, short_timings())).has_value());
  }
  const auto full = b.state->peers.snapshot().at(kIdC).addrs;
  ASSERT_EQ(full.size(), app::kMaxPeerAddrs);
  EXPECT_EQ(full.front(), proved);
  EXPECT_EQ(full.back(), loopback(6008));
}

}  // namespace
}  // namespace qf::test
