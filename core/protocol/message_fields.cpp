/*
 * Describes each message and nested record as a constant table of field rows, so one generic
 * reader or writer can walk a span instead of needing code per type. A row pairs the key text with
 * a kind, a rule for a missing key, a rule for writing, and an accessor from a void pointer to the
 * member. One variant index ties everything together: it picks the descriptor, the factory that
 * builds an empty message and the tag. To fill a message, make it by index, take its storage
 * pointer, then apply the accessors of the descriptor with that same index. The tables are
 * constant and need no locking.
 */
#include "core/protocol/message_fields.h"

#include <array>
#include <utility>

namespace qf::msg::detail {
namespace {

// One table row. The accessor is a captureless lambda, so each row costs one
// tiny function and no template instance.
#define QF_FIELD(Type, member, kind, missing, write)                                   \
  FieldDesc {                                                                            \
    #member, FieldKind::kind, Missing::missing, Write::write,                            \
        [](void* r) -> void* { return &static_cast<Type*>(r)->member; }                  \
  }
// The accessor returns a void pointer, so the compiler does not check here that the kind fits the
// member's declared type; a wrong kind compiles and lets the member be accessed as another type.
// The key is the member's own spelling, so renaming a member changes the wire format. The row
// order within a table is part of the format too.
#define QF_REQ(Type, member, kind) QF_FIELD(Type, member, kind, kRequired, kAlways)
// For optional members: a missing key leaves none, and none is still written, as null. An Ack with
// ok true and no error becomes {"type":"Ack","ok":true,"error":null}.
#define QF_OPT(Type, member, kind) QF_FIELD(Type, member, kind, kNone, kAlways)
// For plain members that may be missing on input. The row holds no default value itself, so
// changing a default is not done in these tables.
#define QF_DEF(Type, member, kind) QF_FIELD(Type, member, kind, kDefault, kAlways)

// ---- Records ----

const FieldDesc kDeviceInfo[] = {
    QF_REQ(DeviceInfo, id, kText),
    QF_REQ(DeviceInfo, name, kText),
    QF_REQ(DeviceInfo, platform, kText),
    QF_FIELD(DeviceInfo, dh, kText, kDefault, kOmitEmpty),
};
// Describes one element of ClipMeta.files. Both fields are required, so the leniency for a missing
// list does not extend to an incomplete entry within it.
const FieldDesc kClipFile[] = {
    QF_REQ(ClipFile, name, kText),
    QF_REQ(ClipFile, size, kU64),
};
// The files row pairs kDefault with kOmitEmpty, and the two depend on each other: an empty list is
// written as no key at all, so a required files would make such output unreadable. Width and
// height are optional but still written as null.
const FieldDesc kClipMeta[] = {
    QF_REQ(ClipMeta, id, kText),
    QF_REQ(ClipMeta, kind, kClipKind),
    QF_REQ(ClipMeta, created_at, kU64),
    QF_REQ(ClipMeta, sha256, kText),
    QF_OPT(ClipMeta, width, kOptU32),
    QF_OPT(ClipMeta, height, kOptU32),
    QF_FIELD(ClipMeta, files, kClipFileList, kDefault, kOmitEmpty),
};
const FieldDesc kAgentMeta[] = {
    QF_REQ(AgentMeta, id, kText),
    QF_REQ(AgentMeta, channel, kText),
    QF_REQ(AgentMeta, created_at, kU64),
    QF_REQ(AgentMeta, text_len, kU64),
    QF_OPT(AgentMeta, file_name, kOptText),
    QF_REQ(AgentMeta, sha256, kText),
};
// Two kinds of absence meet here. With neither author nor react_to set, the output has
// "author":null but no react_to key. file_len, file_size and ask are not optionals, so they are
// written even at their defaults, and a reader cannot tell a missing key from a default value.
const FieldDesc kChatMeta[] = {
    QF_REQ(ChatMeta, id, kText),
    QF_REQ(ChatMeta, created_at, kU64),
    QF_REQ(ChatMeta, device_id, kText),
    QF_REQ(ChatMeta, device_name, kText),
    QF_OPT(ChatMeta, author, kOptText),
    QF_REQ(ChatMeta, text_len, kU64),
    QF_OPT(ChatMeta, file_name, kOptText),
    QF_DEF(ChatMeta, file_len, kU64),
    QF_DEF(ChatMeta, file_size, kU64),
    QF_OPT(ChatMeta, width, kOptU32),
    QF_OPT(ChatMeta, height, kOptU32),
    QF_REQ(ChatMeta, sha256, kText),
    QF_OPT(ChatMeta, to, kOptText),
    QF_DEF(ChatMeta, ask, kBool),
    QF_FIELD(ChatMeta, react_to, kOptText, kNone, kOmitEmpty),
};

// ---- Variants, in wire order ----

const FieldDesc kHello[] = {QF_REQ(Hello, device, kDevice), QF_REQ(Hello, port, kU16)};
// The macro expands the kind to FieldKind::kClipMeta, so it does not clash with the table of the
// same name above. The same holds for kAgentMeta and kChatMeta below.
const FieldDesc kClip[] = {QF_REQ(Clip, from, kDevice), QF_REQ(Clip, meta, kClipMeta)};
const FieldDesc kAgent[] = {QF_REQ(Agent, from, kDevice), QF_REQ(Agent, meta, kAgentMeta)};
const FieldDesc kAck[] = {QF_REQ(Ack, ok, kBool), QF_OPT(Ack, error, kOptText)};
// Here from is plain text, while in Clip, Agent and Chat the same key holds a whole device record.
const FieldDesc kSealed[] = {QF_REQ(Sealed, group, kText), QF_REQ(Sealed, from, kText)};
const FieldDesc kLeave[] = {QF_REQ(Leave, device_id, kText)};
const FieldDesc kChat[] = {QF_REQ(Chat, from, kDevice), QF_REQ(Chat, meta, kChatMeta)};
const FieldDesc kChatSync[] = {
    QF_REQ(ChatSync, from, kDevice), QF_REQ(ChatSync, since, kU64), QF_REQ(ChatSync, known, kTextList)};
const FieldDesc kChatBatch[] = {QF_REQ(ChatBatch, from, kDevice), QF_REQ(ChatBatch, items, kChatMetaList)};
const FieldDesc kPrefs[] = {
    QF_REQ(Prefs, from, kDevice), QF_REQ(Prefs, at, kU64), QF_REQ(Prefs, appearance, kText)};
const FieldDesc kProbe[] = {QF_REQ(Probe, port, kU16)};
// The call's kind is plain text, unlike the kClipKind of ClipMeta, so this table puts no limit on
// its values.
const FieldDesc kCall[] = {
    QF_REQ(Call, from, kDevice), QF_REQ(Call, call_id, kText), QF_REQ(Call, kind, kText),
    QF_DEF(Call, data, kText)};
const FieldDesc kRelayLogin[] = {
    QF_REQ(RelayLogin, device_id, kText), QF_REQ(RelayLogin, secret, kText),
    QF_REQ(RelayLogin, version, kU32)};
// queued is a number here but a bool in RelayStatus; a key's kind belongs to its own table, not to
// its name.
const FieldDesc kRelayWelcome[] = {QF_REQ(RelayWelcome, queued, kU32)};
const FieldDesc kRelaySend[] = {
    QF_REQ(RelaySend, to, kText), QF_REQ(RelaySend, id, kText), QF_OPT(RelaySend, reply_to, kOptText),
    QF_DEF(RelaySend, queue, kBool)};
const FieldDesc kRelayDeliver[] = {
    QF_REQ(RelayDeliver, from, kText), QF_REQ(RelayDeliver, id, kText),
    QF_OPT(RelayDeliver, reply_to, kOptText)};
const FieldDesc kRelayStatus[] = {
    QF_REQ(RelayStatus, id, kText), QF_REQ(RelayStatus, queued, kBool), QF_OPT(RelayStatus, error, kOptText)};
const FieldDesc kRelayPairOpen[] = {QF_REQ(RelayPairOpen, room, kText)};
const FieldDesc kRelayPairClose[] = {QF_REQ(RelayPairClose, room, kText)};
const FieldDesc kRelayPairJoin[] = {QF_REQ(RelayPairJoin, id, kText), QF_REQ(RelayPairJoin, room, kText)};
// Nothing in the table ties device_id to error: both or neither may be present, so code that uses
// the message has to handle each combination.
const FieldDesc kRelayPairPeer[] = {
    QF_REQ(RelayPairPeer, id, kText), QF_OPT(RelayPairPeer, device_id, kOptText),
    QF_OPT(RelayPairPeer, error, kOptText)};
const FieldDesc kRelayTurn[] = {QF_REQ(RelayTurn, id, kText)};
// Only id is required, so a reply carrying just id and error can be read. Written out, such a
// reply still has "urls":[] and empty username and credential texts.
const FieldDesc kRelayTurnCreds[] = {
    QF_REQ(RelayTurnCreds, id, kText), QF_DEF(RelayTurnCreds, urls, kTextList),
    QF_DEF(RelayTurnCreds, username, kText), QF_DEF(RelayTurnCreds, credential, kText),
    QF_OPT(RelayTurnCreds, error, kOptText)};
const FieldDesc kRelayUpdateCheck[] = {
    QF_REQ(RelayUpdateCheck, id, kText), QF_REQ(RelayUpdateCheck, platform, kText)};
const FieldDesc kRelayUpdateInfo[] = {
    QF_REQ(RelayUpdateInfo, id, kText),        QF_DEF(RelayUpdateInfo, version, kText),
    QF_DEF(RelayUpdateInfo, notes, kText),     QF_DEF(RelayUpdateInfo, size, kU64),
    QF_DEF(RelayUpdateInfo, sha256, kText),    QF_DEF(RelayUpdateInfo, signature, kText),
    QF_DEF(RelayUpdateInfo, file_name, kText)};
const FieldDesc kRelayUpdateGet[] = {
    QF_REQ(RelayUpdateGet, id, kText), QF_REQ(RelayUpdateGet, platform, kText)};
const FieldDesc kRelayUpdateData[] = {
    QF_REQ(RelayUpdateData, id, kText), QF_OPT(RelayUpdateData, error, kOptText)};
// vault, pow_stamp and pow may be missing on input; the other seven fields must be there. All ten
// are written.
const FieldDesc kRelayNickSet[] = {
    QF_REQ(RelayNickSet, id, kText),           QF_REQ(RelayNickSet, nick, kText),
    QF_REQ(RelayNickSet, sign_pub, kText),     QF_REQ(RelayNickSet, dh, kText),
    QF_REQ(RelayNickSet, devices, kTextList),  QF_DEF(RelayNickSet, vault, kText),
    QF_REQ(RelayNickSet, at, kU64),            QF_REQ(RelayNickSet, sig, kText),
    QF_DEF(RelayNickSet, pow_stamp, kU64),     QF_DEF(RelayNickSet, pow, kU64)};
const FieldDesc kRelayNickDrop[] = {
    QF_REQ(RelayNickDrop, id, kText), QF_REQ(RelayNickDrop, nick, kText), QF_REQ(RelayNickDrop, at, kU64),
    QF_REQ(RelayNickDrop, sig, kText)};
const FieldDesc kRelayNickGet[] = {QF_REQ(RelayNickGet, id, kText), QF_REQ(RelayNickGet, nick, kText)};
const FieldDesc kRelayNickVault[] = {
    QF_REQ(RelayNickVault, id, kText), QF_REQ(RelayNickVault, nick, kText), QF_REQ(RelayNickVault, at, kU64),
    QF_REQ(RelayNickVault, sig, kText)};
// As only id is required, an absent found or inactive reads as its default and raises no error.
const FieldDesc kRelayNickInfo[] = {
    QF_REQ(RelayNickInfo, id, kText),          QF_DEF(RelayNickInfo, nick, kText),
    QF_DEF(RelayNickInfo, found, kBool),       QF_DEF(RelayNickInfo, sign_pub, kText),
    QF_DEF(RelayNickInfo, dh, kText),          QF_DEF(RelayNickInfo, devices, kTextList),
    QF_DEF(RelayNickInfo, inactive, kBool),    QF_DEF(RelayNickInfo, vault, kText),
    QF_OPT(RelayNickInfo, error, kOptText)};
const FieldDesc kContact[] = {
    QF_REQ(Contact, from, kText), QF_REQ(Contact, from_nick, kText), QF_REQ(Contact, to_nick, kText),
    QF_REQ(Contact, from_dh, kText)};
const FieldDesc kLinkStart[] = {QF_REQ(LinkStart, device, kDevice), QF_REQ(LinkStart, spake, kText)};
const FieldDesc kLinkReply[] = {QF_REQ(LinkReply, spake, kText)};
const FieldDesc kLinkDone[] = {QF_REQ(LinkDone, confirm, kText)};
const FieldDesc kAccountShare[] = {QF_REQ(AccountShare, from, kDevice)};
const FieldDesc kPairStart[] = {
    QF_REQ(PairStart, device, kDevice), QF_REQ(PairStart, port, kU16), QF_REQ(PairStart, spake, kText)};
const FieldDesc kPairReply[] = {QF_REQ(PairReply, device, kDevice), QF_REQ(PairReply, spake, kText)};
const FieldDesc kPairDone[] = {QF_REQ(PairDone, confirm, kText)};
const FieldDesc kNearbyAsk[] = {
    QF_REQ(NearbyAsk, device, kDevice), QF_REQ(NearbyAsk, port, kU16), QF_REQ(NearbyAsk, dh, kText)};
// accept is required, so an answer without it is a field error and not taken as a yes or a no.
const FieldDesc kNearbyAnswer[] = {
    QF_REQ(NearbyAnswer, device, kDevice), QF_REQ(NearbyAnswer, dh, kText),
    QF_REQ(NearbyAnswer, accept, kBool)};
const FieldDesc kNearbyCode[] = {QF_REQ(NearbyCode, group, kText)};

#undef QF_DEF
#undef QF_OPT
#undef QF_REQ
#undef QF_FIELD

// The span takes its length from the array, so adding a row to a table needs no count changed. The
// flag is true for message variants and false for the nested records below.
constexpr RecordDesc variant(std::string_view name, std::span<const FieldDesc> fields) {
  return RecordDesc{name, true, fields};
}

// Position is the variant index, so the rows must follow the order of the alternatives in Message:
// row 0 is Hello, row 3 is Ack. With two rows swapped, an accessor would cast the storage to the
// wrong type.
const RecordDesc kVariants[] = {
    variant("Hello", kHello),
    variant("Clip", kClip),
    variant("Agent", kAgent),
    variant("Ack", kAck),
    variant("Sealed", kSealed),
    variant("Leave", kLeave),
    variant("Chat", kChat),
    variant("ChatSync", kChatSync),
    variant("ChatBatch", kChatBatch),
    variant("Prefs", kPrefs),
    variant("Probe", kProbe),
    variant("Call", kCall),
    variant("RelayLogin", kRelayLogin),
    variant("RelayWelcome", kRelayWelcome),
    variant("RelaySend", kRelaySend),
    variant("RelayDeliver", kRelayDeliver),
    variant("RelayStatus", kRelayStatus),
    variant("RelayPairOpen", kRelayPairOpen),
    variant("RelayPairClose", kRelayPairClose),
    variant("RelayPairJoin", kRelayPairJoin),
    variant("RelayPairPeer", kRelayPairPeer),
    variant("RelayTurn", kRelayTurn),
    variant("RelayTurnCreds", kRelayTurnCreds),
    variant("RelayUpdateCheck", kRelayUpdateCheck),
    variant("RelayUpdateInfo", kRelayUpdateInfo),
    variant("RelayUpdateGet", kRelayUpdateGet),
    variant("RelayUpdateData", kRelayUpdateData),
    variant("RelayNickSet", kRelayNickSet),
    variant("RelayNickDrop", kRelayNickDrop),
    variant("RelayNickGet", kRelayNickGet),
    variant("RelayNickVault", kRelayNickVault),
    variant("RelayNickInfo", kRelayNickInfo),
    variant("Contact", kContact),
    variant("LinkStart", kLinkStart),
    variant("LinkReply", kLinkReply),
    variant("LinkDone", kLinkDone),
    variant("AccountShare", kAccountShare),
    variant("PairStart", kPairStart),
    variant("PairReply", kPairReply),
    variant("PairDone", kPairDone),
    variant("NearbyAsk", kNearbyAsk),
    variant("NearbyAnswer", kNearbyAnswer),
    variant("NearbyCode", kNearbyCode),
};
// Catches a row that was left out or added twice, but not rows in the wrong order, since it
// compares only the counts.
static_assert(std::size(kVariants) == kMessageVariantCount);

const RecordDesc kDeviceInfoDesc{"DeviceInfo", false, kDeviceInfo};
const RecordDesc kClipFileDesc{"ClipFile", false, kClipFile};
const RecordDesc kClipMetaDesc{"ClipMeta", false, kClipMeta};
const RecordDesc kAgentMetaDesc{"AgentMeta", false, kAgentMeta};
const RecordDesc kChatMetaDesc{"ChatMeta", false, kChatMeta};

// Builds one function per index, because in_place_index needs its index at compile time while a
// decoded tag gives it only at run time. The plus sign turns each captureless lambda into a plain
// function pointer, so all fit one array. Every alternative must be constructible without
// arguments.
template <std::size_t... I>
constexpr auto make_factories(std::index_sequence<I...>) {
  return std::array<Message (*)(), sizeof...(I)>{
      +[]() -> Message { return Message(std::in_place_index<I>); }...};
}
constexpr auto kFactories = make_factories(std::make_index_sequence<kMessageVariantCount>{});

}  // namespace

// The index is not checked and must be below kMessageVariantCount. The reference points to static
// storage and stays valid for the whole run.
const RecordDesc& variant_desc(std::size_t index) { return kVariants[index]; }
const RecordDesc& device_info_desc() { return kDeviceInfoDesc; }
const RecordDesc& clip_file_desc() { return kClipFileDesc; }
const RecordDesc& clip_meta_desc() { return kClipMetaDesc; }
const RecordDesc& agent_meta_desc() { return kAgentMetaDesc; }
const RecordDesc& chat_meta_desc() { return kChatMetaDesc; }

// Gives the address of the active alternative, which is what the row accessors expect. Use it only
// with the descriptor for m.index(); assigning another alternative to the message makes the
// pointer stale.
void* variant_storage(Message& m) {
  return std::visit([](auto& alternative) -> void* { return &alternative; }, m);
}

// The new message holds a value-initialised alternative, so the fields are in a defined state
// before any are read in. The index is unchecked, as in variant_desc.
Message make_variant(std::size_t index) { return kFactories[index](); }

}  // namespace qf::msg::detail

namespace qf::msg {

// Reads a separate table, kMessageTags, which must keep the same order as kVariants. A message
// left valueless by an exception has no usable index and must not be passed.
std::string_view message_tag(const Message& m) { return kMessageTags[m.index()]; }

}  // namespace qf::msg
