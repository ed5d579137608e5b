// The state module: what every other module of a running device shares.
//
// - AppState (app_state.h): the one shared state object, one lock per part,
//   with emit_state_changed, check_seen_id and this_device_ref.
// - The peer table (peers.h): Peer, upsert_peer, peer_is_online.
// - The wake-up signals (signals.h): WakeSignal (one stored permit) and
//   BroadcastSignal (wakes registered waiters, stores nothing).
// - The Shell face (shell.h): how the core reaches windows and the process.
// - Parts owned by other modules (parts.h) and the lock holders (guarded.h).
//
// Thread safety: AppState is shared by every thread and task; each part is
// reached through its own lock, atomic or signal. See app_state.h for the
// lock order.
//
// Errors: nothing in this module fails to its caller; emitting an event
// never reports a delivery failure.
#pragma once

#include "app/state/app_state.h"
#include "app/state/guarded.h"
#include "app/state/parts.h"
#include "app/state/peers.h"
#include "app/state/shell.h"
#include "app/state/signals.h"
