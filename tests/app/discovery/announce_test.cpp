// What this device announces and how announcements of others are read:
// TXT entries, the usable addresses of a resolved device, and which local
// addresses stay out of the responder.
#include <gtest/gtest.h>

#include "app/discovery/avahi_responder.h"
#include "app/discovery/discovery.h"

namespace qf::app::discovery {
namespace {

using asio::ip::make_address;
using asio::ip::make_address_v4;

// Fixes both the entry order and the bytes built from it, so a reordering in build_txt fails at
// the list comparison before the wire form is looked at.
TEST(Txt, EntriesInOrderAndTheirWireForm) {
  auto txt = build_txt("0b1c2d3e-4f50", "Kitchen PC", "linux");
  ASSERT_TRUE(txt.has_value());
  std::vector<TxtEntry> want = {{"id", "0b1c2d3e-4f50"}, {"name", "Kitchen PC"}, {"platform", "linux"}, {"v", "2"}};
  EXPECT_EQ(*txt, want);
  // The responder must send them in that order, each behind its length byte.
  std::string wire = avahi_txt_wire(*txt);
  // Each length byte counts key, equals sign and value but not itself: "id=" plus 13 characters is
  // 16, hence \x10, and 17 bytes with the prefix. The name entry is 15 and the platform entry 14.
  EXPECT_EQ(wire, std::string("\x10id=0b1c2d3e-4f50", 17) + "\x0fname=Kitchen PC" + "\x0eplatform=linux" +
                      std::string("\x03v=2", 4));
}

// One length byte can describe at most 255 bytes, so an oversized entry has to be an error rather
// than a cut-off name.
TEST(Txt, EntryOverTheLimitFailsRegistration) {
  struct Case {
    std::size_t name_bytes;
    bool ok;
  };
  // "name=" is 5 bytes, so a 250-byte name is the longest that fits.
  for (const Case c : {Case{250, true}, Case{251, false}, Case{4000, false}}) {
    SCOPED_TRACE(c.name_bytes);
    auto txt = build_txt("id", std::string(c.name_bytes, 'x'), "linux");
    EXPECT_EQ(txt.has_value(), c.ok);
    if (!txt) {
      // The error must say which entry was too long, since the id and platform go through the same
      // call.
      EXPECT_NE(txt.error().detail().find("name"), std::string::npos);
    }
  }
}

// "ID=abc" comes before "id=second", so a lookup of "id" in either case must return "abc": the
// first match wins. Only the first equals sign separates key from value, which leaves "a=b" for
// "eq".
TEST(Txt, LookupIgnoresCaseAndReadsBadValuesAsEmpty) {
  std::vector<RawTxt> txt = {parse_txt_string("ID=abc"), parse_txt_string("flag"),
                             parse_txt_string("bin=\xff\xfe"), parse_txt_string("eq=a=b"),
                             parse_txt_string("id=second")};
  struct Case {
    std::string key;
    // An absent key gives nullopt, while a key without a value, or with bytes that are not valid
    // UTF-8, gives an empty string. Callers can tell the two apart.
    std::optional<std::string> want;
  };
  for (const Case& c : {Case{"id", "abc"}, Case{"Id", "abc"}, Case{"flag", ""}, Case{"bin", ""},
                        Case{"eq", "a=b"}, Case{"name", std::nullopt}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(txt_lookup(txt, c.key), c.want);
  }
}

TEST(Names, FullServiceNameAndHostLabel) {
  EXPECT_EQ(full_service_name("0b1c2d3e-4f50"), "0b1c2d3e-4f50._marlicot._tcp.local.");
  // Only the leading "0b1c2d3e" of the id goes into the label; an id as short as "abc" is used
  // whole.
  EXPECT_EQ(host_label("0b1c2d3e-4f50-4617"), "marlicot-0b1c2d3e");
  EXPECT_EQ(host_label("abc"), "marlicot-abc");
}

// Builds an event as a responder would deliver it. The TXT strings go through parse_txt_string and
// the addresses keep the given order, so any sorting or filtering seen later comes from
// found_device.
ResolvedEvent resolved(std::vector<std::string> txt, std::vector<std::string> addrs, std::uint16_t port = 47845) {
  ResolvedEvent ev;
  ev.full_name = "peer._marlicot._tcp.local.";
  for (const auto& t : txt) ev.txt.push_back(parse_txt_string(t));
  for (const auto& a : addrs) ev.addrs.push_back(make_address(a));
  ev.port = port;
  return ev;
}

TEST(FoundDevice, ReadsAndFiltersResolvedEvents) {
  struct Case {
    const char* why;
    ResolvedEvent event;
    bool found;
    std::string name;
    std::string platform;
    std::vector<std::string> addrs;
  };
  const std::vector<Case> cases = {
      {"ranked by class, link-local dropped",
       resolved({"id=peer", "name=Desk", "platform=linux", "v=2"}, {"10.0.0.7", "169.254.3.3", "192.168.1.9"}),
       true, "Desk", "linux", {"192.168.1.9:47845", "10.0.0.7:47845"}},
      {"no name reads as ?, no platform as empty", resolved({"id=peer"}, {"10.0.0.7"}), true, "?", "",
       {"10.0.0.7:47845"}},
      {"the same address from two interfaces once", resolved({"id=peer"}, {"10.0.0.7", "10.0.0.7", "10.0.0.2"}, 9),
       true, "?", "", {"10.0.0.2:9", "10.0.0.7:9"}},
      {"no id", resolved({"name=Desk"}, {"10.0.0.7"}), false, "", "", {}},
      {"our own announcement", resolved({"id=self", "name=Me"}, {"10.0.0.7"}), false, "", "", {}},
      {"only IPv6", resolved({"id=peer"}, {"fe80::1", "2001:db8::1"}), false, "", "", {}},
      {"only loopback and link-local", resolved({"id=peer"}, {"127.0.0.1", "169.254.9.9"}), false, "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // "self" plays this device's own id, which is what makes the "id=self" row an echo to be
    // ignored. With no primary address, the order rests on class and number alone.
    auto d = found_device(c.event, "self", std::nullopt);
    // Must be an ASSERT: the checks below dereference d, which is empty if a device was expected
    // and none came.
    ASSERT_EQ(d.has_value(), c.found);
    if (!d) continue;
    EXPECT_EQ(d->id, "peer");
    EXPECT_EQ(d->name, c.name);
    EXPECT_EQ(d->platform, c.platform);
    EXPECT_EQ(d->full_name, "peer._marlicot._tcp.local.");
    EXPECT_EQ(socket_addr_texts(*d), c.addrs);
  }
}

TEST(FoundDevice, PrimaryAddressComesFirst) {
  auto d = found_device(resolved({"id=peer"}, {"192.168.1.9", "10.0.0.7"}), "self", make_address_v4("10.0.0.7"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(socket_addr_texts(*d), (std::vector<std::string>{"10.0.0.7:47845", "192.168.1.9:47845"}));
}

TEST(LocalAddresses, RankedListOfKeptAddresses) {
  // The last field is the same in every record, so differences in the results come from the
  // adapter name, the address and the primary.
  auto rec = [](const char* name, const char* addr) { return AdapterAddress{name, make_address(addr), 2}; };
  struct Case {
    const char* why;
    std::vector<AdapterAddress> records;
    std::optional<asio::ip::address_v4> primary;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"ranked, primary first, duplicates once",
       {rec("eth0", "100.64.1.1"), rec("eth0", "172.20.0.3"), rec("wlan0", "192.168.1.7"), rec("eth0", "10.0.0.2"),
        rec("eth0", "10.0.0.5"), rec("eth1", "192.168.1.7")},
       make_address_v4("10.0.0.5"),
       {"10.0.0.5", "192.168.1.7", "10.0.0.2", "172.20.0.3", "100.64.1.1"}},
      {"loopback, IPv6 and link-local dropped",
       {rec("lo", "127.0.0.1"), rec("eth0", "fe80::1"), rec("eth0", "169.254.3.3")}, std::nullopt, {}},
      {"virtual adapters dropped, even the primary",
       {rec("vEthernet (WSL)", "172.28.0.1"), rec("Tailscale", "100.101.102.103"), rec("docker0", "172.17.0.1"),
        rec("eth0", "192.168.1.4")},
       make_address_v4("100.101.102.103"),
       {"192.168.1.4"}},
      {"host-only subnets dropped unless primary",
       {rec("eth1", "192.168.56.1"), rec("eth2", "192.168.99.3"), rec("eth3", "192.168.57.1")},
       make_address_v4("192.168.99.3"),
       {"192.168.99.3", "192.168.57.1"}},
      {"class 2 is 172.16-31 only",
       {rec("a", "172.32.0.1"), rec("b", "172.15.0.1"), rec("c", "172.31.255.1"), rec("d", "172.16.0.1")},
       std::nullopt,
       {"172.16.0.1", "172.31.255.1", "172.15.0.1", "172.32.0.1"}},
      {"by number, not by text", {rec("a", "10.0.0.10"), rec("b", "10.0.0.2")}, std::nullopt,
       {"10.0.0.2", "10.0.0.10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Compares whole lists, so order, duplicates and unwanted extras are all checked at once.
    EXPECT_EQ(rank_local_ips(c.records, c.primary), c.want);
  }
}

// This filter is not the reverse of rank_local_ips: loopback and the link-local fe80::1 on eth0
// are missing from the ranked list, yet they are not excluded here either.
TEST(LocalAddresses, ExcludedFromTheResponder) {
  // eth0 carries both a host-only and an ordinary address, which shows that a host-only match
  // excludes the single address and not its whole adapter.
  std::vector<AdapterAddress> adapters = {
      {"docker0", make_address("172.17.0.1"), 3},   {"docker0", make_address("fe80::42"), 3},
      {"eth0", make_address("192.168.56.10"), 2},   {"eth0", make_address("192.168.1.4"), 2},
      {"eth0", make_address("fe80::1"), 2},         {"lo", make_address("127.0.0.1"), 1},
      {"eth1", make_address("192.168.99.7"), 4},
  };
  auto excluded = excluded_addresses(adapters, make_address_v4("192.168.99.7"));
  std::vector<std::string> got;
  // Joining name and address makes a failure show which adapter a record came from; the results
  // are expected in input order.
  for (const auto& r : excluded) got.push_back(r.name + " " + r.addr.to_string());
  // Both families of a virtual adapter; a host-only address unless primary;
  // loopback is not excluded as such.
  EXPECT_EQ(got, (std::vector<std::string>{"docker0 172.17.0.1", "docker0 fe80::42", "eth0 192.168.56.10"}));
}

}  // namespace
}  // namespace qf::app::discovery
