// The interface's sound commands: reading and replacing the sound settings,
// previewing a sound, and installing the custom sound from a path on this
// computer or from file content the page uploads.
//
// The work is done by plain functions over the shared state, the player and
// the custom sound slot, so it can run without the dispatcher; the command
// bodies only find those through the command environment and turn results
// into replies.
//
// Thread safety: every function may run on any thread. The configuration
// lock is held only to copy or replace the sound settings; "config.json" is
// written after it is released. The custom sound slot's lock is taken by the
// installation alone, never while the configuration lock is held.
//
// Errors: failures are Error values whose detail() is the text the interface
// shows unchanged: the installation's texts (see install_custom_sound), the
// Base64 decoder's description of a bad upload (base64_decode_explained), or
// the operating system's description followed by " (os error N)".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/commands/commands.h"
#include "app/sounds/sounds.h"
#include "app/state/app_state.h"
#include "app/storage/records.h"
#include "core/result.h"

namespace qf::app::sounds {

// The folder of the data folder an uploaded sound passes through; it exists
// only while the upload is being installed.
inline constexpr std::string_view kUploadFolder = "sound-upload";

// The device's sounds, kept in its state. The device gives it a sink
// factory at start; until then (and in tests that never do) it is silent.
DeviceSounds& device_sounds(app::AppState& state);

// The event sound of this device's settings (read under the configuration
// lock, released before playing) on the device's player. A sound the
// settings silence does not make the player.
void play_device_event_sound(app::AppState& state, SoundEvent kind);

// A copy of the sound settings, taken under the configuration lock.
storage::SoundSettings sound_settings(app::AppState& state);

// Replaces the whole record, custom_name included, and saves "config.json".
// A failed save is logged by save_config; the record in memory is replaced
// in any case.
void replace_sound_settings(app::AppState& state, storage::SoundSettings settings);

// Installs the chosen file as the custom sound (install_custom_sound), then
// selects it: style "custom", custom_name the chosen file's name (file_style
// stays), "config.json" saved. Answers the updated record. On failure the
// settings are unchanged.
// The slot is the device's own.
Result<storage::SoundSettings> set_custom_sound(app::AppState& state, const std::filesystem::path& chosen);

// The same from uploaded content: `data` is the file in padded standard
// Base64, `name` the file's name as the page gives it (only its last path
// component is used, see platform::last_path_component). The decoding, the decoded size
// and the name's extension are checked before anything is written; the
// bytes then go to kUploadFolder under that name, are installed from there,
// and the folder is removed again whatever happened.
Result<storage::SoundSettings> set_custom_sound_data(app::AppState& state, std::string_view name,
                                                     std::string_view data);

// The record as the compact JSON reply, or the error's text.
app::commands::CommandOutcome reply_sound_settings(const Result<storage::SoundSettings>& result);

// Plays the call's "name" at its "volume" on `player`: no switch, no event
// gap. Answers null.
app::commands::CommandOutcome play_sound(Sounds& player, const app::commands::Args& args);

// ---------------------------------------------------------------------------
// Command bodies (rows of the command table); they need env.app. play_sound
// plays on the device's player.

app::commands::CommandOutcome get_sounds_command(app::commands::CommandEnv& env, const app::commands::Args& args);
app::commands::CommandOutcome set_sounds_command(app::commands::CommandEnv& env, const app::commands::Args& args);
app::commands::CommandOutcome play_sound_command(app::commands::CommandEnv& env, const app::commands::Args& args);
asio::awaitable<app::commands::CommandOutcome> set_custom_sound_command(app::commands::CommandEnv& env,
                                                                        app::commands::Args args);
app::commands::CommandOutcome set_custom_sound_data_command(app::commands::CommandEnv& env,
                                                            const app::commands::Args& args);

}  // namespace qf::app::sounds
