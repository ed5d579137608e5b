// Send targets: which member devices a message goes to, and at which
// addresses they are tried; where each last answered; the peer entries
// stored groups bring at start.
#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include "app/groups/groups.h"
#include "app/groups/member_addrs.h"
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

std::optional<SendTarget> member_send_target(const storage::Config& config, const storage::Member& member,
                                             std::string_view group_id, const crypto::Key32& key, std::string_view me,
                                             const PeerTable& peers) {
  if (member.id == me) return std::nullopt;
  SendTarget target;
  target.device_id = member.id;
  target.name = member.name;
  target.group_id = std::string(group_id);
  target.key = key;
  // Only where the member proved itself: its greetings sealed with a
  // group's key saved these, this group's record first. What the peer
  // table knows besides (a hello or an announcement under its id, which
  // anyone can send, or an address the user typed) may be anyone's: sealed
  // messages go there only while the member has proved itself nowhere (its
  // first contact), and past that the relay is the next road.
  auto add = [&](const SocketAddr& addr) {
    if (std::find(target.addrs.begin(), target.addrs.end(), addr) == target.addrs.end()) target.addrs.push_back(addr);
  };
  for (const auto& text : member.addrs) {
    if (auto addr = parse_socket_addr(text)) add(*addr);
  }
  for (const SocketAddr& addr : proven_addrs(config, member.id)) add(addr);
  if (!target.addrs.empty()) return target;
  if (auto it = peers.find(member.id); it != peers.end()) {
    for (const auto& addr : it->second.addrs) add(addr);
  }
  return target;
}

namespace {

// Device id -> where it last answered a direct exchange, and when; and
// whether its last request found no road.
struct AnswersState {
  struct Last {
    std::optional<std::pair<SocketAddr, UnixMillis>> direct;
    bool no_road = false;
  };
  std::mutex mu;
  std::map<std::string, Last, std::less<>> last;
};

}  // namespace

void note_answer(AppState& state, std::string_view device_id, bool answered, std::optional<SocketAddr> direct_at) {
  auto& answers = state.module_state<AnswersState>();
  const UnixMillis now = state.clock();
  std::lock_guard lock(answers.mu);
  AnswersState::Last& last = answers.last[std::string(device_id)];
  last.no_road = !answered;
  if (!answered) last.direct.reset();
  if (direct_at) last.direct = std::pair{*direct_at, now};
}

std::optional<SocketAddr> answered_lately(AppState& state, std::string_view device_id, UnixMillis within) {
  auto& answers = state.module_state<AnswersState>();
  const UnixMillis now = state.clock();
  std::lock_guard lock(answers.mu);
  auto it = answers.last.find(device_id);
  if (it == answers.last.end() || !it->second.direct) return std::nullopt;
  const UnixMillis at = it->second.direct->second;
  if (at > now || now - at >= within) return std::nullopt;
  return it->second.direct->first;
}

bool found_no_road(AppState& state, std::string_view device_id) {
  auto& answers = state.module_state<AnswersState>();
  std::lock_guard lock(answers.mu);
  auto it = answers.last.find(device_id);
  return it != answers.last.end() && it->second.no_road;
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
      auto target = member_send_target(*config, member, group.id, *key, state.me.id, *peers);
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
    if (auto target = member_send_target(*config, member, group->id, *key, state.me.id, *peers)) {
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
