// Nick accounts: the global account on the relay that links one user's
// devices and lets people add each other as contacts.
//
// The account of this device lives in Config.account; its seed is the only
// copy of the nick's secret and is never logged, shown to the page or sent
// anywhere but into key derivation. The relay's nick directory keeps, per
// nick, the signing and key-exchange keys, the device ids and one sealed
// Vault (the devices with names and the contacts) that only seed holders can
// open. This module is the device's side of that directory: the vault and
// its sealed text, fetching and publishing, looking nicks up (with a short
// per-device cache), creating a nick with its proof of work, and keeping the
// stored device list in step with the relay.
//
// The interface commands' bodies are declared in account_commands.h.
//
// Thread safety: every function may be called from any thread or task; each
// takes the configuration lock only for short sections without I/O and
// never holds it while waiting for the relay.
// Errors: user texts (Russian) as values; nothing throws across this face.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/runtime/runtime.h"
#include "app/state/app_state.h"
#include "app/storage/records.h"
#include "core/account/account_keys.h"
#include "core/crypto/bytes.h"
#include "core/json/json.h"
#include "core/protocol/frame.h"
#include "core/protocol/message.h"
#include "core/result.h"

namespace qf::app::accounts {

// ---- Texts ----
inline constexpr std::string_view kNoAccountText = "на этом устройстве нет ника";
inline constexpr std::string_view kHasAccountText = "на этом устройстве уже есть ник";
inline constexpr std::string_view kNoRelayText = "Нет связи с сервером — ники работают через интернет.";
inline constexpr std::string_view kOddAnswerText = "сервер ответил непонятно";
inline constexpr std::string_view kBadSeedText = "повреждён ключ ника";
inline constexpr std::string_view kBadNickText =
    "Ник: от 3 до 24 символов — латинские буквы, цифры, «-» и «_», начинается с буквы.";

// The user text of a nick-directory error code: the known codes, any
// code whose first 8 bytes are "too many", else the code unchanged.
std::string relay_error_text(std::string_view code);

// ---- Records ----

// A nick's device lists keyed by nick, read in either record form; keys are
// kept and written in byte order, a repeated key keeps the later list.
using DeviceMap = std::map<std::string, std::vector<storage::DeviceRef>>;
json::Codec<std::vector<storage::DeviceRef>> device_list_codec();
json::Codec<std::vector<storage::ContactLink>> contact_list_codec();
json::Codec<DeviceMap> device_map_codec();

// Same length and, position by position, byte-equal id, name and platform.
bool same_devices(const std::vector<storage::DeviceRef>& a, const std::vector<storage::DeviceRef>& b);

// The sealed record the relay keeps per nick.
struct Vault {
  std::vector<storage::DeviceRef> devices;
  std::vector<storage::ContactLink> contacts;

