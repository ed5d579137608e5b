// AppState: the one shared state object of a running device.
//
// Built once by setup and kept for the life of the process; every thread,
// task and command reaches it by reference. It has no process-wide statics,
// so several devices can live in one test process, each with its own state.
//
// Locks: each part has its own (Guarded<T>; GuardedConfig for the
// settings), held only for short sections without network waits, timers or
// signal waits. Order: the configuration lock is the outer one; holding it,
// code may take the peer-table lock. No other two locks of the state are
// ever held together, and nothing takes the configuration lock while holding
// another one; except the peer pins' lock (PeerPins), the innermost of all,
// which may be taken under any other lock (a pin is made or let go while a
// module's list of requests is locked; the peer table's cap reads the pins)
// and under which nothing is taken. Events are emitted after the locks are released. What a
// module keeps in module_state (the chat store, the clipboard history) has
// locks of its own, which that module alone takes and describes in its face.
//
// File I/O under a lock: the configuration lock is never held over it; a
// change is made under that lock and "config.json" is written from a copy
// once it is released (GuardedConfig). The locks that may be held over file
// I/O are the settings' save lock inside GuardedConfig (across the write of
// "config.json" only, with no other lock taken under it or held around it),
// the clipboard history's lock (while the history's files are written; see
// app/clipsync/clipsync.h) and the chat module's own lock (while a chat's
// file is read, written or removed; see app/chat/chat.h).
//
// Thread safety: the fields are safe to use from any thread through their
// locks, atomics or signals; `me`, `data_dir` and `clock` never change.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>

#include "app/clipboard/channel.h"
#include "app/state/guarded.h"
#include "app/state/guarded_config.h"
#include "app/state/paced_changes.h"
#include "app/state/peers.h"
#include "app/state/shell.h"
#include "app/state/signals.h"
#include "app/storage/config.h"
#include "app/storage/records.h"
#include "core/protocol/records.h"
#include "core/time/clock.h"

namespace qf::app {

// check_seen_id remembers this many identifiers.
inline constexpr std::size_t kMaxSeenIds = 200;

// What setup hands to the state.
struct AppStateInit {
  msg::DeviceInfo me;  // id and name from the configuration at start, platform, public key
  std::filesystem::path data_dir;
  storage::Config config;
  Clock clock = system_clock();    // online tests; tests set the time
  // Writes "config.json" for the configuration's saves; tests hold or fail it.
  storage::ConfigWriter write_config = storage::save_config;
  // When a failed write of "config.json" is tried again, and how often saves
  // asked with save_soon() are written.
  storage::SaveRetry config_retry;
  // The least time between two "state-changed" events that strangers cause
  // (stranger_changes).
  std::chrono::milliseconds stranger_change_period{300};
};

struct AppState {
  explicit AppState(AppStateInit init);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // This device as its peers see it. Renaming the device restarts the
  // program, so this always carries the name current at start.
  const msg::DeviceInfo me;
  const std::filesystem::path data_dir;
  GuardedConfig config;  // the outer lock; the file is written after it is released
  Guarded<PeerTable> peers;
  PeerPins peer_pins;  // devices the strangers' cap keeps (its lock: innermost)
  // Paces the "state-changed" events of hellos in the clear, strangers'
  // mDNS announcements and nearby asks; its task is started with the
  // device's services.
  PacedStateChanges stranger_changes;
  WriteOnce<clipboard::ClipboardSender> clipboard_tx;  // set once the clipboard thread runs
  Guarded<std::deque<std::string>> seen_ids;  // oldest first, at most kMaxSeenIds
  WakeSignal state_notify;  // wakes the presence loop: reachability changed
  std::atomic<std::uint16_t> listen_port{0};  // 0 until the peer listener binds
  std::atomic<bool> sync_enabled;
  std::atomic<bool> agent_access;
  // The wall clock every part of the state reads "now" from.
  const Clock clock;

  // The state a module keeps per device, without this object knowing its
  // type: one slot per type, gone with the state. Each module makes its
  // slot at its install and reaches it through functions of its own; a
  // device whose module was never installed (a test's device) gets it made
  // empty on first use.
  template <class T>
  T& module_state() {
    std::lock_guard lock(module_mu_);
    auto& slot = module_state_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

 private:
  std::mutex module_mu_;
  std::map<std::type_index, std::shared_ptr<void>> module_state_;
};

// Sends "state-changed" with payload null to every window. Takes no lock:
// call it once a change is complete and the locks are released.
void emit_state_changed(Shell& shell);

// Records the identifier of a received item. True when it was new (it is now
// remembered; beyond 200 the oldest is forgotten), false when it was already
// there (nothing changes). Compared byte for byte.
bool check_seen_id(AppState& state, std::string_view id);

// Forgets a recorded identifier again: the item it stood for could not be
// stored after all, so a later delivery of it must not count as a repeat.
void forget_seen_id(AppState& state, std::string_view id);

// This device's id, name and platform (not its key).
storage::DeviceRef this_device_ref(const AppState& state);

// A copy of the group with this id as the settings hold it now, or nothing.
std::optional<storage::Group> group_copy(AppState& state, std::string_view group_id);

}  // namespace qf::app
