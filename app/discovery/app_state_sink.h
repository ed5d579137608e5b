// Connects discovery to the shared state: resolved devices update the peer
// table and the stored addresses of group members, removed announcements
// drop peer entries of devices that belong to no group, and every change
// wakes the state notifier and raises "state-changed".
//
// Thread safety: called on the discovery thread; takes the configuration
// lock before the peer-table lock and raises events after releasing both.
#pragma once

#include <string_view>
#include <vector>
#include <string>

#include "app/discovery/discovery.h"
#include "app/state/app_state.h"
#include "app/storage/config.h"

namespace qf::app::discovery {

// Puts `fresh` (ip:port texts, best first) before the current addresses of
// every member with this id in every group, keeping at most 4. True when any
// member's list changed.
bool learn_member_addrs(storage::Config& config, std::string_view device_id, const std::vector<std::string>& fresh);

class AppStateSink final : public DiscoverySink {
 public:
  AppStateSink(AppState& state, Shell& shell) : state_(state), shell_(shell) {}

  SelfInfo self() override;
  void device_resolved(const FoundDevice& device) override;
  void device_removed(std::string_view full_name) override;
  void run_ended() override;

 private:
  AppState& state_;
  Shell& shell_;
};

}  // namespace qf::app::discovery
