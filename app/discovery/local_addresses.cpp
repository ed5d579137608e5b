/*
 * Builds the list of IPv4 addresses to announce, best first. local_ips takes two readings from the
 * system, the adapter list and the source address of the default route, and hands both to
 * rank_local_ips, which makes no system calls. There each record passes keep_local_ip, and the
 * survivors are sorted by compare_local_ips, stripped of duplicates and turned into text. The
 * primary address only exempts itself from the host-only rule and sorts first: when no kept record
 * carries it, it is not added.
 */
#include "app/discovery/local_addresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <tuple>

namespace qf::app::discovery {
namespace {

// Entries must be lower case, since they are searched for in a lower-cased name. They match
// anywhere in it, so "docker" also catches "docker0".
constexpr std::array<std::string_view, 15> kVirtualFragments = {
    "vethernet", "wsl",    "hyper-v", "virtualbox", "vbox",      "vmware",   "vmnet",   "docker",
    "utun",      "awdl",   "llw",     "bridge",     "tailscale", "zerotier", "loopback"};

// Any stable public address works: connecting a UDP socket only makes the
// kernel choose the route and the source address.
constexpr std::uint32_t kRouteProbeTarget = 0x01010101;  // 1.1.1.1
constexpr std::uint16_t kRouteProbePort = 80;

int rank_class(const asio::ip::address& a) {
  if (!a.is_v4()) return 4;
  auto b = a.to_v4().to_bytes();
  if (b[0] == 192 && b[1] == 168) return 0;
  if (b[0] == 10) return 1;
  if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return 2;
  return 3;
}

bool is_link_local_v4(const asio::ip::address_v4& a) {
  auto b = a.to_bytes();
  return b[0] == 169 && b[1] == 254;
}

}  // namespace

std::optional<asio::ip::address_v4> primary_local_ip() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<asio::ip::address_v4> result;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(kRouteProbePort);
  target.sin_addr.s_addr = htonl(kRouteProbeTarget);
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  // The order matters: the local address is still unspecified after the bind to port 0, and only
  // connect makes the kernel fill in the source that getsockname reads. A failing step skips the
  // rest and leaves the result empty, yet the socket is closed either way.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
    asio::ip::address_v4 a(ntohl(local.sin_addr.s_addr));
    if (!a.is_unspecified() && !a.is_loopback()) result = a;
  }
  ::close(fd);
  return result;
}

std::vector<AdapterAddress> adapter_addresses() {
  std::vector<AdapterAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is checked before its
    // family is read.
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr || !(it->ifa_flags & IFF_UP)) continue;
    AdapterAddress rec;
    rec.name = it->ifa_name;
    rec.index = ::if_nametoindex(it->ifa_name);
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      rec.addr = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, bytes.size());
      // The scope id ties a link-local IPv6 address to its interface; the bytes alone would not.
      rec.addr = asio::ip::address_v6(bytes, sin6->sin6_scope_id);
    } else {
      continue;
    }
    out.push_back(std::move(rec));
  }
  ::freeifaddrs(list);
  return out;
}

bool is_virtual_adapter(std::string_view name) {
  std::string lower(name);
  // Passing a negative char to tolower is undefined, hence the cast to unsigned char first.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::any_of(kVirtualFragments.begin(), kVirtualFragments.end(),
                     [&](std::string_view f) { return lower.find(f) != std::string::npos; });
}

bool is_skipped_subnet_ip(const asio::ip::address_v4& addr,
                          const std::optional<asio::ip::address_v4>& primary) {
  auto b = addr.to_bytes();
  bool host_only = b[0] == 192 && b[1] == 168 && (b[2] == 56 || b[2] == 99);
  return host_only && !(primary && *primary == addr);
}

bool compare_local_ips(const asio::ip::address& x, const asio::ip::address& y,
                       const std::optional<asio::ip::address_v4>& primary) {
  auto not_primary = [&](const asio::ip::address& a) {
    return (primary && a.is_v4() && a.to_v4() == *primary) ? 0 : 1;
  };
  auto key = [&](const asio::ip::address& a) { return std::make_tuple(not_primary(a), rank_class(a)); };
  if (key(x) != key(y)) return key(x) < key(y);
  if (x.is_v4() != y.is_v4()) return x.is_v4();
  if (x.is_v4()) return x.to_v4().to_uint() < y.to_v4().to_uint();
  return x.to_v6().to_bytes() < y.to_v6().to_bytes();
}

std::optional<asio::ip::address_v4> keep_local_ip(const AdapterAddress& record,
                                                  const std::optional<asio::ip::address_v4>& primary) {
  if (record.addr.is_loopback()) return std::nullopt;
  // The primary address gets no exemption here: one on a tunnel such as "utun3" is dropped too.
  if (is_virtual_adapter(record.name)) return std::nullopt;
  if (!record.addr.is_v4()) return std::nullopt;
  auto v4 = record.addr.to_v4();
  if (is_link_local_v4(v4)) return std::nullopt;
  if (is_skipped_subnet_ip(v4, primary)) return std::nullopt;
  return v4;
}

std::vector<std::string> rank_local_ips(const std::vector<AdapterAddress>& records,
                                        const std::optional<asio::ip::address_v4>& primary) {
  std::vector<asio::ip::address> kept;
  for (const auto& r : records) {
    if (auto a = keep_local_ip(r, primary)) kept.emplace_back(*a);
  }
  std::stable_sort(kept.begin(), kept.end(), [&](const auto& x, const auto& y) {
    return compare_local_ips(x, y, primary);
  });
  // unique removes only neighbours; the sort has put equal addresses side by side.
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (const auto& a : kept) out.push_back(a.to_string());
  return out;
}

// Without a route there is no primary: the list is still built, by class and number alone.
std::vector<std::string> local_ips() { return rank_local_ips(adapter_addresses(), primary_local_ip()); }

}  // namespace qf::app::discovery
