// Where each device's invitation records live.
#include "app/invitations/tables.h"

namespace qf::app::invitations {

// Gives access to the invitation records kept in AppState's module state. The setters replace a
// whole value under its own lock, invite_timings returns a copy, and invite_slot leaves the
// locking to its caller.
InvitationState& tables_of(AppState& state) { return state.module_state<InvitationState>(); }

Guarded<std::optional<PendingInvite>>& invite_slot(AppState& state) { return tables_of(state).invite; }

void set_invite_timings(AppState& state, InviteTimings timings) { *tables_of(state).timings.lock() = timings; }

void set_monotonic_clock(AppState& state, MonotonicClock clock) {
  *tables_of(state).monotonic.lock() = std::move(clock);
}

InviteTimings invite_timings(AppState& state) { return tables_of(state).timings.snapshot(); }

}  // namespace qf::app::invitations
