// The peer table: every other device this device knows how to reach (found
// by mDNS, said hello or answered a probe, or a member of one of its groups),
// kept in memory only and keyed by device id.
//
// upsert_peer merges what a discoverer learned into the table (addresses
// newest first, at most 6 after an update; the source changes only to
// "mdns"), upsert_discovered_peer keeps at most 256 strangers in it;
// peer_is_online answers whether the device gave a sign of life in the last
// 45,000 ms.
//
// Thread safety: upsert_peer, upsert_discovered_peer and peer_is_online take
// the peer-table lock of the shared state themselves; a caller that holds it
// must not call them (use merge_peer and is_online_at on the locked table
// instead). Where the configuration lock is needed as well, it is taken
// first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/ip/address.hpp>

#include "core/json/json.h"
#include "core/time/clock.h"

namespace qf::app::storage {
struct Config;
}

namespace qf::app {

struct AppState;

inline constexpr std::size_t kMaxPeerAddrs = 6;
// At most this many strangers are kept: devices in none of this device's
// groups, known only because they said hello or announced themselves by
// mDNS. Anyone on the network can make up such devices by the thousand,
// and each would stay in memory and in every state snapshot; a few hundred
// is more devices than a network a person joins holds.
inline constexpr std::size_t kMaxStrangerPeers = 256;
// A device counts as online for this long after its online_at.
inline constexpr UnixMillis kOnlineWindowMs = 45'000;

// An IPv4 address and port, or an IPv6 address (its scope id inside
// asio's address_v6), port and flow information. Equal when every part is.
struct SocketAddr {
  asio::ip::address ip;
  std::uint16_t port = 0;
  std::uint32_t flow_info = 0;  // IPv6 only

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// "1.2.3.4:80", "[::1]:80", "[fe80::1%3]:80" (the scope id in decimal when
// it is not 0; flow information is not written).
std::string format_socket_addr(const SocketAddr& addr);

// The same forms back; none for anything else (a name, a missing or
// out-of-range port, brackets around IPv4, IPv6 without brackets).
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

// One known device. The fields down to mdns_name form the JSON view; the
// ones after it exist only in memory.
struct Peer {
  std::string id;
  std::string name;
  std::string platform;
  std::vector<SocketAddr> addrs;  // newest first
  std::string source;             // "mdns", "manual" or "group"
  UnixMillis last_seen = 0;
  std::optional<bool> last_ok;    // outcome of the latest direct exchange
  std::optional<std::string> last_error;
  std::optional<std::string> mdns_name;  // full DNS-SD service name
  UnixMillis online_at = 0;       // latest sign of life
  UnixMillis presence_at = 0;     // latest group message, or when added to a group

  friend bool operator==(const Peer&, const Peer&) = default;
};

using PeerTable = std::unordered_map<std::string, Peer>;

// The merge rule of upsert_peer on a table the caller has locked:
// - a new id is inserted unchanged (its address list is not cut);
// - a known id takes the new name, platform and last_seen; its addresses
//   become the new ones followed by the old ones not already listed, cut to
//   6; when the new source is exactly "mdns", source and mdns_name take the
//   new values (an absent name clears the old one); everything else stays.
void merge_peer(PeerTable& table, Peer peer);

// merge_peer under the peer-table lock.
void upsert_peer(AppState& state, Peer peer);

// upsert_peer for a device that made itself known on the network (a hello,
// an mDNS announcement), which anyone can make up: when it adds a new entry
// and the table then holds more than 256 strangers (entries whose source is
// not "group", of devices no group of the configuration lists as a member),
// the stranger seen least recently (smallest last_seen) leaves. Members are
// never dropped: a device counts as one from the moment a group lists it,
// whatever its entry's source. Takes the configuration lock, then the
// peer-table lock: the caller holds neither.
void upsert_discovered_peer(AppState& state, Peer peer);

// True when a group of `config` lists `device_id` as a member.
bool is_group_member(const storage::Config& config, std::string_view device_id);

// True when less than 45,000 ms passed since `online_at`; an online_at in
// the future counts as 0 ms ago.
bool is_online_at(UnixMillis online_at, UnixMillis now);

// True when the table holds the id and it is online by the state's clock.
bool peer_is_online(AppState& state, std::string_view id);

// The JSON view: "id", "name", "platform", "addrs" (texts), "source",
// "last_seen", "last_ok" (null when absent), "last_error" (null when
// absent). mdns_name, online_at and presence_at are never written.
void write_peer(json::Writer& writer, const Peer& peer);
std::string serialize_peer(const Peer& peer);

}  // namespace qf::app
