// The state module: what every other module of a running device shares.
//
// - AppState (app_state.h): the one shared state object, one lock per part,
//   with emit_state_changed, check_seen_id and this_device_ref.
// - The peer table (peers.h): Peer, upsert_peer, peer_is_online, the
//   strangers' budgets and the pins that keep a device in it.
// - The pacer of strangers' "state-changed" events (paced_changes.h).
// - The wake-up signals (signals.h): WakeSignal (one stored permit) and
//   BroadcastSignal (wakes registered waiters, stores nothing).
// - The Shell face (shell.h): how the core reaches windows and the process.
// - The page window's on-screen report (screen_presence.h) and the lock holders (guarded.h;
//   guarded_config.h for the settings, written after their lock is released).
//
// Thread safety: AppState is shared by every thread and task; each part is
// reached through its own lock, atomic or signal. See app_state.h for the
// lock order.
//
// Locks and file I/O: the configuration lock is never held over file I/O; a
// change to the settings is made under it and "config.json" is written from
// a numbered copy after it is released, one write at a time and never an
// older copy over a newer one (GuardedConfig). Only these locks may be held
// over file I/O: the settings' save lock inside GuardedConfig (across the
// write of "config.json" alone), the clipboard history's lock (while
// "history.json" and the picture files are written; app/clipsync) and the
// chat module's own lock (while a chat's file is read, written or removed).
//
// Errors: nothing in this module fails to its caller; emitting an event
// never reports a delivery failure.
#pragma once

#include "app/state/app_state.h"
#include "app/state/guarded.h"
#include "app/state/guarded_config.h"
#include "app/state/paced_changes.h"
#include "app/state/screen_presence.h"
#include "app/state/peers.h"
#include "app/state/shell.h"
#include "app/state/signals.h"