  friend bool operator==(const Vault&, const Vault&) = default;
};
const json::Record<Vault>& vault_record();

// The vault text: strict Base64 (padding required, leftover bits zero) of
// seal_vault's bytes for the nick.
std::string seal_vault_text(const account::AccountKeys& keys, std::string_view nick, const Vault& vault);

// Opens a vault text; every failure (empty, bad Base64, wrong key or nick,
// JSON faults) gives an empty vault.
Vault open_vault_text(const account::AccountKeys& keys, std::string_view nick, std::string_view text);

// ---- The account on this device ----

// A copy of Config.account, or kNoAccountText.
Result<storage::Account, std::string> current_account(AppState& state);

// Replaces Config.account and writes "config.json"; no event. False when the
// file could not be written (logged at error level with the path); the
// account is in memory either way.
bool save_account(AppState& state, storage::Account account);

// Forgets the nick: under the configuration lock removes every contact
// chat's group (whatever nick its link names), the account and every
// contact request, and saves once that lock is released; then the chat
// module forgets those groups' chats. `only_nick`: do it only while the stored account has that
// nick (answers whether it dropped). No event.
bool drop_account_locally(AppState& state, std::optional<std::string> only_nick = std::nullopt);

// ---- The nick directory ----

// The relay's current device list of the account's nick, in the relay's
// order, each named from the account's list, else from the vault, else
// {id, "?", ""}; or none when the relay does not know the nick under the
// account's signing key. Checks in order: the seed ("повреждён ключ ника"),
// the connection, the relay's answer.
struct FetchedDevices {
  std::vector<storage::DeviceRef> devices;
  bool vault_opened = false;      // the answer's vault text opened and read
  bool vault_lists_this = false;  // that vault names this device
};
asio::awaitable<Result<std::optional<FetchedDevices>, std::string>> fetch_vault(AppHandle app,
                                                                               storage::Account account);

// Registers or updates the nick with the account's devices and a fresh
// vault (the account's devices and the contact links of its nick); answers
// the signed time, max(now, account.at + 1). pow_stamp and pow are 0
// except for a new registration.
asio::awaitable<Result<std::uint64_t, std::string>> publish_nick(AppHandle app, storage::Account account,
                                                                std::uint64_t pow_stamp, std::uint64_t pow);

// ---- Lookup ----

// What the relay tells about a nick; absent fields are empty or false.
struct NickInfo {
  std::string nick;
  std::string sign_pub;
  std::string dh;
  std::vector<std::string> devices;
  std::string vault;
  bool found = false;
  bool inactive = false;

  friend bool operator==(const NickInfo&, const NickInfo&) = default;
};

// The per-device cache of lookups, keyed by the normalised nick. `now` is
// the monotonic clock the ages are measured with (tests replace it).
struct NickCache {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::map<std::string, std::pair<NickInfo, TimePoint>> entries;
  std::function<TimePoint()> now = [] { return std::chrono::steady_clock::now(); };
};
Guarded<NickCache>& nick_cache(AppState& state);

// Looks the nick up (normalised first). With `fresh` false an answer stored
// less than Timings::nick_cache_ttl ago is given without asking the relay.
// The relay's "not found" becomes the not-found answer. Answers are stored;
// errors neither stored nor removing an entry.
asio::awaitable<Result<NickInfo, std::string>> lookup_nick(AppHandle app, std::string nick, bool fresh);

// ---- Creation ----

// The proof-of-work counter for the nick, solved on the blocking pool with
// the device's difficulty for the nick's length.
asio::awaitable<std::uint64_t> solve_nick_pow(AppHandle app, std::string nick, std::string sign_pub,
                                              std::uint64_t hour);

// ---- Adopting an existing nick ----

inline constexpr std::string_view kBadPhraseText = "Фраза не подходит: нужно 12 слов, проверьте, нет ли опечатки.";

// Puts the existing nick (as typed; normalised here) on this device: proves
// the seed to the relay, reads the vault, publishes the device list with
// this device once and last, stores the account (refused when one arrived
// meanwhile), sets up the vault's contact chats of this nick, starts one
// synchronisation pass and emits "state-changed". Nothing is stored before
// the publication succeeds.
asio::awaitable<Result<void, std::string>> adopt_nick(AppHandle app, std::string nick, account::Seed seed);

// The seed of a typed recovery phrase: words cut at white space and
// lower-cased, exactly 12, all in the word list, checksum matching.
std::optional<account::Seed> restore_seed(std::string_view phrase);

// ---- Device removal ----

// Takes one device off the nick: publishes the relay's list without it (or
// deletes the nick when none is left), tells the contacts whose chats
// included it, then updates or forgets the account here.
asio::awaitable<Result<void, std::string>> remove_nick_device(AppHandle app, std::string device_id);

// ---- Handing the nick to another own device ----

// The account as it travels between own devices; the seed is secret.
struct Share {
  std::string nick;
  std::string seed;

