#include "app/discovery/app_state_sink.h"

#include <algorithm>

namespace qf::app::discovery {

bool learn_member_addrs(storage::Config& config, std::string_view device_id, const std::vector<std::string>& fresh) {
  bool changed = false;
  for (auto& group : config.groups) {
    for (auto& member : group.members) {
      if (member.id != device_id) continue;
      std::vector<std::string> merged = fresh;
      for (const auto& old : member.addrs) {
        if (std::find(fresh.begin(), fresh.end(), old) == fresh.end()) merged.push_back(old);
      }
      if (merged.size() > kMaxMemberAddrs) merged.resize(kMaxMemberAddrs);
      if (merged != member.addrs) {
        member.addrs = std::move(merged);
        changed = true;
      }
    }
  }
  return changed;
}

SelfInfo AppStateSink::self() {
  return {state_.me.id, state_.me.name, state_.me.platform, state_.listen_port.load()};
}

void AppStateSink::device_resolved(const FoundDevice& device) {
  auto texts = socket_addr_texts(device);
  {
    auto config = state_.config.lock();
    if (learn_member_addrs(*config, device.id, texts)) config.save();
  }
  Peer peer;
  peer.id = device.id;
  peer.name = device.name;
  peer.platform = device.platform;
  for (const auto& [ip, port] : device.addrs) peer.addrs.push_back(SocketAddr{ip, port});
  peer.source = "mdns";
  peer.mdns_name = device.full_name;
  peer.last_seen = state_.clock();
  upsert_discovered_peer(state_, std::move(peer));
  state_.state_notify.wake_one();
  emit_state_changed(shell_);
}

void AppStateSink::device_removed(std::string_view full_name) {
  bool changed = false;
  {
    auto config = state_.config.lock();
    auto peers = state_.peers.lock();
    changed = std::erase_if(*peers, [&](const auto& entry) {
                const Peer& p = entry.second;
                return p.mdns_name && *p.mdns_name == full_name && !is_group_member(*config, p.id);
              }) > 0;
  }
  if (changed) emit_state_changed(shell_);
}

void AppStateSink::run_ended() { state_.state_notify.wake_one(); }

}  // namespace qf::app::discovery
