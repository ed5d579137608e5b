// Invitations and joins: how a device lets another one into a group by a
// six-digit code, and how two nearby devices pair without typing one.
//
// - The invitation slot (invite_slot.cpp): at most one open invitation per
//   device, its code, its 300 s life (dropped lazily by current_invite), its
//   wrong codes (the fifth closes it) and the relay meeting room of its code.
// - The invitation record (invitation_record.cpp): what the inviter hands the
//   joiner, sealed, after the code exchange.
// - The inviting side (inviter.cpp): the four-message exchange on a local
//   connection, and its two halves when the messages come through the relay.
//   Every PairStart that reaches the key exchange uses one of the invitation's
//   five attempts before anything is answered, and at most two exchanges run
//   at once per invitation, so a code cannot be guessed by many parallel or
//   silent tries; an honest join needs one attempt.
// - The joining side (joiner.cpp): every known device at once over the local
//   network, then the relay, and storing the received group.
// - Nearby pairing (nearby.cpp): ask a device on the network, and its answer
//   carries a code sealed under an X25519 key the two devices agree on.
//
// The interface commands' bodies are declared in invitation_commands.h.
//
// Per-device records (relay joins waiting for their confirmation, attempt
// counts, nearby requests in both directions) live in InvitationState, one
// per AppState; two devices in one process never share them.
//
// Thread safety: every function may be called from any thread or task. Locks
// are held only for short sections without awaits; the invitation slot's lock
// is never held together with the configuration lock.
//
// Errors: expected failures are Result values whose error is the text the
// user or the peer sees, unchanged. Nothing throws across this face.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/runtime/runtime.h"
#include "app/state/app_state.h"
#include "app/state/peers.h"
#include "app/storage/records.h"
#include "app/transport/transport.h"
#include "core/json/json.h"
#include "core/protocol/frame.h"
#include "core/protocol/message.h"

