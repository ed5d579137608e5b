#include "app/state/peers.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "app/state/app_state.h"
#include "core/text/unicode.h"

namespace qf::app {
namespace {

// 1 to 5 decimal digits, at most the given maximum.
template <class T>
std::optional<T> parse_decimal(std::string_view s, std::size_t max_digits) {
  if (s.empty() || s.size() > max_digits) return std::nullopt;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string format_socket_addr(const SocketAddr& addr) {
  std::string port = std::to_string(addr.port);
  if (addr.ip.is_v4()) return addr.ip.to_v4().to_string() + ":" + port;
  asio::ip::address_v6 v6 = addr.ip.to_v6();
  const unsigned long scope = v6.scope_id();
  // asio would write the scope as an interface name; the text form is the
  // number, so print the bare address and add the scope ourselves.
  v6.scope_id(0);
  std::string out = "[" + v6.to_string();
  if (scope != 0) out += "%" + std::to_string(scope);
  return out + "]:" + port;
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  SocketAddr out;
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    std::optional<std::uint32_t> scope = 0;
    if (auto pct = host.find('%'); pct != std::string_view::npos) {
      scope = parse_decimal<std::uint32_t>(host.substr(pct + 1), 10);
      if (!scope) return std::nullopt;
      host = host.substr(0, pct);
    }
    asio::error_code ec;
    auto v6 = asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    v6.scope_id(*scope);
    out.ip = v6;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    asio::error_code ec;
    auto v4 = asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return std::nullopt;
    out.ip = v4;
  }
  auto number = parse_decimal<std::uint32_t>(port, 5);
  if (!number || *number > 65535) return std::nullopt;
  out.port = static_cast<std::uint16_t>(*number);
  return out;
}

void cut_announced_texts(std::string& name, std::string& platform) {
  name = clean_announced_name(name);
  platform = text::clean_name(platform, kMaxPeerPlatformChars);
}

std::string clean_announced_name(std::string_view name) { return text::clean_name(name, kMaxPeerNameChars); }

void merge_peer(PeerTable& table, Peer peer) {
  // Cleaned and cut before anything is kept: a hello may name its device
  // with up to the frame head's whole JSON section.
  cut_announced_texts(peer.name, peer.platform);
  auto it = table.find(peer.id);
  if (it == table.end()) {
    std::string id = peer.id;
    table.emplace(std::move(id), std::move(peer));
    return;
  }
  Peer& old = it->second;
  old.name = std::move(peer.name);
  old.platform = std::move(peer.platform);
  old.last_seen = peer.last_seen;

  std::vector<SocketAddr> addrs;
  addrs.reserve(peer.addrs.size() + old.addrs.size());
  for (auto* list : {&peer.addrs, &old.addrs}) {
    for (const auto& a : *list) {
      if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
    }
  }
  if (addrs.size() > kMaxPeerAddrs) addrs.resize(kMaxPeerAddrs);
  old.addrs = std::move(addrs);

  old.added_by_user = old.added_by_user || peer.added_by_user;

  // Only mDNS may change how a device is known: a later hello or group
  // message must not hide the service name that its withdrawal is matched on.
  if (peer.source == "mdns") {
    old.source = std::move(peer.source);
    old.mdns_name = std::move(peer.mdns_name);
  }
}

bool is_group_member(const storage::Config& config, std::string_view device_id) {
  return std::any_of(config.groups.begin(), config.groups.end(), [&](const storage::Group& g) {
    return std::any_of(g.members.begin(), g.members.end(), [&](const storage::Member& m) { return m.id == device_id; });
  });
}

PeerPins::Pin& PeerPins::Pin::operator=(Pin&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    id_ = std::move(other.id_);
  }
  return *this;
}

PeerPins::Pin::~Pin() { release(); }

void PeerPins::Pin::release() {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mu);
    auto it = core_->counts.find(id_);
    if (it != core_->counts.end() && --it->second == 0) core_->counts.erase(it);
  }
  core_.reset();
}

PeerPins::Pin PeerPins::pin(std::string id) {
  {
    std::lock_guard lock(core_->mu);
    ++core_->counts[id];
  }
  return Pin(core_, std::move(id));
}

bool PeerPins::pinned(std::string_view id) const {
  std::lock_guard lock(core_->mu);
  return core_->counts.find(id) != core_->counts.end();
}

namespace {

enum class Budget { kNone, kMdns, kHello };

// Holds both strangers' budgets: drops the strangers seen least recently of
// a budget until at most kMaxStrangerPeers are left in it. Members, devices
// the user added and pinned devices count in no budget. (Not every device at
// an address the user added: an mDNS announcement may claim any address.)
void keep_few_strangers(PeerTable& table, const storage::Config& config, const PeerPins& pins) {
  std::unordered_set<std::string_view> members;
  for (const auto& group : config.groups) {
    for (const auto& member : group.members) members.insert(member.id);
  }
  auto budget_of = [&](const Peer& p) {
    if (p.source == "group" || members.contains(p.id)) return Budget::kNone;
    if (p.added_by_user || pins.pinned(p.id)) return Budget::kNone;
    return p.source == "mdns" ? Budget::kMdns : Budget::kHello;
  };
  std::size_t mdns = 0;
  std::size_t hello = 0;
  for (const auto& [id, p] : table) {
    const Budget b = budget_of(p);
    if (b == Budget::kMdns) ++mdns;
    if (b == Budget::kHello) ++hello;
  }
  for (auto [budget, count] : {std::pair{Budget::kMdns, &mdns}, std::pair{Budget::kHello, &hello}}) {
    while (*count > kMaxStrangerPeers) {
      auto stalest = table.end();
      for (auto it = table.begin(); it != table.end(); ++it) {
        if (budget_of(it->second) != budget) continue;
        if (stalest == table.end() || it->second.last_seen < stalest->second.last_seen) stalest = it;
      }
      table.erase(stalest);
      --*count;
    }
  }
}

}  // namespace

