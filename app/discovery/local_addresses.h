// This machine's addresses as the local network sees them: the address the
// default route would use, every unicast adapter address with its adapter's
// name, the list of IPv4 addresses worth announcing (best first), and the
// rules that list is built with (virtual adapters, host-only subnets,
// ranking). Discovery uses them to decide what to announce and to notice a
// changed network.
//
// Thread safety: plain functions without shared state; any thread.
// Errors: none are reported; a failing system call yields an empty answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

namespace qf::app::discovery {

// One unicast address of one adapter, as the system lists them.
struct AdapterAddress {
  std::string name;     // the interface name ("eth0", "docker0", "lan0")
  unsigned index = 0;   // the interface index
  asio::ip::address addr;
};

// The IPv4 address the system would send Internet traffic from; none when
// there is no route (connecting a UDP socket picks the route and sends
// nothing).
std::optional<asio::ip::address_v4> primary_local_ip();

// Every unicast address of every adapter that is up, both families, in the
// system's order. Empty when the enumeration fails.
std::vector<AdapterAddress> adapter_addresses();

// True when the lower-cased name contains one of the fragments that mark
// virtual adapters (hypervisors, containers, tunnels, bridges, loopback).
bool is_virtual_adapter(std::string_view name);

// True for 192.168.56.0/24 and 192.168.99.0/24 (host-only networks of
// hypervisors) unless the address is the primary route address.
bool is_skipped_subnet_ip(const asio::ip::address_v4& addr,
                          const std::optional<asio::ip::address_v4>& primary);

// Whether x sorts before y: the primary address first, then 192.168/16,
// 10/8, 172.16/12, other IPv4, IPv6; within a class by number.
bool compare_local_ips(const asio::ip::address& x, const asio::ip::address& y,
                       const std::optional<asio::ip::address_v4>& primary);

// The filter of local_ips for one record: the address when it is kept.
std::optional<asio::ip::address_v4> keep_local_ip(
    const AdapterAddress& record, const std::optional<asio::ip::address_v4>& primary);

// local_ips on given inputs: kept addresses, ranked, without duplicates, as
// dotted decimal texts.
std::vector<std::string> rank_local_ips(const std::vector<AdapterAddress>& records,
                                        const std::optional<asio::ip::address_v4>& primary);

// rank_local_ips on this machine's adapters and primary address.
std::vector<std::string> local_ips();

}  // namespace qf::app::discovery
