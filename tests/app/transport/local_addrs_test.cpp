/*
 * Checks which of a machine's addresses get listed as local IPs and in what order. The
 * table-driven tests feed fixed adapter records, names and addresses, so their results do not
 * depend on the machine. They cover the full ranking first, then the name filter, the comparator
 * and the subnet filter separately. The last test reads the real adapters and passes them through
 * the same ranking.
 */
#include <gtest/gtest.h>

#include "app/transport/transport.h"

namespace qf::app::transport {
namespace {

using asio::ip::make_address;
using asio::ip::make_address_v4;

// Wrapped in an optional so the result can be passed directly as a primary. Malformed text makes
// make_address_v4 throw, so a typo fails the test instead of becoming "no primary".
std::optional<asio::ip::address_v4> v4(const char* text) { return make_address_v4(text); }

TEST(LocalIps, RankingTable) {
  struct Case {
    const char* why;
    std::vector<AdapterAddress> records;
    std::optional<asio::ip::address_v4> primary;
    std::vector<std::string> expected;
  };
  // The name eth0 passes the adapter filter, so in rows built with this helper only the address
  // decides the outcome.
  auto eth = [](const char* a) { return AdapterAddress{"eth0", make_address(a)}; };
  const Case cases[] = {
      {"primary first, then by class and number, duplicates once",
       {eth("100.64.1.1"), eth("172.20.0.3"), eth("192.168.1.7"), eth("10.0.0.2"), eth("10.0.0.5"),
        eth("192.168.1.7")},
       v4("10.0.0.5"),
       {"10.0.0.5", "192.168.1.7", "10.0.0.2", "172.20.0.3", "100.64.1.1"}},
      {"no adapters", {}, std::nullopt, {}},
      {"only IPv6", {eth("fe80::1"), eth("2001:db8::5")}, std::nullopt, {}},
      {"loopback and link-local", {{"lo", make_address("127.0.0.1")}, eth("169.254.3.4")}, std::nullopt, {}},
      {"virtual adapters by name",
       {{"vEthernet (WSL)", make_address("172.28.0.1")},
        {"Tailscale", make_address("100.101.102.103")},
        {"docker0", make_address("172.17.0.1")},
        {"virbr0", make_address("192.168.122.1")},
        {"veth3f2a", make_address("10.200.0.1")},
        {"wlp3s0", make_address("192.168.0.9")}},
       std::nullopt,
       {"192.168.0.9"}},
      {"host-only networks dropped unless primary",
       {eth("192.168.56.1"), eth("192.168.99.1"), eth("192.168.57.1")},
       std::nullopt,
       {"192.168.57.1"}},
      {"host-only network that is the primary comes first",
       {eth("192.168.1.2"), eth("192.168.56.1")},
       v4("192.168.56.1"),
       {"192.168.56.1", "192.168.1.2"}},
      {"primary on a VPN adapter stays out",
       {{"tailscale0", make_address("100.64.0.7")}, eth("10.1.1.1"), eth("192.168.3.3")},
       v4("100.64.0.7"),
       {"192.168.3.3", "10.1.1.1"}},
      {"172.16/12 edges and numeric order",
       {eth("172.32.0.1"), eth("172.15.0.1"), eth("172.31.255.1"), eth("172.16.0.1"), eth("10.0.0.10"),
        eth("10.0.0.2"), eth("100.0.0.1"), eth("9.0.0.1")},
       std::nullopt,
       {"10.0.0.2", "10.0.0.10", "172.16.0.1", "172.31.255.1", "9.0.0.1", "100.0.0.1", "172.15.0.1", "172.32.0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(rank_local_ips(c.records, c.primary), c.expected);
  }
}

TEST(LocalIps, VirtualAdapterNames) {
  struct Case {
    const char* name;
    bool virtual_;
  };
  // The prefix "br-" alone does not make an adapter virtual: br-bridge0 is, br-5f1c is not.
  const Case cases[] = {
      {"vEthernet (Default Switch)", true}, {"VirtualBox Host-Only Network", true}, {"vmnet8", true},
      {"Hyper-V Virtual Ethernet Adapter", true}, {"ZeroTier One", true},   {"Loopback Pseudo-Interface 1", true},
      {"br-bridge0", true},                 {"utun3", true},                {"eth0", false},
      {"enp0s31f6", false},                 {"wlan0", false},               {"br-5f1c", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_virtual_adapter(c.name), c.virtual_);
  }
}

TEST(LocalIps, ComparatorIsAStrictOrder) {
  // The primary is from 10/8, a class that ranks below 192.168/16, so its first place in the list
  // comes only from being primary.
  auto primary = v4("10.0.0.5");
  std::vector<asio::ip::address> all = {make_address("10.0.0.5"),   make_address("192.168.0.1"),
                                        make_address("10.0.0.2"),    make_address("172.16.0.1"),
                                        make_address("8.8.4.4"),     make_address("::1"),
                                        make_address("2001:db8::1")};
  for (std::size_t i = 0; i < all.size(); ++i) {
    // An address must not sort before itself, the primary included; std::sort has undefined
    // behaviour with a comparator that breaks this.
    EXPECT_FALSE(compare_local_ips(all[i], all[i], primary)) << all[i];
    for (std::size_t j = 0; j < all.size(); ++j) {
      if (i == j) continue;
      // Listed best first: every earlier address sorts before every later one.
      EXPECT_EQ(compare_local_ips(all[i], all[j], primary), i < j) << all[i] << " vs " << all[j];
    }
  }
}

TEST(LocalIps, SkippedSubnets) {
  EXPECT_TRUE(is_skipped_subnet_ip(make_address_v4("192.168.56.10"), std::nullopt));
  // A primary elsewhere does not rescue the address; in the next check the address is itself the
  // primary and is kept.
  EXPECT_TRUE(is_skipped_subnet_ip(make_address_v4("192.168.99.10"), v4("192.168.1.1")));
  EXPECT_FALSE(is_skipped_subnet_ip(make_address_v4("192.168.99.10"), v4("192.168.99.10")));
  EXPECT_FALSE(is_skipped_subnet_ip(make_address_v4("192.168.57.10"), std::nullopt));
}

TEST(LocalIps, MachineEnumerationAndRouteProbe) {
  // The loopback interface is always there and never listed.
  auto records = adapter_addresses();
  bool has_loopback = false;
  for (const auto& r : records) has_loopback |= r.addr == make_address("127.0.0.1");
  EXPECT_TRUE(has_loopback);
  // The route towards a loopback target leaves from 127.x: no primary.
  EXPECT_EQ(primary_local_ip(make_address_v4("127.0.0.1")), std::nullopt);
  for (const auto& text : rank_local_ips(records, std::nullopt)) {
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    EXPECT_NE(text.rfind("127.", 0), 0u) << text;
  }
}

}  // namespace
}  // namespace qf::app::transport
