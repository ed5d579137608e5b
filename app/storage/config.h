// The settings document "config.json": this device's identity and secrets,
// its switches, groups, nick account, contact requests and the interface
// preferences kept on the native side.
//
// The file is read once at start (deserialize_config) and rewritten whole by
// save_config after every change; a running device writes it through a
// ConfigSaver, which keeps the writes in the order of the changes, joins the
// changes made during a write into one, and retries a failed one. The reader is strict: a known key given
// twice, a value of the wrong type, a missing "device_id" or "device_name", or
// anything but white space after the document fails the whole read; unknown
// keys are skipped and vanish at the next save. Each record also reads from a
// JSON array of its values in field order (never written).
//
// Secrets in the document (relay_secret, dh_secret, the account seed, the
// assistant's API key) are never logged; the file is written with mode 0600.
//
// Thread safety: plain values and free functions, except ConfigSaver (see
// there). After setup the document lives under the configuration lock of the
// shared state; that lock is never held while the file is written: a copy
// taken under it is handed to the ConfigSaver once it is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/storage/records.h"
#include "core/result.h"

namespace qf::app::storage {

// No relay server ships with this build: the built-in endpoint is this
// machine, so nothing leaves it until the user sets "relay_addr" and
// "relay_fingerprint". Both are public values, not secrets.
inline constexpr std::string_view kBuiltinRelayAddr = "127.0.0.1:443";
inline constexpr std::string_view kBuiltinRelayFingerprint =
    "0000000000000000000000000000000000000000000000000000000000000000";

// The name a device gets when the host name gives none.
inline constexpr std::string_view kFallbackDeviceName = "Quillfern device";

struct Config {
  std::string device_id;
  std::string device_name;
  bool sync_enabled = true;
  bool agent_access = true;
  std::vector<std::string> manual_peers;
  std::vector<Group> groups;
  std::optional<std::string> appearance_group;
  std::optional<std::string> appearance;
  uint64_t appearance_at = 0;
  bool pet_enabled = true;
  bool relay_enabled = true;
  std::string relay_addr{kBuiltinRelayAddr};
  std::string relay_fingerprint{kBuiltinRelayFingerprint};
  std::string relay_secret;
  std::map<std::string, std::string> aliases;  // device id -> name given here
  SoundSettings sounds;
  std::string dh_secret;  // Base64 of the 32-byte X25519 secret
  AssistantSettings assistant;
  std::optional<Account> account;                  // written only when present
  std::vector<ContactRequest> contact_requests;    // written only when not empty
  std::map<std::string, uint64_t> declined_nicks;  // written only when not empty
  std::vector<std::string> blocked_nicks;          // written only when not empty

  friend bool operator==(const Config&, const Config&) = default;
};

// The group with this id in the settings, or null when there is none.
Group* find_group(Config& config, std::string_view id);
const Group* find_group(const Config& config, std::string_view id);

// Reads a whole "config.json". Error::corrupt with the reader's text when the
// bytes are not exactly one document of the expected form.
Result<Config> deserialize_config(std::string_view bytes);

// The document in the pretty two-space form, keys in field order.
std::string serialize_config(const Config& config);

// A new document: fresh device id and secrets, the given host name (bytes as
// the system reports them) as the device name, defaults elsewhere. Stops the
// program if the random source fails.
Config default_config_for_host(std::string_view host_name);

// Two UUID v4 in simple form, joined: 64 lowercase hex digits.
std::string new_relay_secret();

// Standard Base64 of a new X25519 secret: 44 characters ending in "=".
std::string new_dh_secret();

// Host name to device name: invalid UTF-8 becomes U+FFFD, the text is cut
// before its first ".", Unicode white space is trimmed from both ends, and an
// empty result gives kFallbackDeviceName.
std::string device_name_from_host(std::string_view host_name);

// Writes the document to "config.json" in `data_dir`. Failures are logged
// with the path and the error and otherwise absorbed: the document in memory
// stays newer than the file until a later save succeeds. Returns whether the
// file now holds the document, for callers that care.
bool save_config(const Config& config, const std::filesystem::path& data_dir);

// What writes the document into a data folder: save_config, or a stand-in
// that tests hold or fail.
using ConfigWriter = std::function<bool(const Config& config, const std::filesystem::path& data_dir)>;

// How a failed write of "config.json" is tried again: after `first`, then
// after twice as long each time, at most `most` apart; and how often copies
// handed over by write_soon() are written: at most once per `coalesce`.
struct SaveRetry {
  std::chrono::milliseconds first{1'000};
  std::chrono::milliseconds most{60'000};
  std::chrono::milliseconds coalesce{15'000};
};

// Keeps the saves of one "config.json" in order when several threads write
// it, and never loses the newest one. The document's owner numbers each copy
// it hands over (1 and up) in the order of its changes, under the lock that
// guards the document, and hands it over after releasing that lock.
//
// - One write at a time, and never an older copy over a newer one: a copy
//   whose number is not above the one the file holds is skipped.
// - Copies handed over while a write is under way wait together; when it
//   ends, the newest of them is written once for all of them.
// - A failed write stays due: its copy (or a newer one) is written again by
//   the saver's own thread after `retry.first`, then after twice as long each
//   time (at most `retry.most` apart), until a write succeeds; a new copy
//   handed over meanwhile is written at once.
// - A copy handed over by write_soon() (a change that may come often and
//   matters little until quit, such as an address a member was reached on)
//   is written by the saver's own thread, at once when the last such write
//   is at least `retry.coalesce` old, else when it becomes so; the copies
//   handed over until then are written together. A write() meanwhile takes
//   it along.
// - finish() at quit tries a due copy once more and waits, within a
//   deadline, for the file to hold the newest copy.
//
// Thread safety: every member may be called from any thread. Callers hold no
// other lock when they call write() or finish(); the saver's lock is never
// held across a file write.
class ConfigSaver {
 public:
  explicit ConfigSaver(std::filesystem::path data_dir, ConfigWriter writer = save_config, SaveRetry retry = {});
  ConfigSaver(const ConfigSaver&) = delete;
  ConfigSaver& operator=(const ConfigSaver&) = delete;
  // Stops the retries. A retry whose write never returns is left to end on
  // its own thread.
  ~ConfigSaver();

  // Hands over `config`, numbered `version`, and waits until a write that
  // carries it (or a newer copy) has ended. True when the file holds this
  // document or a newer one; false when that write failed (the writer logs
  // why): the copy stays due and is retried.
  bool write(std::uint64_t version, const Config& config);

  // Hands over `config`, numbered `version`, to be written within
  // `retry.coalesce`, and returns at once.
  void write_soon(std::uint64_t version, const Config& config);

  // At quit: a due copy is written once more (whatever the retry delay),
  // and the call waits up to `limit` for the file to hold the newest copy
  // handed over. False, logged as an error, when it does not by then (the
  // write failed, or still runs). Later retries are not made.
  bool finish(std::chrono::milliseconds limit);

  // The number of the copy waiting to be written; 0 when none (tests).
  std::uint64_t due_version() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
  std::thread retries_;  // started at the first failure or the first write_soon()
};

}  // namespace qf::app::storage
