// This device's entry in the stored nick account.
#include "app/accounts/accounts.h"

#include "app/storage/config.h"

namespace qf::app::accounts {

bool refresh_own_device_entry(AppState& state) {
  const storage::DeviceRef me = this_device_ref(state);
  auto config = state.config.lock();
  if (!config->account) return false;
  bool replaced = false;
  for (auto& entry : config->account->devices) {
    if (entry.id == me.id && (entry.name != me.name || entry.platform != me.platform)) {
      entry = me;
      replaced = true;
    }
  }
  if (!replaced) return false;
  config->account->synced = false;
  for (auto& group : config->groups) {
    if (!group.contact) continue;
    for (auto& entry : group.contact->my_devices) {
      if (entry.id == me.id) entry = me;
    }
  }
  // The writer logs its own failure; the account stays marked unsynced in
  // memory either way, so the next synchronisation repairs it.
  config.save();
  return true;
}

}  // namespace qf::app::accounts
