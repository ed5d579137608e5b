// The updater: asks the relay whether a newer signed build exists, keeps the
// newest verified offer as the device's pending update, and installs it on
// request.
//
// Check (check.cpp). update_check_loop asks 25 s after start and then every
// six hours, counted from the end of each check; the command check_update
// asks at once. An offer counts when its version is newer than this build
// (parse_version, is_newer) and its signature verifies under the trusted
// update key over the label, this build's platform ("linux"), the version
// and the sha256 text exactly as received. A counted offer replaces the
// pending update and is announced to the window "main" with
// "update-available"; an empty or not newer version empties the slot; every
// failure leaves it as it was. Only the signed fields are trusted: the
// notes, the size and the file name come from the relay unchecked. The notes
// text is read by the strict JSON codec (its depth limit) under a size cap;
// whatever it refuses becomes null.
//
// Installation (apply_update.cpp). install_update downloads the pending offer's
// installer through the relay, accepts it only when its length, its
// lowercase SHA-256 text and the offer's signature all check out (in that
// order, before anything is written), writes it 0700 with exclusive creation
// into the freshly emptied private folder "Quillfern-update"
// (platform/private_dir.h), starts that exact file in a session of its own
// with no arguments and no shell, and ends the application with code 0 a
// moment later (Timings::install_exit_delay) through the shell's exit. One
// installation runs at a time per device.
//
// The interface commands' bodies are declared in update_commands.h.
//
// Per device (AppState::module_state<UpdaterState>): the pending-update slot,
// the trusted key and the installation flag; two devices in one process
// share nothing. The trusted key is a setting of the updater whose default
// is the built-in product key; tests set another with set_trusted_key. It is
// never read from the settings file, the environment or the command line.
//
// Thread safety: everything here may be called from any thread or task. The
// slot's lock is held only to copy, replace or empty it, never across a wait
// or an emit.
//
// Errors: failures are the texts the interface shows, unchanged (the
// constants below, the relay request's texts, the relay's own error text,
// "<description> (os error N)" for a folder or file step).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/runtime/runtime.h"
#include "app/state/app_state.h"
#include "app/state/guarded.h"
#include "core/crypto/bytes.h"
#include "core/json/json.h"
#include "core/result.h"

namespace qf::app::updater {

inline constexpr std::string_view kUnexpectedAnswer = "неожиданный ответ сервера";
inline constexpr std::string_view kBadSignature = "подпись обновления не прошла проверку";
inline constexpr std::string_view kNoUpdate = "обновлений нет";
inline constexpr std::string_view kDownloadRejected = "скачанный файл не прошёл проверку — попробуйте ещё раз";
inline constexpr std::string_view kAlreadyInstalling = "обновление уже устанавливается";
inline constexpr std::string_view kLaunchFailedPrefix = "не удалось запустить установщик: ";

// The folder in the private root that receives the installer.
inline constexpr std::string_view kInstallFolder = "Quillfern-update";

// The built-in update-signing key: a placeholder until the project runs an
// update server. 64 zeros decode to a small-order point, which libsodium
// refuses, so a product build accepts no offer at all.
inline constexpr std::string_view kProductUpdateKeyHex =
    "0000000000000000000000000000000000000000000000000000000000000000";

// A notes text longer than this is not read (null). The relay's frame header
// already bounds it to about this much.
inline constexpr std::size_t kMaxNotesBytes = 1u << 20;

// One verified offer.
struct UpdateInfo {
  std::string version;  // as the relay sent it (a leading v included)
  std::string current;  // this build's version
  json::Value notes;    // the notes text read as JSON, or null
  std::uint64_t size = 0;
  std::string file_name;
  std::string sha256;     // as offered; never leaves the native side
  std::string signature;  // as offered; never leaves the native side
};

// What the updater keeps per device.
struct UpdaterState {
  UpdaterState();
  Guarded<std::optional<UpdateInfo>> pending;
  Guarded<crypto::Key32> trusted_key;
  // Set while an installation runs.
  std::atomic<bool> installing{false};
};

// Replaces the key offers must verify under (tests; the product keeps the
// built-in one).
void set_trusted_key(AppState& state, const crypto::Key32& key);

// ---- Versions ----

// White space (Unicode) trimmed, every leading lowercase "v" dropped (an
// uppercase "V" stays), split at each "." (empty pieces count); each piece an
// unsigned decimal with an optional "+", anything else (letters, a sign, an
// overflow, nothing) 0.
std::vector<std::uint64_t> parse_version(std::string_view text);

// Whether `offered` is newer than `current`: the first unequal piece
// decides; when one list is a prefix of the other, the longer is newer.
bool is_newer(std::string_view offered, std::string_view current);

// ---- The pending update ----

// A copy of the device's pending update, taken under the slot's lock.
std::optional<UpdateInfo> pending_update(AppState& state);

// The notes text as the view shows it: the JSON value, or null when the text
// is empty, too long, not JSON or nested deeper than the codec reads.
json::Value parse_notes(std::string_view text);

// The view the interface sees, compact: {"version", "current", "notes"
// (object keys in ascending byte order), "size", "file_name"}, in this order.
std::string serialize_update_info_view(const UpdateInfo& info);

// ---- Check ----

// An error text, no newer update (none), or the new pending update. Writes
// the warning "update {}: bad signature — ignored" for an offer that fails
// its signature.
using CheckOutcome = Result<std::optional<UpdateInfo>, std::string>;
asio::awaitable<CheckOutcome> check_for_update(AppHandle app);

// The background task (ServiceHooks::update_check_loop); ends only by the
// runtime's cancellation. A failed check is logged as "update check: {}".
asio::awaitable<void> update_check_loop(AppHandle app);

// ---- Installation ----

// Keeps exactly the ASCII letters, digits and "._-", in order; the rest is
// dropped. May be empty.
std::string sanitize_installer_name(std::string_view name);

// The file name the installer is saved under: the offered name filtered;
// when that is empty or only dots, "Quillfern_" + version, filtered too,
// and when even that is only dots, "Quillfern_".
std::string installer_file_name(std::string_view offered_name, std::string_view version);

// "не удалось запустить установщик: <description> (os error N)".
std::string launch_installer_error(int os_error);

// Waits Timings::install_exit_delay, then ends the application with code 0.
asio::awaitable<void> exit_after_install_task(AppHandle app);

// The whole installation; on success the installer runs and the exit task
// is spawned. The error is the text for the interface.
asio::awaitable<Result<void, std::string>> install_update(AppHandle app);

}  // namespace qf::app::updater
