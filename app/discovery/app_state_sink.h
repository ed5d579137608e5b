// Connects discovery to the shared state: resolved devices update the peer
// table (never the stored addresses of group members: an announcement
// proves nothing, and anyone can make one under a member's id), removed
// announcements drop peer entries of devices that belong to no group (told
// paced, as strangers' changes are), or only their sighting (the service
// name) from a device the user added or a nearby request pins. A
// resolution that changed what the window shows of the device (a new entry,
// its name, platform or addresses) raises "state-changed": a member's at
// once, with the state notifier woken; a stranger's paced
// (AppState::stranger_changes). A change of this machine's addresses goes
// to the hook the device gives (the group layer's: the members are then to
// be found again, and the presence loop is woken).
//
// Thread safety: called on the discovery thread; takes the configuration
// lock before the peer-table lock and raises events after releasing both.
#pragma once

#include <functional>
#include <string_view>
#include <vector>
#include <string>
#include <utility>

#include "app/discovery/discovery.h"
#include "app/state/app_state.h"
#include "app/storage/config.h"

namespace qf::app::discovery {

class AppStateSink final : public DiscoverySink {
 public:
  // `network_changed`, when given, is called on the discovery thread when
  // this machine's addresses changed.
  AppStateSink(AppState& state, Shell& shell, std::function<void()> network_changed = {})
      : state_(state), shell_(shell), network_changed_(std::move(network_changed)) {}

  SelfInfo self() override;
  void device_resolved(const FoundDevice& device) override;
  void device_removed(std::string_view full_name) override;
  void run_ended() override;
  void network_changed() override;

 private:
  AppState& state_;
  Shell& shell_;
  std::function<void()> network_changed_;
};

}  // namespace qf::app::discovery
