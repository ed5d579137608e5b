// Peers the user gives by address, and the reachability check.
#include <algorithm>

#include <asio/this_coro.hpp>

#include "app/transport/transport.h"
#include "core/async/run_all.h"
#include "core/json/json.h"
#include "core/text/unicode.h"

namespace qf::app::transport {
namespace {

// The address part of a manual entry: between the brackets of the IPv6
// form, else everything before the port. An IPv6 scope ("%2") is no part of
// it: the entry [fe80::1%2]:47845 that add_peer wrote for a device must go
// with that device, whose IP text carries no scope.
std::string_view entry_address_part(std::string_view entry) {
  if (entry.starts_with('[')) {
    entry.remove_prefix(1);
    entry = entry.substr(0, entry.find(']'));
    return entry.substr(0, entry.find('%'));
  }
  return entry.substr(0, entry.find(':'));
}

std::string ip_text(asio::ip::address ip) {
  if (ip.is_v6()) {
    auto v6 = ip.to_v6();
    v6.scope_id(0);
    return v6.to_string();
  }
  return ip.to_string();
}

}  // namespace

asio::awaitable<TextResult<Peer>> probe_peer_address(AppState& state, SocketAddr addr, Timings timings) {
  proto::Frame hello{msg::Hello{state.me, state.listen_port.load()}, {}};
  std::vector<SocketAddr> addrs;
  addrs.push_back(addr);
  // A hello is all the answer: whatever payload the other side announces is
  // refused at its head.
  auto answer = co_await peer_request(std::move(addrs), hello, timings, kPayloadFreeReply);
  if (!answer) co_return answer.error();
  const auto* their = std::get_if<msg::Hello>(&answer->message);
  if (their == nullptr) co_return std::string(kUnexpectedReply);
  if (their->device.id == state.me.id) co_return std::string(kOwnAddress);
  Peer peer;
  peer.id = their->device.id;
  peer.name = their->device.name;
  peer.platform = their->device.platform;
  // Answered as the peer table keeps it.
  cut_announced_texts(peer.name, peer.platform);
  // The probed IP with the port the device announced: its listener may not be
  // on the port the user typed.
  peer.addrs = {plain_addr(addr.ip, their->port)};
  peer.source = "manual";
  peer.last_seen = state.clock();
  peer.last_ok = true;
  peer.added_by_user = true;
  co_return peer;
}

std::optional<SocketAddr> parse_user_address(std::string_view text) {
  text = qf::text::trim_white_space(text);
  if (auto full = parse_socket_addr(text)) return full;
  // A bare address carries no scope: "fe80::1%eth0" would make the system
  // look an interface name up, which is no address the user can type back.
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  auto ip = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return SocketAddr{ip, kPeerPort, 0};
}

std::vector<std::string> prune_manual_peers(const std::vector<std::string>& entries,
                                            const std::vector<SocketAddr>& gone) {
  std::vector<std::string> ips;
  for (const auto& addr : gone) ips.push_back(ip_text(addr.ip));
  std::vector<std::string> kept;
  for (const auto& entry : entries) {
    const std::string_view part = entry_address_part(entry);
    if (std::find(ips.begin(), ips.end(), part) == ips.end()) kept.push_back(entry);
  }
  return kept;
}

void remove_peer(TransportHost& host, std::string_view id) {
  std::optional<Peer> removed;
  {
    auto peers = host.state.peers.lock();
    if (auto it = peers->find(std::string(id)); it != peers->end()) {
      removed = std::move(it->second);
      peers->erase(it);
    }
  }
  if (removed) {
    auto config = host.state.config.lock();
    config->manual_peers = prune_manual_peers(config->manual_peers, removed->addrs);
    config.save();
  }
  emit_state_changed(host.shell);
}

asio::awaitable<TextResult<Peer>> add_peer(TransportHost& host, std::string text) {
  auto addr = parse_user_address(text);
  if (!addr) co_return std::string(kBadAddress);
  auto probed = co_await probe_peer_address(host.state, *addr, host.timings);
  if (!probed) co_return probed.error();
  upsert_peer(host.state, *probed);
  {
    std::string saved = format_socket_addr(*addr);
    auto config = host.state.config.lock();
    auto& list = config->manual_peers;
    if (std::find(list.begin(), list.end(), saved) == list.end()) {
      list.push_back(std::move(saved));
      config.save();
    }
  }
  emit_state_changed(host.shell);
  co_return probed;
}

asio::awaitable<void> probe_saved_peer(TransportHost& host, std::string text, AddressProbe probe) {
  auto addr = parse_socket_addr(text);
  if (!addr) co_return;
  // Two statements: g++ 12 miscompiles co_await inside a conditional
  // expression.
  TextResult<Peer> probed = Unexpected{std::string()};
  if (probe) {
    probed = co_await probe(*addr);
  } else {
    probed = co_await probe_peer_address(host.state, *addr, host.timings);
  }
  if (!probed) co_return;
  upsert_peer(host.state, std::move(*probed));
  emit_state_changed(host.shell);
}

// ---------------------------------------------------------------------------
// Reachability check

namespace {

struct ProbeTarget {
  std::string name;
  std::vector<SocketAddr> addrs;
};

enum class ProbeVerdict { kReachable, kBlocked, kNeither };

ProbeVerdict judge(const TextResult<proto::Frame>& outcome) {
  if (!outcome) return ProbeVerdict::kNeither;
  const auto* ack = std::get_if<msg::Ack>(&outcome->message);
  if (ack == nullptr) return ProbeVerdict::kNeither;
  if (ack->ok) return ProbeVerdict::kReachable;
  // Exact, case-sensitive prefix without the colon: the asked device's text.
  constexpr std::string_view kPrefix = "cannot connect back";
  if (ack->error && ack->error->compare(0, kPrefix.size(), kPrefix) == 0) return ProbeVerdict::kBlocked;
  return ProbeVerdict::kNeither;
}

asio::awaitable<ProbeVerdict> probe_connect_back(std::vector<SocketAddr> addrs, std::uint16_t port, Timings timings) {
  proto::Frame probe{msg::Probe{port}, {}};
  auto outcome = co_await peer_request(std::move(addrs), probe, timings, kPayloadFreeReply);
  co_return judge(outcome);
}

}  // namespace

asio::awaitable<NetProbeResult> net_probe(TransportHost& host) {
  std::uint16_t port = host.state.listen_port.load();
  std::vector<ProbeTarget> targets;
  {
    auto peers = host.state.peers.lock();
    for (const auto& [id, peer] : *peers) {
      if (peer.addrs.empty()) continue;
      targets.push_back({peer.name, peer.addrs});
      if (targets.size() == kMaxProbedPeers) break;
    }
  }

  // Every probe runs at once; a probe that ended abnormally counts in neither list.
  std::vector<asio::awaitable<ProbeVerdict>> probes;
  for (const auto& target : targets) probes.push_back(probe_connect_back(target.addrs, port, host.timings));
  auto executor = co_await asio::this_coro::executor;
  auto verdicts = co_await async::run_all(executor, std::move(probes));

  NetProbeResult result;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (verdicts[i] == ProbeVerdict::kReachable) result.reachable_from.push_back(targets[i].name);
    if (verdicts[i] == ProbeVerdict::kBlocked) result.blocked_from.push_back(targets[i].name);
  }
  co_return result;
}

std::string serialize_net_probe(const NetProbeResult& result) {
  static const json::Record<NetProbeResult> record("NetProbeResult", {
      json::field<&NetProbeResult::reachable_from>("reachable_from"),
      json::field<&NetProbeResult::blocked_from>("blocked_from"),
  });
  return record.to_compact(result);
}

}  // namespace qf::app::transport
