#include "app/discovery/app_state_sink.h"

namespace qf::app::discovery {

SelfInfo AppStateSink::self() {
  return {state_.me.id, state_.me.name, state_.me.platform, state_.listen_port.load()};
}

void AppStateSink::device_resolved(const FoundDevice& device) {
  // Anyone on the network can announce a member's id with addresses of its
  // choosing: they go to the peer table, where sends try them, but not to
  // the member's saved record, which takes an address only once the member
  // has answered there (a greeting sealed with the group's key: the groups
  // module).
  Peer peer;
  peer.id = device.id;
  peer.name = device.name;
  peer.platform = device.platform;
  for (const auto& [ip, port] : device.addrs) peer.addrs.push_back(SocketAddr{ip, port});
  peer.source = "mdns";
  peer.mdns_name = device.full_name;
  peer.last_seen = state_.clock();
  const Sighting seen = upsert_discovered_peer(state_, std::move(peer));
  if (!seen.shown_changed) return;
  if (seen.member) {
    // A member's new address may reach it now: the presence round need not
    // wait for its period.
    state_.state_notify.wake_one();
    emit_state_changed(shell_);
  } else {
    state_.stranger_changes.request(shell_);
  }
}

void AppStateSink::device_removed(std::string_view full_name) {
  bool changed = false;
  {
    auto config = state_.config.lock();
    auto peers = state_.peers.lock();
    for (auto it = peers->begin(); it != peers->end();) {
      Peer& p = it->second;
      if (!p.mdns_name || *p.mdns_name != full_name || is_group_member(*config, p.id)) {
        ++it;
        continue;
      }
      // A withdrawal is anyone's to send, and a device going to sleep sends
      // one too: it takes away the sighting, never what the user added
      // (the device answered at an address they gave) or what a request
      // under way pins. Such an entry stays, known as it was before the
      // announcement.
      if (p.added_by_user || state_.peer_pins.pinned(p.id)) {
        p.mdns_name.reset();
        if (p.added_by_user && p.source == "mdns") {
          p.source = "manual";
          changed = true;
        }
        ++it;
        continue;
      }
      it = peers->erase(it);
      changed = true;
    }
  }
  // Only strangers leave here, and anyone can announce and withdraw them by
  // the thousand: told paced, as their announcements are.
  if (changed) state_.stranger_changes.request(shell_);
}

void AppStateSink::run_ended() { state_.state_notify.wake_one(); }

void AppStateSink::network_changed() {
  if (network_changed_) network_changed_();
}

}  // namespace qf::app::discovery
