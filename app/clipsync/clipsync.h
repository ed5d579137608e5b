// Clip sharing: a copy made on this device goes to the devices of its
// clipboard-sharing groups, a clip from one of them lands on this device's
// clipboard, and both are kept in the clipboard history, which the
// interface lists, copies back, deletes and clears.
//
// - Sending (clip_delivery.h): GroupClipboardHost is the product's
//   ClipboardHost (app/clipboard/watcher.h). The clipboard thread reports a
//   new local copy to it; the copy goes to the front of the history and,
//   with synchronisation on, is sealed for every device of the
//   clipboard-sharing groups and sent, one task per device.
// - Receiving (incoming_clip.h): install registers the clip kind inside
//   group envelopes in the device's inbox. A clip taken is written to the
//   clipboard without being shared again (the files of a file clip saved
//   under "clipfiles/<folder>/" first: those of a large one written to
//   temporary files while it arrives, and moved there once it checked out)
//   and recorded in the history as "remote".
// - The history (history.h, and the device's store below): the last 50
//   items, newest first, in "history/history.json" of the data folder, the
//   picture of each image item in "history/images/<id>.png";
//   "history-changed" after every change.
// - The history commands (history_commands.h): get_history,
//   copy_history_item, delete_history_item, clear_history, copy_local and
//   check_clipboard.
//
// Ownership: a device's history belongs to this module. It is kept with the
// device's state (AppState::module_state) behind a lock of its own, the
// history lock, which only the functions below take. Other modules read the
// history through history_entries and history_item; setup hands over the
// history it loaded with adopt_history; only this module changes it.
//
// Locks and I/O: the history lock is held over the history's own file work
// and nothing else: saving "history.json", writing and deleting picture
// files, reading a picture or checking the paths of an item back. It is
// never held across a network wait, a request to the clipboard thread or a
// timer, never taken while another lock of the state is held, and no other
// lock is taken under it. The configuration lock is taken here only for a
// short look at the groups (whether a clip may be taken) and never over
// I/O. "history-changed" is emitted after the history lock is released.
//
// Thread safety: every function may run on any thread, several at once. A
// function that touches files or waits for the clipboard thread belongs on a
// thread that may block (the runtime's blocking pool, the clipboard thread),
// never on the window thread.
//
// Errors: the texts users and sending devices see are named where they
// arise (incoming_clip.h, history_commands.h) and are answered unchanged.
// File faults of the history are logged (target "marlicot_lib::storage") and
// absorbed: the functions below never fail.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "app/clipsync/clip_delivery.h"
#include "app/clipsync/history.h"
#include "app/runtime/runtime.h"
#include "app/state/app_state.h"

namespace qf::app::clipsync {

// Registers the clip kind inside group envelopes in app.net's inbox: taken
// when the envelope's group shares the clipboard, or else when another group
// that shares it lists the sender; otherwise refused with "на «{device}»
// общий буфер для группы «{group}» выключен". Once, before services start.
void install(AppHandle app);

// Makes this device's slot of the history, empty until adopt_history or the
// first read loads one; called by install.
void make_history_store_state(AppState& state);

// Removes the temporary files directly in `clipfiles` (the data folder's
// "clipfiles") of clips that were still arriving when the program stopped:
// their bytes were never checked. At start, before services run. Failures
// are skipped silently.
void remove_arriving_files(const std::filesystem::path& clipfiles);

// ---------------------------------------------------------------------------
// The device's history. Each function takes the history lock itself and
// releases it before it returns. A state that was never handed a history
// loads its own from its data folder (load_history) at the first use.

// Makes `loaded` (from load_history, as setup read it) this device's
// history; its entries are stamped by the state's clock from now on.
void adopt_history(AppState& state, HistoryState loaded);

// The first `limit` entries, newest first (a list read from disk may hold
// more than 50 until the next addition).
std::vector<HistoryEntry> history_entries(AppState& state,
                                          std::size_t limit = std::numeric_limits<std::size_t>::max());

// The clipboard content of the item with this id, as history_item_content
// reads it (a picture from its file, the paths of a file list that still
// exist). Reads files under the history lock.
std::optional<ClipContent> history_item(AppState& state, std::string_view id);

// add_history_entry on the device's history, then "history-changed". A
// picture's entry has no thumbnail yet (give_history_thumb).
void add_to_history(AppState& state, Shell& shell, std::string_view id, const ClipContent& content,
                    std::string_view origin, std::string_view device_name);

// set_history_thumb on the device's history, then "history-changed" when it
// was given.
void give_history_thumb(AppState& state, Shell& shell, std::string_view id, std::string thumb);

// For a received clip: add_history_entry only while no entry has this id,
// so a later clip never takes over the entry (nor the picture file) of one
// that arrived before, then "history-changed". A picture's thumbnail is
// `thumb`, made by the picture decoder (none: the entry has none). False
// when an entry had the id: nothing changed, nothing is emitted.
bool add_new_to_history(AppState& state, Shell& shell, std::string_view id, const ClipContent& content,
                        std::string_view origin, std::string_view device_name, std::optional<std::string> thumb);

// True when an entry has this id.
bool history_has(AppState& state, std::string_view id);

// delete_history_entries for this id, then "history-changed" (also when
// nothing was removed).
void delete_from_history(AppState& state, Shell& shell, std::string_view id);

// clear_history_entries, then "history-changed".
void clear_history(AppState& state, Shell& shell);

}  // namespace qf::app::clipsync
