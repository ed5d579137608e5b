// The one message type exchanged between devices and with the relay: a
// variant of plain records of named fields, told apart on the wire by
// the tag under the key "type". The variant order is part of the protocol
// (it is the order of the tag list in the unknown-variant error).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/protocol/records.h"

namespace qf::msg {

// ---- Peer and group messages ----

// Introduction (in the clear) and presence heartbeat (sealed).
struct Hello {
  DeviceInfo device;
  std::uint16_t port = 0;  // the sender's peer listener
  friend bool operator==(const Hello&, const Hello&) = default;
};

// A new clipboard item; the payload is its content.
struct Clip {
  DeviceInfo from;
  ClipMeta meta;
  friend bool operator==(const Clip&, const Clip&) = default;
};

// An item on an agent channel; the payload is text then file.
struct Agent {
  DeviceInfo from;
  AgentMeta meta;
  friend bool operator==(const Agent&, const Agent&) = default;
};

// The answer to a request that has no answer of its own; also the relay keep-alive.
struct Ack {
  bool ok = false;
  std::optional<std::string> error;  // the refusing handler's text, as the user sees it
  friend bool operator==(const Ack&, const Ack&) = default;
};

// The envelope of every group message; the payload is a sealed inner frame.
struct Sealed {
  std::string group;
  std::string from;  // a bare device id
  friend bool operator==(const Sealed&, const Sealed&) = default;
};

struct Leave {
  std::string device_id;
  friend bool operator==(const Leave&, const Leave&) = default;
};

// One chat item; the payload is its text then its file.
struct Chat {
  DeviceInfo from;
  ChatMeta meta;
  friend bool operator==(const Chat&, const Chat&) = default;
};

// The chat catch-up request.
struct ChatSync {
  DeviceInfo from;
  std::uint64_t since = 0;         // Unix ms
  std::vector<std::string> known;  // item ids the requester already holds
  friend bool operator==(const ChatSync&, const ChatSync&) = default;
};

// The answer to ChatSync; the payload holds each item's bytes end to end.
struct ChatBatch {
  DeviceInfo from;
  std::vector<ChatMeta> items;
  friend bool operator==(const ChatBatch&, const ChatBatch&) = default;
};

// The shared appearance, carried as one JSON text inside a JSON string.
struct Prefs {
  DeviceInfo from;
  std::uint64_t at = 0;
  std::string appearance;
  friend bool operator==(const Prefs&, const Prefs&) = default;
};

// Reachability test: the receiver connects back to this port.
struct Probe {
  std::uint16_t port = 0;
  friend bool operator==(const Probe&, const Probe&) = default;
};

// One call-signalling event.
struct Call {
  DeviceInfo from;
  std::string call_id;
  std::string kind;
  std::string data;  // a missing key reads as empty; always written
  friend bool operator==(const Call&, const Call&) = default;
};

// ---- Relay link ----

struct RelayLogin {
  std::string device_id;
  std::string secret;
  std::uint32_t version = 0;  // the relay protocol version; devices send 1
  friend bool operator==(const RelayLogin&, const RelayLogin&) = default;
};

struct RelayWelcome {
  std::uint32_t queued = 0;  // messages kept for this device while it was away
  friend bool operator==(const RelayWelcome&, const RelayWelcome&) = default;
};

// A frame for another device; the payload is that whole frame.
struct RelaySend {
  std::string to;
  std::string id;
  std::optional<std::string> reply_to;
  bool queue = false;  // keep for later delivery; a missing key reads as false
  friend bool operator==(const RelaySend&, const RelaySend&) = default;
};

struct RelayDeliver {
  std::string from;
  std::string id;
  std::optional<std::string> reply_to;
  friend bool operator==(const RelayDeliver&, const RelayDeliver&) = default;
};

struct RelayStatus {
  std::string id;
  bool queued = false;
  std::optional<std::string> error;
  friend bool operator==(const RelayStatus&, const RelayStatus&) = default;
};

// ---- Relay pairing rooms ----

struct RelayPairOpen {
  std::string room;
  friend bool operator==(const RelayPairOpen&, const RelayPairOpen&) = default;
};

struct RelayPairClose {
  std::string room;
  friend bool operator==(const RelayPairClose&, const RelayPairClose&) = default;
};

struct RelayPairJoin {
  std::string id;
  std::string room;
  friend bool operator==(const RelayPairJoin&, const RelayPairJoin&) = default;
};

struct RelayPairPeer {
  std::string id;
  std::optional<std::string> device_id;
  std::optional<std::string> error;
  friend bool operator==(const RelayPairPeer&, const RelayPairPeer&) = default;
};

// ---- TURN credentials ----

struct RelayTurn {
  std::string id;
  friend bool operator==(const RelayTurn&, const RelayTurn&) = default;
};

struct RelayTurnCreds {
  std::string id;
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  std::optional<std::string> error;
  friend bool operator==(const RelayTurnCreds&, const RelayTurnCreds&) = default;
};

// ---- Updates ----

struct RelayUpdateCheck {
  std::string id;
  std::string platform;
  friend bool operator==(const RelayUpdateCheck&, const RelayUpdateCheck&) = default;
};

struct RelayUpdateInfo {
  std::string id;
  std::string version;
  std::string notes;
  std::uint64_t size = 0;
  std::string sha256;
  std::string signature;
  std::string file_name;
  friend bool operator==(const RelayUpdateInfo&, const RelayUpdateInfo&) = default;
};

struct RelayUpdateGet {
  std::string id;
  std::string platform;
  friend bool operator==(const RelayUpdateGet&, const RelayUpdateGet&) = default;
};

// The payload is the installer when error is none.
struct RelayUpdateData {
  std::string id;
  std::optional<std::string> error;
  friend bool operator==(const RelayUpdateData&, const RelayUpdateData&) = default;
};

// ---- Nick directory ----

struct RelayNickSet {
  std::string id;
  std::string nick;
  std::string sign_pub;
  std::string dh;
  std::vector<std::string> devices;
  std::string vault;  // Base64 of the sealed vault
  std::uint64_t at = 0;
  std::string sig;
  std::uint64_t pow_stamp = 0;
  std::uint64_t pow = 0;
  friend bool operator==(const RelayNickSet&, const RelayNickSet&) = default;
};

struct RelayNickDrop {
  std::string id;
  std::string nick;
  std::uint64_t at = 0;
  std::string sig;
  friend bool operator==(const RelayNickDrop&, const RelayNickDrop&) = default;
};

struct RelayNickGet {
  std::string id;
  std::string nick;
  friend bool operator==(const RelayNickGet&, const RelayNickGet&) = default;
};

struct RelayNickVault {
  std::string id;
  std::string nick;
  std::uint64_t at = 0;
  std::string sig;
  friend bool operator==(const RelayNickVault&, const RelayNickVault&) = default;
};

struct RelayNickInfo {
  std::string id;
  std::string nick;
  bool found = false;
  std::string sign_pub;
  std::string dh;
  std::vector<std::string> devices;
  bool inactive = false;
  std::string vault;
  std::optional<std::string> error;
  friend bool operator==(const RelayNickInfo&, const RelayNickInfo&) = default;
};

// ---- Contacts, device links, pairing, nearby ----

struct Contact {
  std::string from;
  std::string from_nick;
  std::string to_nick;
  std::string from_dh;
  friend bool operator==(const Contact&, const Contact&) = default;
};

struct LinkStart {
  DeviceInfo device;
  std::string spake;
  friend bool operator==(const LinkStart&, const LinkStart&) = default;
};

struct LinkReply {
  std::string spake;
  friend bool operator==(const LinkReply&, const LinkReply&) = default;
};

struct LinkDone {
  std::string confirm;
  friend bool operator==(const LinkDone&, const LinkDone&) = default;
};

struct AccountShare {
  DeviceInfo from;
  friend bool operator==(const AccountShare&, const AccountShare&) = default;
};

struct PairStart {
  DeviceInfo device;
  std::uint16_t port = 0;
  std::string spake;
  friend bool operator==(const PairStart&, const PairStart&) = default;
};

struct PairReply {
  DeviceInfo device;
  std::string spake;
  friend bool operator==(const PairReply&, const PairReply&) = default;
};

struct PairDone {
  std::string confirm;
  friend bool operator==(const PairDone&, const PairDone&) = default;
};

struct NearbyAsk {
  DeviceInfo device;
  std::uint16_t port = 0;
  std::string dh;
  friend bool operator==(const NearbyAsk&, const NearbyAsk&) = default;
};

struct NearbyAnswer {
  DeviceInfo device;
  std::string dh;  // empty when refusing
  bool accept = false;
  friend bool operator==(const NearbyAnswer&, const NearbyAnswer&) = default;
};

struct NearbyCode {
  std::string group;  // name of the group made for this pairing
  friend bool operator==(const NearbyCode&, const NearbyCode&) = default;
};

// The alternatives stand in wire order: index i has tag kMessageTags[i].
using Message = std::variant<
    Hello, Clip, Agent, Ack, Sealed, Leave, Chat, ChatSync, ChatBatch, Prefs, Probe, Call,
    RelayLogin, RelayWelcome, RelaySend, RelayDeliver, RelayStatus, RelayPairOpen,
    RelayPairClose, RelayPairJoin, RelayPairPeer, RelayTurn, RelayTurnCreds, RelayUpdateCheck,
    RelayUpdateInfo, RelayUpdateGet, RelayUpdateData, RelayNickSet, RelayNickDrop,
    RelayNickGet, RelayNickVault, RelayNickInfo, Contact, LinkStart, LinkReply, LinkDone,
    AccountShare, PairStart, PairReply, PairDone, NearbyAsk, NearbyAnswer, NearbyCode>;

inline constexpr std::size_t kMessageVariantCount = std::variant_size_v<Message>;

// The tags, by variant index.
inline constexpr std::array<std::string_view, 43> kMessageTags = {
    "hello", "clip", "agent", "ack", "sealed", "leave", "chat", "chat_sync", "chat_batch",
    "prefs", "probe", "call", "relay_login", "relay_welcome", "relay_send", "relay_deliver",
    "relay_status", "relay_pair_open", "relay_pair_close", "relay_pair_join",
    "relay_pair_peer", "relay_turn", "relay_turn_creds", "relay_update_check",
    "relay_update_info", "relay_update_get", "relay_update_data", "relay_nick_set",
    "relay_nick_drop", "relay_nick_get", "relay_nick_vault", "relay_nick_info", "contact",
    "link_start", "link_reply", "link_done", "account_share", "pair_start", "pair_reply",
    "pair_done", "nearby_ask", "nearby_answer", "nearby_code"};
static_assert(kMessageTags.size() == kMessageVariantCount);

// The tag of a message, e.g. "relay_send".
std::string_view message_tag(const Message& m);

}  // namespace qf::msg
