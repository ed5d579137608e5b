// The group layer: which member devices receive a message, the sealed
// envelope only members can open, the road it travels (directly over the
// local network or through the relay), the dispatch of envelopes that reach
// this device, presence greetings and membership, and direct (two-device)
// groups.
//
// Sending: collect_send_targets / group_send_targets list SendTargets (one
// per member device, this device excluded, each device once, at the
// addresses where it proved itself); sealed_request seals one inner frame
// for one target with the group key, afresh for every exchange, sends it by
// the transport's road (transport::request_by_road: direct, or the relay
// first for a device that last answered through it), judges the answer and
// records the outcome in the peer table. sealed_send is the same without
// the answer, sealed_delivery tells how it reached the device.
//
// Receiving: install registers the sealed envelope in the device's inbox
// (transport/inbox.h) by the direct and the relay way, and the kinds this
// layer takes inside envelopes: hello, prefs and leave. handle_sealed opens an envelope, checks that the inner
// message names the envelope's sender (hand_on, whose comment in dispatch.cpp
// says what that proves), records the sender as a member and hands the inner
// message back to the inbox by the envelope way, where every module
// registered the kinds it takes. A large envelope (from
// kLargeSealBytes) on a direct connection is opened while it arrives, piece
// by piece, its inner checksum checked as it goes, with the same answers.
// A copy of an envelope under way, taken or spent before is refused
// ("replayed envelope") and proves nothing, on either road and across
// restarts (envelope.h).
//
// Presence: presence_loop greets every member device with a sealed hello
// every presence period (15 s after the slowest greeting of the previous
// round, or at once when state_notify is woken); a device is online while
// its last sign of life, a sealed message of its own (a greeting, any group
// message, a sealed answer), is less than 45,000 ms old. An ack is no sign
// of life: anyone at an address, and the relay, can write one.
//
// Thread safety: every function may run on any runtime worker, several at
// once. Locks of the state are held only for short sections without a
// network wait; the configuration lock is taken before the peer-table lock.
// Events are emitted after the locks are released.
//
// Errors: expected failures are Result values whose error is the text a
// user or a peer sees ("не в сети (…)", "отклонено", …). handle_sealed has
// no error result: every failure becomes an ack with ok false. Nothing
// throws across this face.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/runtime/runtime.h"
#include "app/state/app_state.h"
#include "app/state/peers.h"
#include "app/storage/records.h"
#include "app/transport/transport.h"
#include "core/crypto/bytes.h"
#include "core/protocol/frame.h"
#include "core/protocol/records.h"

namespace qf::app::groups {

// An inner frame shared, unchanged, by every task of one sending.
using InnerFrame = std::shared_ptr<const proto::Frame>;

// ---------------------------------------------------------------------------
// Texts peers and users see

inline constexpr std::string_view kRejected = "отклонено";
inline constexpr std::string_view kCannotDecryptReply = "не удалось расшифровать ответ";
inline constexpr std::string_view kUnexpectedReply = "неожиданный ответ";
inline constexpr std::string_view kNotMember = "это устройство не состоит в этой группе";
inline constexpr std::string_view kOwnMessage = "own message";
inline constexpr std::string_view kCannotDecrypt = "не удалось расшифровать";
inline constexpr std::string_view kSenderMismatch = "sender mismatch";
inline constexpr std::string_view kUnexpectedMessage = "unexpected message";
inline constexpr std::string_view kNotHere = "not here";
// An envelope on a direct connection whose nonce is under way or was
// opened before: a copy, which proves nothing.
inline constexpr std::string_view kReplayed = "replayed envelope";
inline constexpr std::string_view kNotInYourGroups = "это устройство не состоит в ваших группах";
inline constexpr std::string_view kNoDeviceKey = "нет ключа этого устройства";
inline constexpr std::string_view kBadKey = "bad key";
// Refusal of an agent message while agent access is off on this device.
inline constexpr std::string_view kAgentAccessOff = "доступ ИИ-агентов выключен на получателе";

// "не в сети ({})": no road reached the device.
std::string offline_error(std::string_view cause);
// "на «{}» общий буфер для группы «{}» выключен"
std::string clipboard_off_error(std::string_view device_name, std::string_view group_name);
// "на «{}» ИИ-агенты для группы «{}» выключены": no group this device shares
// with the sender lets agents through.
std::string agents_off_error(std::string_view device_name, std::string_view group_name);
// "На «{}» старая версия Quillfern — обновите её, чтобы писать лично."
std::string old_version_error(std::string_view member_name);

// ---------------------------------------------------------------------------
// Send targets

// One member device to reach; built fresh for every sending, never stored.
struct SendTarget {
  std::string device_id;  // destination of relay requests, key of route marks and peer entries
  std::string name;       // the member's name as stored in the group (for logs)
  std::string group_id;   // the group whose key seals messages to this device
  // Where the member proved itself (the addresses its groups saved, from
  // its sealed greetings), in order; only for a member proved nowhere yet,
  // the peer table's (a hello in the clear, an mDNS record, an address the
  // user typed).
  std::vector<SocketAddr> addrs;
  crypto::Key32 key{};    // the decoded group key

