// Responders on a private link: started only by scripts/test.d/70-mdns.sh,
// which runs one process per network namespace joined by a veth pair and
// sets QF_MDNS_NETNS. Anywhere else these tests skip, so no mDNS packet ever
// reaches the host's own interfaces.
//
// Each process is one device with its own shared state; what discovery
// learns goes through the product's sink, and the test reads the peer table
// and the group members afterwards.
//
// The processes tell each other how far they are through marker files in
// QF_MDNS_SIGNAL_DIR (the script's, shared by both namespaces):
// "<id>.resolved" once a device has resolved its peer, "<id>.done" once it
// no longer needs its peer announced. A leaving device stays announced until
// its peer's "done" marker appears, and the script changes an address only
// after the restarting device's "resolved" marker: each waits for a positive
// signal, never for a fixed time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/discovery/app_state_sink.h"
#include "app/discovery/avahi_responder.h"
#include "app/discovery/discovery.h"
#include "core/log/log.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/recording_shell.h"
#include "support/state_init.h"
#include "support/log_capture.h"

namespace qf::app::discovery {
namespace {

using namespace std::chrono_literals;

std::string env_or(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// The marker "<id>.<what>" in the script's signal folder.
std::filesystem::path marker(const std::string& id, const char* what) {
  return std::filesystem::path(env_or("QF_MDNS_SIGNAL_DIR")) / (id + "." + what);
}

void set_marker(const std::string& id, const char* what) {
  std::ofstream(marker(id, what)).put('\n');
}

// Passes everything to the product's sink and lets the test wait for it.
class ObservedSink final : public DiscoverySink {
 public:
  explicit ObservedSink(DiscoverySink& inner) : inner_(inner) {}
  SelfInfo self() override { return inner_.self(); }
  void device_resolved(const FoundDevice& d) override {
    inner_.device_resolved(d);
    std::lock_guard l(mu);
    resolved.push_back(d);
    cv.notify_all();
  }
  void device_removed(std::string_view name) override {
    inner_.device_removed(name);
    std::lock_guard l(mu);
    removed.emplace_back(name);
    cv.notify_all();
  }
  void run_ended() override {
    inner_.run_ended();
    std::lock_guard l(mu);
    ++runs_ended;
    cv.notify_all();
  }
  void network_changed() override {
    inner_.network_changed();
    std::lock_guard l(mu);
    ++networks_changed;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<FoundDevice> resolved;
  std::vector<std::string> removed;
  int runs_ended = 0;
  int networks_changed = 0;

 private:
  DiscoverySink& inner_;
};

app::storage::Group group_with(std::string id, std::string member_id) {
  app::storage::Group g;
  g.id = std::move(id);
  g.name = "Home";
  g.key = std::string(43, 'A') + "=";
  app::storage::Member m;
  m.id = std::move(member_id);
  m.name = "Peer";
  m.addrs = {"192.0.2.1:1"};
  g.members.push_back(std::move(m));
  return g;
}

TEST(Namespace, PeersFindEachOtherAndSeeWithdrawals) {
  if (env_or("QF_MDNS_NETNS") != "1") GTEST_SKIP() << "runs only inside the namespaces of 70-mdns.sh";
  const std::string self_id = env_or("QF_MDNS_SELF_ID");
  const std::string peer_id = env_or("QF_MDNS_PEER_ID");
  const std::string peer_addr = env_or("QF_MDNS_PEER_ADDR");
  const std::string role = env_or("QF_MDNS_ROLE", "watch");
  const bool peer_is_member = env_or("QF_MDNS_PEER_IS_MEMBER") == "1";
  ASSERT_FALSE(self_id.empty());
  ASSERT_FALSE(peer_id.empty());
  ASSERT_TRUE(std::filesystem::is_directory(env_or("QF_MDNS_SIGNAL_DIR"))) << "QF_MDNS_SIGNAL_DIR";

  test::LogCapture capture("discovery", "%v");

  const test::TempFolder folder;
  const std::filesystem::path& dir = folder.path();
  AppStateInit init = test::state_init(dir, {self_id, env_or("QF_MDNS_SELF_NAME", "Netns device"), "linux", ""});
  if (peer_is_member) init.config.groups = {group_with("g1", peer_id), group_with("g2", peer_id)};
  AppState state(std::move(init));
  state.listen_port = static_cast<std::uint16_t>(std::stoi(env_or("QF_MDNS_PORT", "47845")));
  qf::test::RecordingShell shell;
  AppStateSink product_sink(state, shell);
  ObservedSink sink(product_sink);

  DiscoveryThread thread(avahi_responder_factory(), sink, system_environment());
  ASSERT_TRUE(thread.start());

  auto resolved_count = [&] {
    return std::count_if(sink.resolved.begin(), sink.resolved.end(), [&](const auto& d) { return d.id == peer_id; });
  };
  std::unique_lock lock(sink.mu);
  ASSERT_TRUE(sink.cv.wait_for(lock, 25s, [&] { return resolved_count() > 0; })) << "peer not resolved";
  for (const auto& d : sink.resolved) {
    EXPECT_NE(d.id, self_id) << "own announcement reported";
    if (d.id != peer_id) continue;
    ASSERT_FALSE(d.addrs.empty());
    EXPECT_EQ(d.addrs.front().first.to_string(), peer_addr);
    EXPECT_EQ(d.full_name, full_service_name(peer_id));
    if (!env_or("QF_MDNS_PEER_NAME").empty()) {
      EXPECT_EQ(d.name, env_or("QF_MDNS_PEER_NAME"));
    }
    if (!env_or("QF_MDNS_PEER_PLATFORM").empty()) {
      EXPECT_EQ(d.platform, env_or("QF_MDNS_PEER_PLATFORM"));
    }
  }
  const FoundDevice first = *std::find_if(sink.resolved.begin(), sink.resolved.end(),
                                          [&](const auto& d) { return d.id == peer_id; });
  const std::string fresh = socket_addr_texts(first).front();
  {
    auto peers = state.peers.snapshot();
    ASSERT_EQ(peers.count(peer_id), 1u);
    EXPECT_EQ(peers.at(peer_id).source, "mdns");
    EXPECT_EQ(format_socket_addr(peers.at(peer_id).addrs.front()), fresh);
  }
  if (peer_is_member) {
    // An announcement proves nothing: the member's saved addresses take one
    // only when the member has answered there.
    auto config = state.config.snapshot();
    for (const auto& g : config.groups) {
      EXPECT_EQ(g.members[0].addrs, (std::vector<std::string>{"192.0.2.1:1"})) << g.id;
    }
  }
  EXPECT_GE(shell.count("state-changed"), 1u);
  set_marker(self_id, "resolved");

  if (role == "watch") {
    // Resolved: the peer may go now. It withdraws, and its responder says
    // goodbye when it stops.
    set_marker(self_id, "done");
    bool gone = sink.cv.wait_for(lock, 25s, [&] {
      return std::find(sink.removed.begin(), sink.removed.end(), full_service_name(peer_id)) != sink.removed.end();
    });
    EXPECT_TRUE(gone) << "withdrawal not seen";
    EXPECT_EQ(state.peers.snapshot().count(peer_id), peer_is_member ? 1u : 0u);
  } else if (role == "restart") {
    // The script adds an address here: the run restarts and the new run
    // finds the peer again.
    auto before = resolved_count();
    ASSERT_TRUE(sink.cv.wait_for(lock, 25s, [&] { return sink.runs_ended > 0; })) << "no restart";
    EXPECT_TRUE(sink.cv.wait_for(lock, 25s, [&] { return resolved_count() > before; }))
        << "peer not found again after the restart";
    EXPECT_GE(capture.count("restarting mDNS: network changed"), 1u);
    EXPECT_EQ(sink.networks_changed, 1) << "the next run tells the sink of the new address";
    set_marker(self_id, "done");
  } else {
    // Stay announced until the peer has found what it looks for.
    lock.unlock();
    EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(marker(peer_id, "done")); }, 50s))
        << "the peer never said it was done with us";
    lock.lock();
  }
  lock.unlock();
  thread.stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace qf::app::discovery
