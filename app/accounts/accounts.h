// Nick accounts: the global account on the relay that links one user's
// devices and lets people add each other as contacts.
//
// For now this holds only what start-up needs: keeping this device's own
// entry in the stored account up to date.
//
// Thread safety: callable from any thread; takes the configuration lock.
#pragma once

#include "app/state/app_state.h"

namespace qf::app::accounts {

// Brings this device's entries in the nick account up to date with its
// current name and platform. When an account entry with this device's id
// differs, every such entry is replaced, the account is marked not synced,
// every contact link's own-device entries with this id are replaced too and
// "config.json" is saved once, under the configuration lock. Answers whether
// anything changed.
bool refresh_own_device_entry(AppState& state);

}  // namespace qf::app::accounts
