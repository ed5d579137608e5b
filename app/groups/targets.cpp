// Send targets: which member devices a message goes to, and at which
// addresses they are tried; the peer entries stored groups bring at start.
#include <algorithm>
#include <unordered_set>

#include "app/groups/groups.h"
#include "core/crypto/encoding.h"

namespace qf::app::groups {

std::optional<crypto::Key32> decode_group_key(std::string_view text) {
  auto bytes = crypto::base64_decode(text);
  if (!bytes || bytes->size() != crypto::Key32{}.size()) return std::nullopt;
  crypto::Key32 key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  crypto::wipe(bytes->data(), bytes->size());
  return key;
}

std::optional<SendTarget> member_send_target(const storage::Member& member, std::string_view group_id,
                                             const crypto::Key32& key, std::string_view me, const PeerTable& peers) {
  if (member.id == me) return std::nullopt;
  SendTarget target;
  target.device_id = member.id;
  target.name = member.name;
  target.group_id = std::string(group_id);
  target.key = key;
  // First where the member proved itself (its greetings sealed with the
  // group's key saved these), then what the peer table knows besides: a
  // hello or an announcement under its id, which anyone can send, or an
  // address the user typed. An address that accepts and never answers holds
  // a send for the whole exchange deadline before the next one is tried.
  auto add = [&](const SocketAddr& addr) {
    if (std::find(target.addrs.begin(), target.addrs.end(), addr) == target.addrs.end()) target.addrs.push_back(addr);
  };
  for (const auto& text : member.addrs) {
    if (auto addr = parse_socket_addr(text)) add(*addr);
  }
  if (auto it = peers.find(member.id); it != peers.end()) {
    for (const auto& addr : it->second.addrs) add(addr);
  }
  return target;
}

namespace {

template <class Include>
std::vector<SendTarget> collect_targets_of(AppState& state, Include include) {
  std::vector<SendTarget> targets;
  std::unordered_set<std::string> listed;
  auto config = state.config.lock();
  auto peers = state.peers.lock();
  for (const auto& group : config->groups) {
    if (!include(group)) continue;
    auto key = decode_group_key(group.key);
    if (!key) continue;
    for (const auto& member : group.members) {
      // A device in several groups is reached once, through the first group
      // that lists it.
      if (listed.contains(member.id)) continue;
      auto target = member_send_target(member, group.id, *key, state.me.id, *peers);
      if (!target) continue;
      listed.insert(member.id);
      targets.push_back(std::move(*target));
    }
    crypto::wipe(*key);
  }
  return targets;
}

}  // namespace

std::vector<SendTarget> collect_send_targets(AppState& state, bool clipboard_only) {
  return collect_targets_of(state, [&](const storage::Group& g) { return !clipboard_only || g.clipboard; });
}

std::vector<SendTarget> collect_agent_targets(AppState& state) {
  return collect_targets_of(state, [](const storage::Group& g) { return g.agents; });
}

std::vector<SendTarget> group_send_targets(AppState& state, std::string_view group_id) {
  std::vector<SendTarget> targets;
  auto config = state.config.lock();
  auto peers = state.peers.lock();
  const storage::Group* group = storage::find_group(*config, group_id);
  if (group == nullptr) return targets;
  auto key = decode_group_key(group->key);
  if (!key) return targets;
  for (const auto& member : group->members) {
    if (auto target = member_send_target(member, group->id, *key, state.me.id, *peers)) {
      targets.push_back(std::move(*target));
    }
  }
  crypto::wipe(*key);
  return targets;
}

void seed_peers_from_groups(AppState& state) {
  auto config = state.config.lock();
  auto peers = state.peers.lock();
  for (const auto& group : config->groups) {
    for (const auto& member : group.members) {
      if (peers->contains(member.id)) continue;
      Peer peer;
      peer.id = member.id;
      peer.name = member.name;
      peer.platform = member.platform;
      for (const auto& text : member.addrs) {
        if (auto addr = parse_socket_addr(text)) peer.addrs.push_back(*addr);
      }
      peer.source = "group";
      peers->emplace(member.id, std::move(peer));
    }
  }
}

}  // namespace qf::app::groups