namespace qf::app::invitations {

using std::chrono::milliseconds;

// ---------------------------------------------------------------------------
// Texts peers and users see

inline constexpr std::string_view kGroupNotFound = "группа не найдена";
inline constexpr std::string_view kNoOpenInvite = transport::kNoOpenInvite;
inline constexpr std::string_view kHandshakeFailed = "ошибка рукопожатия";
inline constexpr std::string_view kWrongCode = "неверный код";
inline constexpr std::string_view kCodeFormat = "код — это 6 цифр";
inline constexpr std::string_view kJoinWrongCode = "Неверный код. Проверьте цифры на другом устройстве.";
inline constexpr std::string_view kJoinNoInviter =
    "Не нашёл устройство с открытым приглашением. На другом устройстве нажмите «Пригласить» в группе, затем "
    "введите код здесь.";
inline constexpr std::string_view kInviterOffline = "приглашающее устройство не в сети";
// A received group this device must not take: a two-device or contact group
// belongs to exactly its two parties and is never handed out by code.
inline constexpr std::string_view kGroupNotJoinable = "в эту группу нельзя вступить по коду";

// ---------------------------------------------------------------------------
// Limits and timings

inline constexpr UnixMillis kInviteLifetimeMs = 300'000;
// The fifth wrong code closes the invitation.
inline constexpr std::uint32_t kMaxWrongCodes = 5;
// PairStarts that reach the key exchange per invitation. Each one lets the
// sender test one guess offline (does the sealed reply open?), so the cap is
// what bounds guessing; an honest join uses one.
inline constexpr std::uint32_t kMaxAttempts = 5;
// Exchanges of one invitation running at the same time (local connections
// waiting for PairDone plus relay joins younger than the relay window).
inline constexpr std::uint32_t kMaxExchangesInFlight = 2;
// A nearby request is stale once this old, on both sides.
inline constexpr UnixMillis kNearbyMaxAgeMs = 120'000;
// Pending nearby requests kept on the asked device.
inline constexpr std::size_t kMaxPendingNearbyAsks = 5;
// A request the user declined keeps its device and its address from asking
// again for this long: long enough that a refused device cannot put the
// dialog back at once, short enough that a device declined by mistake can
// ask again soon.
inline constexpr UnixMillis kNearbyDeclinedMs = 10 * 60'000;
// Declined devices remembered; past this many the oldest is forgotten.
inline constexpr std::size_t kMaxDeclinedNearby = 32;
// The inviter's address list in a stored invitation keeps this many entries.
inline constexpr std::size_t kMaxInviterAddrs = 4;

struct InviteTimings {
  milliseconds pair_done_wait{30'000};     // inviter on a local connection: PairDone after PairReply
  milliseconds reply_wait{15'000};         // joiner: PairReply after PairStart
  milliseconds ack_wait{10'000};           // joiner: the final ack after PairDone
  milliseconds relay_join_window{60'000};  // inviter through the relay: PairDone after PairStart
};

// The monotonic clock of the relay join window; tests set it.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Replaces this device's timings or monotonic clock (tests).
void set_invite_timings(AppState& state, InviteTimings timings);
void set_monotonic_clock(AppState& state, MonotonicClock clock);
InviteTimings invite_timings(AppState& state);

// ---------------------------------------------------------------------------
// The invitation slot

// This device's single open group invitation.
struct PendingInvite {
  std::string group_id;
  std::string code;                 // 6 digits
  std::uint64_t expires_at = 0;     // Unix ms
  std::uint32_t wrong_codes = 0;

  friend bool operator==(const PendingInvite&, const PendingInvite&) = default;
};

// The slot itself, under its own lock (for the functions below, and for
// tests that put a known invitation in it).
Guarded<std::optional<PendingInvite>>& invite_slot(AppState& state);

// Opens a new invitation for the group (replacing any open one, whose relay
// room is closed), opens its relay room and emits "state-changed". Error:
// "группа не найдена" (nothing changes).
TextResult<PendingInvite> open_invite(AppHandle app, std::string_view group_id);

// The open invitation, or none. One whose expires_at has been reached is
// dropped here, silently (its relay room is not closed).
std::optional<PendingInvite> current_invite(AppState& state);

// Counts one wrong code against the open invitation; the fifth closes it
// (warn log, relay room closed). Emits "state-changed", also with none open.
void count_wrong_invite_code(AppHandle app);

// Empties the slot; closes the relay room when an invitation was open.
// Emits nothing.
void close_invite(AppHandle app);

// {"group_id": …, "code": …, "expires_at": …}
void write_invite_code(json::Writer& writer, const PendingInvite& invite);
std::string serialize_invite_code(const PendingInvite& invite);

// ---------------------------------------------------------------------------
// The invitation record

struct Invitation {
  storage::Group group;
  storage::Member inviter;
  friend bool operator==(const Invitation&, const Invitation&) = default;
};

// Compact JSON {"group": …, "inviter": …}; the group's unset flags and
// absent contact are left out.
std::string serialize_invitation(const Invitation& invitation);

// The object form (keys in any order, each once, both required, others
// skipped) or the array form [group, inviter]. The error is the reader's
// text with its position when it has one.
Result<Invitation, std::string> deserialize_invitation(std::string_view bytes);

// The inviting device as the invitation names it: this device's identity
// and key, one address per local IPv4 address (best first) with the listen
// port.
storage::Member inviter_member(AppState& state, const std::vector<std::string>& local_ips);

// ---------------------------------------------------------------------------
// The inviting side

// The rest of the exchange on a local connection that began with `start`:
// PairReply, then PairDone within pair_done_wait, then the final ack. Writes
// every reply itself; the error is the connection's (read/write failure).
asio::awaitable<TextResult<void>> serve_pair_start(AppHandle app, transport::PeerConnection& conn,
                                                   msg::PairStart start);

// The answer to a PairStart the relay delivered (the caller has checked
// that the relay's sender is the device inside it): PairReply with the
// sealed invitation, or an ack refusal. Records the join as waiting for its
// PairDone.
proto::Frame accept_invite_join(AppHandle app, const msg::DeviceInfo& joiner, std::string_view spake);

// The completion of a relay join: the answer to a PairDone the relay
// delivered from `sender_id`. Succeeds only for the sender's waiting join,
// with the matching confirmation, within the relay window, while the very
// invitation it was started for is still open.
proto::Frame finish_relay_join(AppHandle app, std::string_view sender_id, std::string_view confirm);

// ---------------------------------------------------------------------------
// The joining side

struct JoinCandidate {
  std::string label;  // the peer's name, or a manual address's text
  std::vector<SocketAddr> addrs;
  friend bool operator==(const JoinCandidate&, const JoinCandidate&) = default;
};

struct LanJoinFailure {
  enum class Kind { kNotInviter, kUnreachable, kWrongCode, kFailed };
  Kind kind = Kind::kFailed;
  std::string text;  // kFailed only
  friend bool operator==(const LanJoinFailure&, const LanJoinFailure&) = default;
};

struct LanJoinSuccess {
  Invitation invitation;
  SocketAddr addr;  // the address the exchange ran on
};

struct LanJoinOutcome {
  std::string label;
  std::variant<LanJoinSuccess, LanJoinFailure> result;
};

// Every peer with an address (table order), then every manual address not
// already among them.
std::vector<JoinCandidate> join_candidates(AppState& state);

// One local attempt: the first address that connects within the connect
// deadline runs the exchange.
asio::awaitable<LanJoinOutcome> join_over_lan(AppHandle app, JoinCandidate candidate, std::string code);

// What the relay attempt ended with.
struct RelayWrongCode {};
struct RelayNothing {};
using RelayJoinOutcome = std::variant<storage::Group, RelayWrongCode, std::string, RelayNothing>;

asio::awaitable<RelayJoinOutcome> join_via_relay(AppHandle app, std::string code);

// What the local phase gathered, in candidate order.
struct JoinTally {
  std::optional<LanJoinSuccess> success;  // the first one
  bool wrong_code = false;
  std::vector<std::string> unreachable;  // labels
};

// Folds the local outcomes in order (none: a task that ended abnormally).
JoinTally tally_lan_outcomes(std::vector<std::optional<LanJoinOutcome>> outcomes);

// The answer when nothing succeeded: wrong code, else the unreachable
// devices, else "no inviter found".
std::string join_failure_text(const JoinTally& tally);

// The whole join: code check, the local attempts all at once (each awaited),
// the relay attempt when no local attempt succeeded or saw a wrong code.
asio::awaitable<TextResult<storage::Group>> join_by_code(AppHandle app, std::string code);

// Puts the received group into the configuration: the working address first
// among the inviter's (at most 4), the inviter first among the members
// (never this device), clipboard and agents on, assistant and hidden off. A
// group already stored keeps its key and switches, takes the new name and
// gains the members it lacked. Refuses direct and contact groups.
TextResult<storage::Group> store_joined_group(AppHandle app, Invitation invitation,
                                              std::optional<SocketAddr> addr);

// ---------------------------------------------------------------------------
// Nearby pairing

// One pending request as the interface lists it.
struct NearbyAskView {
  std::string id;
  std::string name;
  std::string platform;
  friend bool operator==(const NearbyAskView&, const NearbyAskView&) = default;
};

// Drops the stale requests, then lists the rest in arrival order.
std::vector<NearbyAskView> list_nearby_asks(AppState& state);
// [{"id":…,"name":…,"platform":…}, …]
void write_nearby_asks(json::Writer& writer, const std::vector<NearbyAskView>& asks);

// Asks a device of the peer table to pair; answers its name. The request
// pins the device (PeerPins) until it ends: at once when the device refused
// it, else with its answer, or after Timings::nearby_ask_life.
asio::awaitable<TextResult<std::string>> nearby_ask(AppHandle app, std::string device_id);

// Answers a pending request: on acceptance the joined group's name, on
// refusal none. A refusal keeps the request's device and address from
// asking again for kNearbyDeclinedMs.
asio::awaitable<TextResult<std::optional<std::string>>> nearby_answer(AppHandle app, std::string device_id,
                                                                     bool accept);

// A request from another device (on the connection from `remote`), which
// may be anyone's: kept with its name and platform cleaned and cut as the
// peer table keeps them (an id over kMaxPeerIdBytes refused), one per
// address (a new one from the address replaces its last), at most
// kMaxPendingNearbyAsks; the window is told paced
// (AppState::stranger_changes), and not of an ask repeated unchanged. One
// under the id or from the address of a request the user declined lately
// is refused ("устройство отказалось") and changes nothing.
msg::Ack handle_nearby_ask(AppHandle app, const msg::DeviceInfo& from, const SocketAddr& remote, std::uint16_t port,
                           std::string_view dh);

// The answer to our request, on the connection from `remote`: accepted only
// from an address our request went to.
proto::Frame handle_nearby_answer(AppHandle app, const msg::DeviceInfo& from, std::string_view dh, bool accept,
                                  const SocketAddr& remote);

// ---------------------------------------------------------------------------
// Wiring

// Registers what this module takes in app.net's inbox. Directly:
// pair_start (serve_pair_start runs the exchange on the connection),
// nearby_ask and nearby_answer (handle_nearby_ask, handle_nearby_answer,
// with the connection's address). Through the relay: pair_start, only when
// its device is the relay's sender (accept_invite_join), and pair_done
// (finish_relay_join, the join found by the relay's sender). Also names the
// open invitation's room for the relay to open again after each login.
// Once, before services start.
void install(AppHandle app);

}  // namespace qf::app::invitations