void upsert_peer(AppState& state, Peer peer) {
  auto table = state.peers.lock();
  merge_peer(*table, std::move(peer));
}

std::vector<SocketAddr> proven_addrs(const storage::Config& config, std::string_view device_id) {
  std::vector<SocketAddr> out;
  for (const auto& group : config.groups) {
    for (const auto& member : group.members) {
      if (member.id != device_id) continue;
      for (const auto& text : member.addrs) {
        if (auto addr = parse_socket_addr(text)) out.push_back(*addr);
      }
    }
  }
  return out;
}

namespace {

// A member's entry as a sighting leaves it: anyone can say hello or
// announce under a member's id, so what it names is only a candidate. The
// listed addresses keep their places, and a new one goes behind them; on a
// full list it takes the place of the last one the member has not proved,
// or is dropped when the member proved them all.
std::vector<SocketAddr> with_candidates(std::vector<SocketAddr> listed, const std::vector<SocketAddr>& seen,
                                        const std::vector<SocketAddr>& proven) {
  auto contains = [](const std::vector<SocketAddr>& list, const SocketAddr& a) {
    return std::find(list.begin(), list.end(), a) != list.end();
  };
  for (const auto& a : seen) {
    if (contains(listed, a)) continue;
    if (listed.size() < kMaxPeerAddrs) {
      listed.push_back(a);
      continue;
    }
    for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
      if (contains(proven, *it)) continue;
      *it = a;
      break;
    }
  }
  return listed;
}

}  // namespace

Sighting upsert_discovered_peer(AppState& state, Peer peer) {
  Sighting out;
  if (peer.id.size() > kMaxPeerIdBytes) return out;
  out.recorded = true;
  // Who is a member is read from the groups, whose lock comes first.
  auto config = state.config.lock();
  out.member = is_group_member(*config, peer.id);
  auto table = state.peers.lock();
  auto it = table->find(peer.id);
  const bool added = it == table->end();
  std::optional<Peer> before;
  if (!added) before = it->second;
  if (out.member && before) peer.addrs = with_candidates(before->addrs, peer.addrs, proven_addrs(*config, peer.id));
  const std::string id = peer.id;
  merge_peer(*table, std::move(peer));
  const Peer& after = table->at(id);
  out.shown_changed = added || before->name != after.name || before->platform != after.platform ||
                      before->addrs != after.addrs;
  if (added || before->source != after.source) keep_few_strangers(*table, *config, state.peer_pins);
  return out;
}

bool is_online_at(UnixMillis online_at, UnixMillis now) {
  UnixMillis elapsed = online_at > now ? 0 : now - online_at;
  return elapsed < kOnlineWindowMs;
}

bool peer_is_online(AppState& state, std::string_view id) {
  auto table = state.peers.lock();
  auto it = table->find(std::string(id));
  if (it == table->end()) return false;
  return is_online_at(it->second.online_at, state.clock());
}

namespace {

bool read_socket_addr(const json::Value& v, SocketAddr& out, std::string& err) {
  if (!v.is_string()) {
    err = json::invalid_type(v, "a socket address");
    return false;
  }
  auto addr = parse_socket_addr(v.as_string());
  if (!addr) {
    err = json::invalid_value(json::describe(v), "a socket address");
    return false;
  }
  out = *addr;
  return true;
}

void write_socket_addr(json::Writer& w, const SocketAddr& addr) { w.string(format_socket_addr(addr)); }

// The peer as the page and the tests see it; the service name and the
// moments of the latest signs of life stay inside.
const json::Record<Peer>& peer_record() {
  static const json::Record<Peer> r("Peer", {
      json::field<&Peer::id>("id"),
      json::field<&Peer::name>("name"),
      json::field<&Peer::platform>("platform"),
      json::field<&Peer::addrs>("addrs", json::list_of(json::custom<SocketAddr>("a socket address", read_socket_addr,
                                                                                 write_socket_addr))),
      json::field<&Peer::source>("source"),
      json::field<&Peer::last_seen>("last_seen"),
      json::field<&Peer::last_ok>("last_ok"),
      json::field<&Peer::last_error>("last_error"),
  });
  return r;
}

}  // namespace

void write_peer(json::Writer& w, const Peer& peer) { peer_record().write(w, peer); }

std::string serialize_peer(const Peer& peer) { return peer_record().to_compact(peer); }

}  // namespace qf::app