  friend bool operator==(const Share&, const Share&) = default;
};
// {"nick":…,"seed":…}; reading also takes the keys in any order or the
// array form [nick, seed].
std::string serialize_share(const Share& share);
Result<Share, std::string> deserialize_share(std::string_view text);

// A nick another own device offered, waiting for this user's answer. Kept
// in memory only.
struct PendingShare {
  std::string from_name;
  std::string nick;
  std::string seed;
};
// What the page may see of the offer: never the seed.
struct PendingShareView {
  std::string from_name;
  std::string nick;
};
std::optional<PendingShareView> pending_share_view(AppState& state);
// Replaces the offer (an older one is dropped); no event.
void set_pending_share(AppState& state, PendingShare share);

// An account_share that arrived sealed in a group without a contact link,
// from the device the page knows as `from_name`.
Result<void, std::string> handle_account_share(AppHandle app, std::string_view from_name, crypto::ByteView payload);

// ---- Linking a device by code ----

inline constexpr std::string_view kLinkExpiredText = "код устарел — покажите новый QR-код";
inline constexpr std::string_view kLinkWrongCodeText = "неверный код";
inline constexpr std::string_view kLinkHandshakeText = "ошибка рукопожатия";
inline constexpr std::string_view kJoinWrongCodeText = "Неверный код. Покажите QR-код заново и попробуйте ещё раз.";
inline constexpr std::string_view kNotACodeText = "Это не код Quillfern. Нужен QR-код или 6 цифр с другого устройства.";
inline constexpr std::string_view kCodeNotFoundText = "Код не найден. Проверьте 6 цифр или покажите QR-код заново.";
// An offer allows this many failed attempts; the last closes it.
inline constexpr std::uint32_t kMaxWrongLinkCodes = 5;
// How long an offer stays open, in Unix ms.
inline constexpr std::uint64_t kLinkOfferMillis = 300'000;

// This device's open offer (one slot per device).
struct PendingLink {
  std::string code;
  std::uint64_t expires_at = 0;
  std::uint32_t wrong_codes = 0;
};
// A link_done must come this long after its link_start at most.
inline constexpr std::chrono::milliseconds kLinkAttemptLimit{60'000};
// The monotonic clock attempt ages are measured with; tests replace it
// (empty: the steady clock).
using LinkClock = std::function<std::chrono::steady_clock::time_point()>;
void set_link_clock(AppState& state, LinkClock clock);

// A copy of the slot, expired or not.
std::optional<PendingLink> pending_link(AppState& state);
// The room of an offer that is still open, for the relay to open again
// after a login; none for no offer or an expired one (left in the slot).
std::optional<std::string> pending_link_room(AppState& state);
// Counts one failed attempt; the fifth closes the offer and its room.
void count_wrong_link_code(AppState& state);
// Empties the slot (closing its room) and the attempts table.
void close_link_offer(AppState& state);
// The number of joining devices with an attempt in progress.
std::size_t link_attempt_count(AppState& state);

// The offering side's answers to a joining device's link_start and
// link_done, which arrived through the relay from `from`.
proto::Frame handle_link_start(AppHandle app, const msg::DeviceInfo& device, std::string_view spake);
proto::Frame handle_link_done(AppHandle app, std::string_view from, std::string_view confirm);

// A typed code or link text: the six digits and the offering device's id
// when the text named one. None: not a code.
struct LinkTarget {
  std::string code;
  std::optional<std::string> device_id;

  friend bool operator==(const LinkTarget&, const LinkTarget&) = default;
};
std::optional<LinkTarget> parse_link_text(std::string_view text);

// The joining side: the typed text, the room join when it named no device,
// the exchange with the offering device, then adopt_nick.
asio::awaitable<Result<void, std::string>> join_link(AppHandle app, std::string text);

// ---- Synchronisation ----

// One pass: fetch the relay's list, refresh this device's entries, publish
// when unsynced or changed, write back to the same nick only.
asio::awaitable<Result<void, std::string>> sync_account(AppHandle app);
// The background loop: a pass on ticks 1, 11, 21 … of
// Timings::account_sync_period, or on every tick while unsynced; only while
// the relay is connected.
asio::awaitable<void> run_account_sync_loop(AppHandle app);
// One pass.
asio::awaitable<void> account_sync_task(AppHandle app);
// Two passes, Timings::link_sync_first and then link_sync_second later.
asio::awaitable<void> link_sync_task(AppHandle app);

// Brings this device's entries in the nick account up to date with its
// current name and platform. When an account entry with this device's id
// differs, every such entry is replaced, the account is marked not synced,
// every contact link's own-device entries with this id are replaced too and
// "config.json" is saved once, after the configuration lock is released.
// Answers whether anything changed.
bool refresh_own_device_entry(AppState& state);

// ---- Contacts ----
// Two nick accounts become contacts through contact messages: sealed
// Payloads sent through the relay to the devices of both sides (the other
// account's and this account's own others), under a key only the two
// accounts can derive. An accepted contact is a two-party group whose id is
// the contact id of the two nicks.

inline constexpr std::string_view kNotContactChatText = "это не чат по нику";
inline constexpr std::string_view kChooseDeviceText = "Отметьте хотя бы одно своё устройство.";
inline constexpr std::string_view kNickKeyMismatchText = "ключ ника не совпадает с сервером";

// The plaintext of a contact message: kind "request", "state" or "decline";
// the taking-part devices by nick; the request text; Unix ms when made.
struct Payload {
  std::string kind;
  DeviceMap devices;
  std::string text;
  std::uint64_t at = 0;

  friend bool operator==(const Payload&, const Payload&) = default;
};
const json::Record<Payload>& payload_record();

// Seals the payload for the contact (their nick and account key, hex) and
// starts one queued relay delivery per target: sorted, each id once, never
// this device. Does not wait for the deliveries.
Result<void, std::string> send_contact_payload(AppHandle app, std::string_view their_nick,
                                               std::string_view their_dh, const Payload& payload,
                                               std::vector<std::string> targets);
// One delivery through the relay; failures are logged, never retried.
asio::awaitable<void> contact_delivery_task(AppHandle app, std::string target, proto::Frame frame);
// Tells the contact and every own device the link's current state; a
// failure is logged.
void send_contact_state(AppHandle app, const storage::ContactLink& link, std::vector<std::string> more_targets);

// Creates, refreshes or (when this device does not take part) removes the
// contact group of the link; answers the contact id. `keep_chat`: a removal
// keeps the chat file (the other side, not this user, ended it).
Result<std::string, std::string> apply_contact_link(AppHandle app, const storage::ContactLink& link,
                                                    bool keep_chat = false);
// Marks the account unsynced and starts one synchronisation pass.
void spawn_account_sync(AppHandle app);

// One contact message the relay delivered from device `from` (already
// checked to be the message's own `from`).
asio::awaitable<Result<void, std::string>> receive_contact(AppHandle app, std::string from, msg::Contact message,
                                                           crypto::Bytes payload);

// The refs of `all` whose id is chosen, in the order of `all`.
std::vector<storage::DeviceRef> select_device_refs(const std::vector<storage::DeviceRef>& all,
                                                   const std::vector<std::string>& chosen);
// Accepts, declines or withdraws a stored request; the contact group id
// when accepting put this device into one.
Result<std::optional<std::string>, std::string> answer_contact_request(AppHandle app, std::string_view request_id,
                                                                      bool accept,
                                                                      const std::vector<std::string>& devices);
// Ends a contact chat: this side offers no device any more.
Result<void, std::string> remove_contact(AppHandle app, std::string_view group_id);

// ---- Installation ----

// Registers what this module takes in app.net's inbox. Through the relay:
// contact messages (receive_contact; a refusal is logged as "contact message
// from @{nick}: {error}" under the relay's log target and answered), and
// link_start (handle_link_start) and link_done (handle_link_done, the attempt
// found by the relay's sender) of a device link; contact and link_start only
// when they name the relay's sender. Inside group envelopes: account_share
// (refused with "not here" in a contact group, else handle_account_share
// under the name this device knows the envelope's sender by: the user's
// alias, else the member's name). Also names the open link offer's room for the
// relay to open again after each login, and ends contact chats the user
// leaves (remove_contact). Once, before services start; before the
// invitations module, so that the link room is opened first.
void install(AppHandle app);

}  // namespace qf::app::accounts
