// The peer table: every other device this device knows how to reach (found
// by mDNS, said hello or answered a probe, or a member of one of its groups),
// kept in memory only and keyed by device id.
//
// upsert_peer merges what a discoverer learned into the table (addresses
// newest first, at most 6 after an update; the source changes only to
// "mdns"; names cut to 64 characters), upsert_discovered_peer keeps few
// strangers in it: at most 256 found by mDNS and 256 known from a hello,
// besides the devices the user added by address and those pinned by an
// exchange under way (PeerPins); peer_is_online answers whether the device
// gave a sign of life in the last 45,000 ms.
//
// Thread safety: upsert_peer, upsert_discovered_peer and peer_is_online take
// the peer-table lock of the shared state themselves; a caller that holds it
// must not call them (use merge_peer and is_online_at on the locked table
// instead). Where the configuration lock is needed as well, it is taken
// first. PeerPins has a lock of its own, the innermost of the state: the cap
// reads it under the other two, and nothing is taken under it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
// At most this many strangers of each kind are kept: devices in none of
// this device's groups, known only because they announced themselves by
// mDNS (one budget) or said hello (another), so that a flood of one kind
// cannot push out what the other lists. Anyone on the network can make up
// such devices by the thousand, and each would stay in memory and in every
// state snapshot; a few hundred is more devices than a network a person
// joins holds.
inline constexpr std::size_t kMaxStrangerPeers = 256;
// Ids are UUIDs, 36 bytes. A hello or an announcement with a longer id than
// this is no real device's and is not recorded: cutting it would make it
// another id, one no device answers to.
inline constexpr std::size_t kMaxPeerIdBytes = 64;
// A device names itself with at most 40 characters (text::kMaxLabelChars),
// and one that took its host's name keeps one DNS label (at most 63
// bytes). A name a device announces is cut to this many characters (never
// inside one, text::first_chars), not refused: a real device with a longer
// name from another version must still be listed and reachable, and the
// name is only shown. With the platform's bound, an entry stays near 1 KiB
// and a full table's snapshot well under 1 MiB.
inline constexpr std::size_t kMaxPeerNameChars = 64;
// Platforms are short words ("linux", "windows"); cut like names.
inline constexpr std::size_t kMaxPeerPlatformChars = 16;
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
  // "mdns", "hello" (said hello here, no more), "manual" (the user added its
  // address) or "group"
  std::string source;
  UnixMillis last_seen = 0;
  std::optional<bool> last_ok;    // outcome of the latest direct exchange
  std::optional<std::string> last_error;
  std::optional<std::string> mdns_name;  // full DNS-SD service name
  UnixMillis online_at = 0;       // latest sign of life
  UnixMillis presence_at = 0;     // latest group message, or when added to a group
  // The device answered at an address the user gave (add_peer, or the probe
  // of a saved manual address at start): the strangers' cap keeps it. Set
  // by those answers alone, so a flood can make no more such entries.
  bool added_by_user = false;

  friend bool operator==(const Peer&, const Peer&) = default;
};

using PeerTable = std::unordered_map<std::string, Peer>;

// Cleans a name a device announced and its platform (text::clean_name:
// no direction or other controls) and cuts them to kMaxPeerNameChars and
// kMaxPeerPlatformChars characters (never inside a character): what is
// kept of any device that made itself known on the network.
void cut_announced_texts(std::string& name, std::string& platform);

// A name another device gave itself, as cut_announced_texts keeps it.
std::string clean_announced_name(std::string_view name);

// The merge rule of upsert_peer on a table the caller has locked:
// - the name is cut to kMaxPeerNameChars characters and the platform to
//   kMaxPeerPlatformChars first;
// - a new id is inserted so (its address list is not cut);
// - a known id takes the new name, platform and last_seen; its addresses
//   become the new ones followed by the old ones not already listed, cut to
//   6; when the new source is exactly "mdns", source and mdns_name take the
//   new values (an absent name clears the old one); added_by_user, once
//   set, stays; everything else stays.
void merge_peer(PeerTable& table, Peer peer);

// merge_peer under the peer-table lock.
void upsert_peer(AppState& state, Peer peer);

// Devices the strangers' cap must keep for now, whatever their budget: a
// device with a nearby request under way in either direction (the
// invitations module pins it while the request lives). A device is pinned
// while at least one Pin for its id exists; the id need not be in the table
// yet. Pins are few: each stands for an exchange the user or a bounded list
// keeps.
class PeerPins {
  struct Core {
    std::mutex mu;
    std::map<std::string, std::size_t, std::less<>> counts;
  };

 public:
  class Pin {
   public:
    Pin() = default;
    Pin(Pin&& other) noexcept = default;
    Pin& operator=(Pin&& other) noexcept;
    ~Pin();

   private:
    friend class PeerPins;
    Pin(std::shared_ptr<Core> core, std::string id) : core_(std::move(core)), id_(std::move(id)) {}
    void release();
    std::shared_ptr<Core> core_;
    std::string id_;
  };

  PeerPins() : core_(std::make_shared<Core>()) {}
  PeerPins(const PeerPins&) = delete;
  PeerPins& operator=(const PeerPins&) = delete;

  Pin pin(std::string id);
  bool pinned(std::string_view id) const;

 private:
  std::shared_ptr<Core> core_;
};

// What upsert_discovered_peer did.
struct Sighting {
  bool recorded = false;  // false: the id is longer than kMaxPeerIdBytes, nothing changed
  // The window's view of the device changed: a new entry, or another name,
  // platform or address list (a later last_seen alone does not count).
  bool shown_changed = false;
  bool member = false;  // a group of the configuration lists the device
};

// upsert_peer for a device that made itself known on the network (a hello,
// an mDNS announcement), which anyone can make up. An id over
// kMaxPeerIdBytes is refused. When the entry is new or its source changed,
// each budget is held: of the strangers (entries of devices no group of the
// configuration lists as a member, whose source is not "group") that are
// neither added by the user (added_by_user) nor pinned (PeerPins), those
// with the source "mdns" and the others each number at most 256, the one
// seen least recently (smallest last_seen) leaving first. Members are never
// dropped: a device counts as one from the moment a group lists it,
// whatever its entry's source. A sighting under a member's id proves
// nothing: the member's listed addresses keep their places, and an address
// the sighting names goes behind them, on a full list in the place of the
// last one the member has not proved (its groups' stored addresses, saved
// from greetings sealed with a group's key). Takes the configuration lock, then the
// peer-table lock (then the pins' own): the caller holds none.
Sighting upsert_discovered_peer(AppState& state, Peer peer);

// True when a group of `config` lists `device_id` as a member.
bool is_group_member(const storage::Config& config, std::string_view device_id);

// The addresses a member proved itself at: those its groups saved for it
// (from greetings sealed with a group's key, and the join's exchange), in
// the order of the groups and of each record; an address may be listed
// twice.
std::vector<SocketAddr> proven_addrs(const storage::Config& config, std::string_view device_id);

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
