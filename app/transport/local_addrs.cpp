// This machine's addresses: the primary route address and the ranked list of
// addresses worth showing to the user and to other devices.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "app/transport/transport.h"
#include "core/text/unicode.h"

namespace qf::app::transport {
namespace {

// Parts of interface names that belong to hypervisors, containers, VPNs and
// loopback; their addresses are useless to other devices on the network.
// "virbr" (libvirt bridges) and "veth" (container pairs) are Linux names.
constexpr std::array<std::string_view, 17> kVirtualFragments = {
    "vethernet", "wsl",    "hyper-v", "virtualbox", "vbox",      "vmware",   "vmnet", "docker", "utun",
    "awdl",      "llw",    "bridge",  "tailscale",  "zerotier",  "loopback", "virbr", "veth"};

std::uint32_t as_number(const asio::ip::address_v4& a) { return a.to_uint(); }

int rank_class(const asio::ip::address& a) {
  if (!a.is_v4()) return 4;
  auto b = a.to_v4().to_bytes();
  if (b[0] == 192 && b[1] == 168) return 0;
  if (b[0] == 10) return 1;
  if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return 2;
  return 3;
}

// With no primary known this is false for every address, so ranking falls back to class and
// number.
bool is_primary(const asio::ip::address& a, std::optional<asio::ip::address_v4> primary) {
  return primary && a.is_v4() && a.to_v4() == *primary;
}

}  // namespace

// Asks the kernel which source address it would use to reach `target`. Empty when the socket, the
// route lookup or the address check fails; callers then work without a primary.
std::optional<asio::ip::address_v4> primary_local_ip(asio::ip::address_v4 target) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<asio::ip::address_v4> result;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // The wildcard address with port 0 leaves the choice of source address to connect();
  // getsockname() then overwrites `local` with the result.
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  remote.sin_addr.s_addr = htonl(target.to_uint());
  socklen_t len = sizeof(local);
  // Connecting a UDP socket only picks the route and the local address;
  // nothing is ever sent on this socket.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
    asio::ip::address_v4 addr(ntohl(local.sin_addr.s_addr));
    // A loopback source, as a 127.x target would give, is no address another device could reach.
    if (!addr.is_unspecified() && addr.to_bytes()[0] != 127) result = addr;
  }
  ::close(fd);
  return result;
}

// Matches a fragment anywhere in the name, ignoring ASCII case: "vEthernet (WSL)" and "docker0"
// both match. Entries in the table must be lower case, since only the name is lowered.
bool is_virtual_adapter(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  return std::any_of(kVirtualFragments.begin(), kVirtualFragments.end(),
                     [&](std::string_view f) { return lower.find(f) != std::string::npos; });
}

bool is_skipped_subnet_ip(asio::ip::address_v4 addr, std::optional<asio::ip::address_v4> primary) {
  auto b = addr.to_bytes();
  bool host_only = b[0] == 192 && b[1] == 168 && (b[2] == 56 || b[2] == 99);
  return host_only && !(primary && *primary == addr);
}

// Being primary lifts only the subnet rule: a primary address on an adapter named "utun3" is still
// dropped.
std::optional<asio::ip::address_v4> keep_local_ip(const AdapterAddress& record,
                                                  std::optional<asio::ip::address_v4> primary) {
  if (record.addr.is_loopback()) return std::nullopt;
  if (is_virtual_adapter(record.name)) return std::nullopt;
  if (!record.addr.is_v4()) return std::nullopt;
  auto v4 = record.addr.to_v4();
  auto b = v4.to_bytes();
  // IPv4 link-local addresses, self-assigned and not routed beyond the link.
  if (b[0] == 169 && b[1] == 254) return std::nullopt;
  if (is_skipped_subnet_ip(v4, primary)) return std::nullopt;
  return v4;
}

// A strict ordering, as the sort requires: primary first, then class, then numeric value. Neither
// of two equal IPv4 addresses precedes the other.
bool compare_local_ips(const asio::ip::address& x, const asio::ip::address& y,
                       std::optional<asio::ip::address_v4> primary) {
  int xp = is_primary(x, primary) ? 0 : 1;
  int yp = is_primary(y, primary) ? 0 : 1;
  if (xp != yp) return xp < yp;
  int xc = rank_class(x);
  int yc = rank_class(y);
  if (xc != yc) return xc < yc;
  if (x.is_v4() != y.is_v4()) return x.is_v4();
  // Both addresses are of one family by now, which matters because to_v4() and to_v6() throw on
  // the wrong one.
  if (x.is_v4()) return as_number(x.to_v4()) < as_number(y.to_v4());
  return x.to_v6().to_bytes() < y.to_v6().to_bytes();
}

std::vector<std::string> rank_local_ips(const std::vector<AdapterAddress>& records,
                                        std::optional<asio::ip::address_v4> primary) {
  std::vector<asio::ip::address> kept;
  for (const auto& record : records) {
    if (auto v4 = keep_local_ip(record, primary)) kept.emplace_back(*v4);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [&](const auto& x, const auto& y) { return compare_local_ips(x, y, primary); });
  // unique() drops only neighbouring repeats, so it relies on the sort above.
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  std::vector<std::string> texts;
  texts.reserve(kept.size());
  for (const auto& a : kept) texts.push_back(a.to_string());
  return texts;
}

// One record per address, so an interface with several appears several times. A failed query gives
// an empty list, just like a machine with no addresses.
std::vector<AdapterAddress> adapter_addresses() {
  std::vector<AdapterAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface entry can lack an address, so the null test must precede any look at its
    // family.
    if (it->ifa_addr == nullptr || (it->ifa_flags & IFF_UP) == 0) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      out.push_back({it->ifa_name, asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)), ::if_nametoindex(it->ifa_name)});
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, bytes.size());
      // The scope id keeps link-local IPv6 addresses tied to their interface; the same fe80::
      // address may exist on several.
      out.push_back({it->ifa_name, asio::ip::address_v6(bytes, sin6->sin6_scope_id), ::if_nametoindex(it->ifa_name)});
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<std::string> local_ips() { return rank_local_ips(adapter_addresses(), primary_local_ip()); }

}  // namespace qf::app::transport
