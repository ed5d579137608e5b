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

// A listening device whose strangers' events are paced over an hour: within
// a test only the one a period begins with goes out, and every other event
// seen is one told at once. Its group lists kIdC as a member.
class PacedDevice {
 public:
  explicit PacedDevice(TestRuntime& rt) {
    app::AppStateInit init = state_init_for(folder.path());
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

  static app::AppStateInit state_init_for(const std::filesystem::path& dir) {
    app::AppStateInit init = state_init(dir, device(kIdB, "Beta"));
    init.stranger_change_period = std::chrono::hours(1);
    app::storage::Group home;
    home.id = "home";
    home.name = "Home";
    home.members.push_back(app::storage::Member{kIdC, "Gamma", "linux", {}, ""});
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
      {kIdC, "Gamma", 3333, 2, "a member: told at once (and the hello before told nothing)"},
      {kIdC, "Gamma", 3333, 2, "the member's same hello again"},
      {kIdD, "Delta", 4444, 2, "another stranger within the period: owed, not told now"},
      {kIdA, "Alpha again", 1111, 2, "a stranger's rename within the period: owed with the other"},
      {kIdA, "Alpha again", 1112, 2, "a stranger's new port: owed with the others"},
      {kIdC, "Gamma", 3334, 3, "a member's new port is not held back by the strangers' period"},
      {kIdA, megabyte_name, 1112, 3, "a megabyte of name: kept cut, owed"},
      {long_id, "Long", 5555, 3, "an id longer than any device's: not recorded"},
      {kIdC, "Gamma two", 3334, 4, "a member's rename, told at once"},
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

}  // namespace
}  // namespace qf::test