  friend bool operator==(const SendTarget&, const SendTarget&) = default;
};

// The 32 bytes of a group's "key" text (canonical padded standard Base64),
// or none when it is anything else.
std::optional<crypto::Key32> decode_group_key(std::string_view text);

// Every member device of every group (or of the clipboard-sharing groups
// only), in configuration order, this device left out. A device in several
// groups is listed once, with the first group that lists it; groups whose
// key does not decode to 32 bytes are skipped whole. Takes the
// configuration lock, then the peer-table lock.
std::vector<SendTarget> collect_send_targets(AppState& state, bool clipboard_only);

// The same over the groups whose agents switch is on: where agent-channel
// messages go. A device is reached through the first such group listing it.
std::vector<SendTarget> collect_agent_targets(AppState& state);

// The targets of one group (empty when the group is unknown or its key does
// not decode). Takes the configuration lock, then the peer-table lock.
std::vector<SendTarget> group_send_targets(AppState& state, std::string_view group_id);

// The target of one member of a group; none for this device's own entry.
// REQUIRES: `config` and `peers` are the locked configuration and peer table
// of the caller.
std::optional<SendTarget> member_send_target(const storage::Config& config, const storage::Member& member,
                                             std::string_view group_id, const crypto::Key32& key, std::string_view me,
                                             const PeerTable& peers);

// ---------------------------------------------------------------------------
// Sealing and routing

// The envelope: message sealed {group, from}, payload = the encoded inner
// frame sealed under `key` with sealed_aad(group, from). The error is the
// frame error's text (e.g. "frame too large").
TextResult<proto::Frame> seal_group_message(std::string_view group_id, const crypto::Key32& key,
                                            std::string_view from, const proto::Frame& inner);

// The inner kinds the relay is asked to keep for a device that is away.
bool relay_should_queue(const msg::Message& inner);

// True for the inner kinds answered with a sealed inner frame of the asked
// device (a chat catch-up: its batch); every other kind is answered with an
// ack.
bool expects_sealed_answer(const msg::Message& inner);

// Sends one inner frame to one target and returns its answer: an ack ok
// (the reply frame itself), or, for a kind expects_sealed_answer names, the
// opened inner frame of a sealed answer from the same group and device (not
// a copy of one taken before). The road is transport::request_by_road's
// choice: direct first, unless the device answered through the relay less
// than 90 s ago and the relay is up; then the relay when it is up, asked to
// keep the kinds relay_should_queue names. Every exchange carries the frame
// sealed anew, so none is a copy of another; an answer "replayed envelope"
// (a copy of the exchange got there first) is met by sending it again, twice
// at most. A relay that queued the message answers ack ok and leaves the
// peer entry untouched. Every other outcome is recorded in the device's peer
// entry (last_ok, last_error; online_at only from its sealed answer, or
// from its recent own message when nobody answered). Errors: the sealing
// error; the ack's error or "отклонено"; "не удалось расшифровать ответ";
// "неожиданный ответ" (another answer than the kind's); "не в сети ({})"
// when nobody answered.
asio::awaitable<TextResult<proto::Frame>> sealed_request(AppHandle app, SendTarget target, InnerFrame inner);

// How a sealed message reached its member, when it did.
enum class Reached : std::uint8_t {
  // Answered on a direct connection, at an address where the member proved
  // itself (or, before it proved itself anywhere, one the peer table gave).
  kDirect,
  // Answered through the relay, whose operator could have written the ack
  // itself: an answer to the request, but no sign that the member holds it.
  kRelay,
  // Kept by the relay for the member, which has not got it yet.
  kQueued,
};

// sealed_request telling only how the message reached the device.
asio::awaitable<TextResult<Reached>> sealed_delivery(AppHandle app, SendTarget target, InnerFrame inner);

// sealed_request without the answer.
asio::awaitable<TextResult<void>> sealed_send(AppHandle app, SendTarget target, InnerFrame inner);

// Every request seals its own copy with a fresh nonce, so a large inner
// frame sent to a whole group could otherwise be held once per member at the
// same time. Requests whose inner payload is at least kLargeSealBytes are
// sealed while they are written on a direct connection, a piece at a time,
// so no sealed copy of them exists there at all. The relay takes frames
// whole: such a copy takes a place in the large turns (first come, first
// served; kLargeSealsAtOnce places, shared with the catch-up answers that
// carry files), and is made one at a time (a catch-up answer through the
// relay too), each from its sealing until the relay link has written it:
// the link writes one frame at a time, so a second copy would only wait in
// its queue. It is made with room for the
// relay's own head, so the relay encodes it where it lies: one copy, never
// two. Smaller payloads (texts, pictures) are sealed whole and never wait
// for a turn.
inline constexpr std::size_t kLargeSealBytes = std::size_t{4} << 20;
inline constexpr unsigned kLargeSealsAtOnce = 2;

// How many large sealed copies (for the relay) of this device exist now,
// the most that existed at once since the device started, how many
// sendings and answers wait for a turn now, how many turns are held now,
// and how many holders of a turn wait at the relay-copy gate.
struct LargeSealCount {
  unsigned alive = 0;
  unsigned most = 0;
  unsigned waiting = 0;
  unsigned turns = 0;
  unsigned copy_waiting = 0;
};
LargeSealCount large_seal_count(AppState& state);

// A place in the same turns, held while it lives. A catch-up answer that
// carries files holds one from its first read to the end of its write (on
// the relay road, until the relay link has written it), so that the device
// answering a whole group after an outage reads, seals and sends at most
// kLargeSealsAtOnce large things at once.
using LargeTurn = std::shared_ptr<void>;
asio::awaitable<LargeTurn> take_large_turn(AppState& state);

// An inner answer whose payload is made while it is written: its size is
// known first; `next` fills the start of `out` with the next bytes and
// answers how many (reads of files go to the blocking pool inside it), or
// an error text that ends the write.
struct StreamedInner {
  msg::Message message;
  std::uint64_t payload_size = 0;
  std::function<asio::awaitable<TextResult<std::size_t>>(std::span<std::uint8_t> out)> next;
};

// Answers the envelope of `origin` with `inner` sealed for the group by this
// device, on the road the envelope came by, and tells whether the answer
// left:
// - on a direct connection (origin.connection): sealed piece by piece while
//   it is written there, so that neither the answer nor its sealed copy is
//   ever held whole;
// - through the relay (origin.relay): made whole, its payload read straight
//   into the block it is sealed in, behind room for the relay's own head
//   (one copy), and handed to the relay link. A large one (from
//   kLargeSealBytes) is made in a large turn (`turn`, or one taken here)
//   and past the relay-copy gate, both held with the frame until the link
//   is done with it; a smaller one waits for neither.
// The bytes are those of sealing the whole answer at once. Once the answer
// has been written nothing more is to be answered (std::nullopt); the error
// is the write's failure (for the listener's log; the connection is then
// dropped) or the end of the relay connection before the frame left.
// REQUIRES: origin.group set, and origin.connection or origin.relay.
asio::awaitable<transport::Answer> answer_sealed(AppHandle app, const transport::Origin& origin, StreamedInner inner,
                                                 LargeTurn turn = nullptr);

// ---------------------------------------------------------------------------
// Inbound dispatch

// Opens and acts on one envelope; the reply to send back is always one
// frame: an ack, or an inner handler's answer sealed for the sender (the
// answer to a chat catch-up). It does no network input or output of its
// own; it is a coroutine because inner handlers are (a received clip is
// written to the clipboard on the blocking pool and awaited there).
// `peer_addr` is the remote address of the direct connection it came in on;
// none for relay deliveries. An envelope for an unknown group whose id is
// this pair's direct-group id creates that group, but only once the
// envelope opened under the derived key and its sender checked out; before
// that nothing is stored. An inner kind the inbox takes by the envelope way
// records its sender as a member first (its "from" device), even when its
// handler then refuses it; hello records the member with the address seen.
asio::awaitable<proto::Frame> handle_sealed(AppHandle app, std::string group_id, std::string from,
                                            proto::Payload payload, std::optional<SocketAddr> peer_addr);

// Registers this layer's kinds in app.net's inbox: sealed (direct and
// relay; through the relay only when the envelope names the relay's
// sender), and hello, prefs and leave inside envelopes. Once, before
// services start.
void install(AppHandle app);

// This layer's per-device state, made by install: the follow-ups the
// modules above set, the turns of large envelopes, the catch-up book.
void make_follow_up_state(AppState& state);
void make_large_seal_state(AppState& state);
void make_catch_up_state(AppState& state);

// Removes every member whose id equals `device_id`, keeping the others' order.
void remove_group_member(std::vector<storage::Member>& members, std::string_view device_id);

// True when some group has clipboard sharing on and lists `device_id`.
bool clipboard_shared_with(const std::vector<storage::Group>& groups, std::string_view device_id);
// True when some group has its agents switch on and lists `device_id`.
bool agents_shared_with(const std::vector<storage::Group>& groups, std::string_view device_id);

// How far ahead of this device's clock a shared appearance's stamp may be:
// the clocks of a group's devices differ by seconds, rarely by minutes.
inline constexpr UnixMillis kPrefsClockAllowanceMs = 5 * 60'000;

// A shared appearance from `sender` in `group_id`: newer than ours replaces
// it (saved, "appearance-changed" emitted); older makes us send ours to the
// sender; equal, or another group than the appearance group, does nothing.
// A stamp further ahead of this device's clock than kPrefsClockAllowanceMs,
// the one received and the one held alike, counts as now: a member's look
// claiming the far future would otherwise win against every later one.
void handle_prefs(AppHandle app, std::string_view group_id, std::string_view sender, std::uint64_t at,
                  std::string appearance);

// Adds every member of every stored group that the peer table lacks, with
// source "group" and the member's addresses that parse (in stored order).
// Existing entries are never changed. Takes the configuration lock, then
// the peer-table lock inside it.
void seed_peers_from_groups(AppState& state);

// ---------------------------------------------------------------------------
// Follow-ups of the modules above this layer
//
// What the chat module does when this layer meets a member device again or
// leaves a group, and how the accounts module ends a contact chat that the
// user leaves (it tells the contact). These are no messages, so they do not
// pass the inbox; each module sets its part once at install, before any
// service runs (later calls change nothing). Unset, there is no catch-up, a
// left group has no chat to remove, and leaving a contact chat is refused.

// Task body: one chat catch-up with one device of one group.
using ChatCatchUp = std::function<asio::awaitable<void>(AppHandle app, SendTarget target)>;
// Removes a left group's stored chat, once the settings no longer hold the
// group; takes the chat's own lock (the caller holds no lock).
using ForgetChat = std::function<void(AppState& state, std::string_view group_id)>;
void set_chat_follow_ups(AppState& state, ChatCatchUp catch_up, ForgetChat forget);

// Ends the contact chat `group_id`; the error is logged by the caller.
using LeaveContact = std::function<Result<void, std::string>(AppHandle app, std::string_view group_id)>;
void set_contact_leave(AppState& state, LeaveContact leave);

// ---------------------------------------------------------------------------
// Presence and membership

// The background task of presence greetings; runs until cancelled. A
// device that joined through this device is greeted only after its own
// first greeting (until then it refuses greetings in the group it has not
// stored yet), or once Timings::first_greeting_wait has passed.
asio::awaitable<void> presence_loop(AppHandle app);

// Greets one device and answers whether its online state changed. Coming
// online logs "{} is now online", posts one "online" pet event and, like
// every every-eighth round for an online device, starts sync_with_device;
// so does an accepted greeting that shows the device owed a catch-up (see
// greeting_received).
asio::awaitable<bool> presence_probe_task(AppHandle app, SendTarget target, InnerFrame greeting, bool every_eighth);

// A member's greeting: records it as upsert_group_member does (with the
// address it came from, none through the relay), then starts
// sync_with_device when the device is owed a catch-up that coming online
// did not start: it joined through this device and this is its first
// greeting (so it now holds the group and can answer), or the greeting came
// through the relay and either this device's relay connection logged in
// again since the device was last caught up, or this device's last request
// to it failed (its own link was down). The greeting this device sends is
// judged the same way once accepted.
void greeting_received(AppHandle app, std::string_view group_id, const msg::DeviceInfo& device,
                       std::optional<SocketAddr> addr);

// True for the rounds that catch up every online device: the counter's
// value before its increment leaves 7 modulo 8 (rounds 8, 16, … from 1).
bool is_every_eighth(std::uint64_t counter_before_increment);

// When a member that was not online gets its catch-up: at once, or at its
// first greeting (a device that has just joined: until it has stored the
// group it refuses every request in it, so the presence loop does not
// greet it before then either).
enum class CatchUp : std::uint8_t { kNow, kAtFirstGreeting };

// Records `device` as a member of `group_id` (added, or name, platform, key
// and address refreshed, the name and platform cleaned and cut as
// cut_announced_texts does; saved only on change, and a change of the address
// alone saved soon rather than now: GuardedConfig's save_soon) and as alive
// in the peer table. The address goes first, unless the member answered
// this device's last direct exchange elsewhere within four presence periods
// and that address is listed: then right behind it (a copy of the member's
// envelope to another device opens here too, from whatever address the
// copier sends it; it moves ahead only once that one fails). A device that
// was not online is caught up as `catch_up` says, and at its own message
// (kNow) comes online with "{} is now online" logged and an "online" pet
// event.
void upsert_group_member(AppHandle app, std::string_view group_id, const msg::DeviceInfo& device,
                         std::optional<SocketAddr> addr, CatchUp catch_up = CatchUp::kNow);

// Sends our appearance to the device and starts one chat catch-up per group
// the two share. Returns at once; the work runs in tasks.
void sync_with_device(AppHandle app, std::string_view device_id);

// Sends our appearance to every device of the appearance group, or to
// `only_device` alone (nobody when it is not a member there).
void broadcast_prefs(AppHandle app, std::optional<std::string> only_device = std::nullopt);

// The user's alias for the device, else `fallback`.
std::string device_display_name(AppState& state, std::string_view device_id, std::string_view fallback);

// ---------------------------------------------------------------------------
// Direct groups

// The direct group with `device_id`: found (and with `unhide` shown again
// when hidden), or created from the member record that carries its key.
// Errors: "это устройство не состоит в ваших группах", "На «{}» старая
// версия Quillfern — обновите её, чтобы писать лично.", "нет ключа этого
// устройства", "bad key". No failure changes the configuration.
TextResult<storage::Group> open_direct_group(AppHandle app, std::string_view device_id, bool unhide);

// The group the two devices derive alike (id and key), not stored; the
// check handle_sealed runs before it keeps a direct group. Same errors.
TextResult<storage::Group> derive_direct_group(const storage::Config& config, std::string_view me,
                                               std::string_view device_id, UnixMillis now);

}  // namespace qf::app::groups
