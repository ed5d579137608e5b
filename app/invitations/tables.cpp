// Where each device's invitation records live.
#include "app/invitations/tables.h"

#include <memory>
#include <mutex>

namespace qf::app::invitations {

// The shared state has no slot for this module's records yet, so they are
// kept beside it, keyed by the state's address and device id: a state made
// later at the same address (tests start and stop many devices) belongs to
// another device id and gets fresh records.
InvitationTables& tables_of(AppState& state) {
  struct Entry {
    std::string device_id;
    std::unique_ptr<InvitationTables> tables;
  };
  static std::mutex mu;
  static std::map<const AppState*, Entry> entries;
  std::lock_guard lock(mu);
  Entry& entry = entries[&state];
  if (!entry.tables || entry.device_id != state.me.id) {
    entry.device_id = state.me.id;
    entry.tables = std::make_unique<InvitationTables>();
  }
  return *entry.tables;
}

void set_invite_timings(AppState& state, InviteTimings timings) { *tables_of(state).timings.lock() = timings; }

void set_monotonic_clock(AppState& state, MonotonicClock clock) {
  *tables_of(state).monotonic.lock() = std::move(clock);
}

InviteTimings invite_timings(AppState& state) { return tables_of(state).timings.snapshot(); }

}  // namespace qf::app::invitations
