// The first half of start-up: the data folder, "config.json", the custom
// sound, the clean-up of old received clip folders, this device's identity,
// the history folder (through the history store's loader) and the chat
// folders. It runs once on the main thread before any thread of the program
// exists; its results become the shared state.
//
// Nothing here loses data silently: a "config.json" that cannot be parsed is
// kept as "config.json.bad-<unix ms>" (with a warning) before a new document
// takes its place, and one that exists but cannot be read stops the start
// instead of being overwritten, because the account seed and the group keys
// exist nowhere else.
//
// Thread safety: main thread, before the shared state exists; only the
// custom-sound slot is shared.
//
// Errors: prepare_data fails when the data folder cannot be found or created,
// or when an existing "config.json" can neither be read nor put aside. Every
// other failure is absorbed as described at each step.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/storage/config.h"
#include "core/result.h"
#include "core/time/clock.h"

namespace qf::app {

// The platform this build reports to its peers.
inline constexpr std::string_view kPlatform = "linux";

// This device as its peers see it: the fields of the wire's device record.
struct OwnDevice {
  std::string id;
  std::string name;
  std::string platform;
  std::string dh;  // X25519 public key, 64 lowercase hex digits, or "" without a usable secret

  friend bool operator==(const OwnDevice&, const OwnDevice&) = default;
};

struct PreparedData {
  std::filesystem::path data_dir;
  storage::Config config;
  OwnDevice me;
  std::filesystem::path chat_dir;  // the folder "chat"; attachments go to its "files"
  std::optional<std::filesystem::path> custom_sound;  // the installed custom sound, if any
};

// Loads the clipboard history of a data folder. Supplied by the history
// store: it creates "history/images" and reads "history.json", never fails,
// and keeps what it loaded for the shared state.
using HistoryLoader = std::function<void(const std::filesystem::path& data_dir)>;

// Everything the setup needs from outside, so tests can supply their own.
struct SetupEnv {
  Clock clock = system_clock();  // names the kept-aside settings file
  std::function<std::chrono::system_clock::time_point()> precise_now = [] {
    return std::chrono::system_clock::now();
  };
};

// All steps, in order, in the data folder of this process's environment.
Result<PreparedData> prepare_data(const HistoryLoader& load_history, const SetupEnv& env = {});

// The same in a given data folder (which is created if missing).
Result<PreparedData> prepare_data_in(const std::filesystem::path& data_dir,
                                     const HistoryLoader& load_history, const SetupEnv& env = {});

// Creates the data folder (mode 0700) with any missing parents.
Result<void> create_data_folder(const std::filesystem::path& data_dir);

// Reads "config.json", repairing empty secrets (one save), or replaces a
// missing or unusable file by a new document (saved). A file that cannot be
// parsed is first renamed to "config.json.bad-<now ms>".
Result<storage::Config> load_or_create_config(const std::filesystem::path& data_dir, UnixMillis now_ms);

// Removes every folder directly inside `clipfiles_dir` last written more than
// 604,800 s before `now`. Plain files, links and future-dated folders stay;
// failures are skipped silently.
void remove_old_clip_folders(const std::filesystem::path& clipfiles_dir,
                             std::chrono::system_clock::time_point now);

// The X25519 public key of a stored key-exchange secret as 64 lowercase hex
// digits; "" when the text is not strict Base64 of exactly 32 bytes.
std::string public_dh_hex(std::string_view dh_secret);

OwnDevice own_device(const storage::Config& config);

// Creates "chat/files" in the data folder (failure ignored); returns the
// path of "chat".
std::filesystem::path create_chat_folders(const std::filesystem::path& data_dir);

}  // namespace qf::app
