// Helpers shared by the accounts module's sources; not part of its face.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/accounts/accounts.h"
#include "app/relay/relay.h"
#include "app/state/gate.h"
#include "core/account/account_keys.h"
#include "core/protocol/message.h"
#include "core/time/clock.h"

namespace qf::app::accounts {

inline constexpr std::string_view kNotFoundText = "Такой ник не найден.";
inline constexpr std::string_view kLogModule = "accounts";

// The key set of the account's seed, or none when the seed is not 32 hex
// digits.
std::optional<account::AccountKeys> keys_of(const storage::Account& account);

// Held from reading the nick's record to storing what was published (a
// sync pass, a removal, an adoption), so that two changes of this device
// never cross: the later one reads the earlier one's time and signs above it
// (the relay refuses a time that does not rise as "stale").
AsyncGate& nick_changes(AppState& state);

// This module's per-device state, made by install: the pending share, the
// link offer and its attempts, the gate of nick changes, the nick cache.
void make_share_state(AppState& state);
void make_link_state(AppState& state);
void make_nick_changes_state(AppState& state);
void make_lookup_state(AppState& state);

// The time a signed change carries: never below the last one plus 1, so a
// clock that is behind still moves the nick forward.
UnixMillis next_at(UnixMillis now, std::uint64_t stored_at);

// The vault of a vault text, or none when it does not decode, open or read.
std::optional<Vault> try_open_vault_text(const account::AccountKeys& keys, std::string_view nick,
                                         std::string_view text);

// A failed request to the nick directory: the text the user reads, and the
// kind a caller branches on. Callers decide by the kind, never by the text:
// a code the directory does not know passes through as its own text, so a
// text alone cannot tell a known answer from a stranger's.
struct DirectoryError {
  enum class Kind : std::uint8_t {
    kNotFound,  // the directory answered the code "not found"
    kOther,     // any other code, no answer, or an answer of another kind
  };
  Kind kind = Kind::kOther;
  std::string text;
};

// One request to the nick directory: the relay_nick_info answer, or the
// ask_relay text, "сервер ответил непонятно" for another kind, or the user
// text of the answer's error code (relay_error_text).
asio::awaitable<Result<msg::RelayNickInfo, DirectoryError>> ask_nick_directory(AppHandle app,
                                                                              relay::RequestBuilder build);

// A contact request's text is cut to this many characters (Unicode scalar
// values, after trimming).
inline constexpr std::size_t kMaxRequestChars = 300;

// What the relay's operator, who can make nicks up by the thousand (the
// relay is the nick directory), can make a device keep with contact
// messages:
// - a sealed contact message above kMaxContactMessageBytes is refused
//   before anything else (an honest one holds a request's text and two
//   device lists, a few KiB);
// - at most kMaxIncomingRequests incoming requests wait for an answer; a
//   request from a further nick is refused (one from a nick already
//   waiting replaces its entry), so that what the user has seen stays;
// - a request keeps at most kMaxRequestDevices devices, each with an id of
//   at most kMaxPeerIdBytes (a longer one is no real device's and is left
//   out) and its name and platform cut as the peer table cuts them;
// - the requests of a burst are written to "config.json" together and told
//   to the user (notification and sound) once per
//   Timings::contact_notice_period (contact_receive.cpp).
inline constexpr std::size_t kMaxContactMessageBytes = 64u << 10;
inline constexpr std::size_t kMaxIncomingRequests = 32;
inline constexpr std::size_t kMaxRequestDevices = 16;
inline constexpr std::string_view kTooManyRequestsText = "слишком много входящих запросов";

// Contact message targets: sorted, each id once, without `me`.
std::vector<std::string> contact_targets(std::vector<std::string> ids, std::string_view me);

// Whether the loop's tick `tick` (1, 2, …) runs a pass: every tenth tick
// from the first for a synced account, every tick while a change waits.
inline bool sync_pass_due(std::uint64_t tick, bool synced) { return !synced || tick % 10 == 1; }

}  // namespace qf::app::accounts
