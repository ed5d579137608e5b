// Two responders on a private link: started only by scripts/test.d/70-mdns.sh,
// which runs one process per network namespace joined by a veth pair and
// sets QF_MDNS_NETNS. Anywhere else these tests skip, so no mDNS packet ever
// reaches the host's own interfaces.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/discovery/avahi_responder.h"
#include "app/discovery/discovery.h"

namespace qf::app::discovery {
namespace {

using namespace std::chrono_literals;

std::string env_or(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

class NetSink final : public DiscoverySink {
 public:
  SelfInfo self() override { return me; }
  void device_resolved(const FoundDevice& d) override {
    std::lock_guard l(mu);
    resolved.push_back(d);
    cv.notify_all();
  }
  void device_removed(std::string_view name) override {
    std::lock_guard l(mu);
    removed.emplace_back(name);
    cv.notify_all();
  }
  void run_ended() override {}

  SelfInfo me;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<FoundDevice> resolved;
  std::vector<std::string> removed;
};

TEST(Namespace, PeersFindEachOtherAndSeeWithdrawals) {
  if (env_or("QF_MDNS_NETNS") != "1") GTEST_SKIP() << "runs only inside the namespaces of 70-mdns.sh";
  NetSink sink;
  sink.me = {env_or("QF_MDNS_SELF_ID"), env_or("QF_MDNS_SELF_NAME", "Netns device"), "linux",
             static_cast<std::uint16_t>(std::stoi(env_or("QF_MDNS_PORT", "47845")))};
  const std::string peer_id = env_or("QF_MDNS_PEER_ID");
  const std::string peer_addr = env_or("QF_MDNS_PEER_ADDR");
  const std::string role = env_or("QF_MDNS_ROLE", "watch");
  ASSERT_FALSE(sink.me.id.empty());
  ASSERT_FALSE(peer_id.empty());

  DiscoveryThread thread(avahi_responder_factory(), sink, system_environment());
  ASSERT_TRUE(thread.start());

  std::unique_lock lock(sink.mu);
  bool found = sink.cv.wait_for(lock, 25s, [&] {
    for (const auto& d : sink.resolved) {
      if (d.id == peer_id) return true;
    }
    return false;
  });
  ASSERT_TRUE(found) << "peer " << peer_id << " not resolved";
  for (const auto& d : sink.resolved) {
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
  for (const auto& d : sink.resolved) EXPECT_NE(d.id, sink.me.id) << "own announcement reported";

  if (role == "watch") {
    // The peer withdraws (its responder says goodbye when it stops).
    bool gone = sink.cv.wait_for(lock, 25s, [&] {
      return std::find(sink.removed.begin(), sink.removed.end(), full_service_name(peer_id)) != sink.removed.end();
    });
    EXPECT_TRUE(gone) << "withdrawal of " << peer_id << " not seen";
  } else {
    // Stay announced long enough for the peer to resolve us too.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(env_or("QF_MDNS_LINGER", "4"))));
    lock.lock();
  }
  lock.unlock();
  thread.stop();
}

}  // namespace
}  // namespace qf::app::discovery
