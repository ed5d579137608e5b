// The message codec: one description per variant (the fields in declaration
// order with their read and write rules), the first decoding pass that finds
// the tag, and the writer.
#include "core/protocol/message_codec.h"

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/protocol/records_codec.h"

namespace qf::msg {
namespace {

// Each variant is described by a constant table; one untyped record reader
// and writer from core/json serves all of them, so adding a field costs a
// table row, not a template instance.
enum class Kind : std::uint8_t {
  // A new member type needs an entry here, a branch in kind_of and a case in codec_of.
  kText, kOptText, kTexts, kDevice, kClipMeta, kAgentMeta, kChatMeta, kChatItems,
  kU16, kU32, kU64, kBool,
};

// The kind follows from the member's type, so a table row cannot name a kind
// that does not fit its member.
template <class T>
constexpr Kind kind_of() {
  if constexpr (std::is_same_v<T, std::string>) return Kind::kText;
  else if constexpr (std::is_same_v<T, std::optional<std::string>>) return Kind::kOptText;
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) return Kind::kTexts;
  else if constexpr (std::is_same_v<T, DeviceInfo>) return Kind::kDevice;
  else if constexpr (std::is_same_v<T, ClipMeta>) return Kind::kClipMeta;
  else if constexpr (std::is_same_v<T, AgentMeta>) return Kind::kAgentMeta;
  else if constexpr (std::is_same_v<T, ChatMeta>) return Kind::kChatMeta;
  else if constexpr (std::is_same_v<T, std::vector<ChatMeta>>) return Kind::kChatItems;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return Kind::kU16;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return Kind::kU32;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return Kind::kU64;
  else {
    // Depends on T, so it stops the build only for a type that matched no branch above, such as a
    // signed integer.
    static_assert(std::is_same_v<T, bool>, "no wire kind for this member type");
    return Kind::kBool;
  }
}

// One field of a record on the wire. `get` takes an untyped pointer to the record and returns the
// address of the member, whose real type `kind` tells; the two must describe the same member,
// which QF_FIELD ensures by deriving both from one name.
struct FieldSpec {
  // The JSON key, spelled as the C++ member, so renaming a member changes the protocol.
  std::string_view name;
  Kind kind;
  json::Presence presence;
  void* (*get)(void* record);
};

// The table of one message struct. `name` goes into the record's name for error texts; the tag on
// the wire comes from kMessageTags.
struct VariantSpec {
  std::string_view name;
  std::span<const FieldSpec> fields;
  std::size_t index;  // of the struct the rows were written for
};

// The position of T among the alternatives of Message. The fold stops at the first match: for
// Clip, I = 0 gives false, I = 1 sets `found` to 1 and ends it.
template <class T, std::size_t... I>
constexpr std::size_t index_in_message(std::index_sequence<I...>) {
  // Stays out of range when T is no alternative, so such a row fails specs_in_variant_order.
  std::size_t found = kMessageVariantCount;
  (void)((std::is_same_v<T, std::variant_alternative_t<I, Message>> ? (found = I, true) : false) || ...);
  return found;
}
template <class T>
constexpr std::size_t index_in_message() {
  return index_in_message<T>(std::make_index_sequence<kMessageVariantCount>{});
}

// One row: the member, and how a missing key reads (kRequired, kOptional
// for the std::optional members, kDefault).
#define QF_FIELD(Type, member, presence)                                                  \
  FieldSpec {                                                                             \
    #member, kind_of<decltype(Type::member)>(), json::Presence::presence,                 \
        [](void* r) -> void* {                                                            \
          static_assert((json::Presence::presence == json::Presence::kOptional) ==        \
                        (kind_of<decltype(Type::member)>() == Kind::kOptText));           \
          return &static_cast<Type*>(r)->member;                                          \
        }                                                                                 \
  }

// Rows follow the members' declaration order. The array form carries no keys, so its elements can
// be told apart only by this order, and swapping two rows would change what such a text means.
constexpr FieldSpec kHello[] = {
    QF_FIELD(Hello, device, kRequired),
    QF_FIELD(Hello, port, kRequired),
};
constexpr FieldSpec kClip[] = {
    QF_FIELD(Clip, from, kRequired),
    QF_FIELD(Clip, meta, kRequired),
};
constexpr FieldSpec kAgent[] = {
    QF_FIELD(Agent, from, kRequired),
    QF_FIELD(Agent, meta, kRequired),
};
// {"type":"ack","ok":true} is complete: the missing `error` reads as none.
constexpr FieldSpec kAck[] = {
    QF_FIELD(Ack, ok, kRequired),
    QF_FIELD(Ack, error, kOptional),
};
constexpr FieldSpec kSealed[] = {
    QF_FIELD(Sealed, group, kRequired),
    QF_FIELD(Sealed, from, kRequired),
};
constexpr FieldSpec kLeave[] = {
    QF_FIELD(Leave, device_id, kRequired),
};
constexpr FieldSpec kChat[] = {
    QF_FIELD(Chat, from, kRequired),
    QF_FIELD(Chat, meta, kRequired),
};
// `known` is required, so a requester that holds no items sends an empty list.
constexpr FieldSpec kChatSync[] = {
    QF_FIELD(ChatSync, from, kRequired),
    QF_FIELD(ChatSync, since, kRequired),
    QF_FIELD(ChatSync, known, kRequired),
};
constexpr FieldSpec kChatBatch[] = {
    QF_FIELD(ChatBatch, from, kRequired),
    QF_FIELD(ChatBatch, items, kRequired),
};
constexpr FieldSpec kPrefs[] = {
    QF_FIELD(Prefs, from, kRequired),
    QF_FIELD(Prefs, at, kRequired),
    QF_FIELD(Prefs, appearance, kRequired),
};
constexpr FieldSpec kProbe[] = {
    QF_FIELD(Probe, port, kRequired),
};
constexpr FieldSpec kCall[] = {
    QF_FIELD(Call, from, kRequired),
    QF_FIELD(Call, call_id, kRequired),
    QF_FIELD(Call, kind, kRequired),
    QF_FIELD(Call, data, kDefault),
};
constexpr FieldSpec kRelayLogin[] = {
    QF_FIELD(RelayLogin, device_id, kRequired),
    QF_FIELD(RelayLogin, secret, kRequired),
    QF_FIELD(RelayLogin, version, kRequired),
};
constexpr FieldSpec kRelayWelcome[] = {
    QF_FIELD(RelayWelcome, queued, kRequired),
};
// The two absent-key rules side by side: a missing `reply_to` becomes none, which differs from an
// empty text, while a missing `queue` cannot be told from one sent as false.
constexpr FieldSpec kRelaySend[] = {
    QF_FIELD(RelaySend, to, kRequired),
    QF_FIELD(RelaySend, id, kRequired),
    QF_FIELD(RelaySend, reply_to, kOptional),
    QF_FIELD(RelaySend, queue, kDefault),
};
constexpr FieldSpec kRelayDeliver[] = {
    QF_FIELD(RelayDeliver, from, kRequired),
    QF_FIELD(RelayDeliver, id, kRequired),
    QF_FIELD(RelayDeliver, reply_to, kOptional),
};
constexpr FieldSpec kRelayStatus[] = {
    QF_FIELD(RelayStatus, id, kRequired),
    QF_FIELD(RelayStatus, queued, kRequired),
    QF_FIELD(RelayStatus, error, kOptional),
};
constexpr FieldSpec kRelayPairOpen[] = {
    QF_FIELD(RelayPairOpen, room, kRequired),
};
constexpr FieldSpec kRelayPairClose[] = {
    QF_FIELD(RelayPairClose, room, kRequired),
};
constexpr FieldSpec kRelayPairJoin[] = {
    QF_FIELD(RelayPairJoin, id, kRequired),
    QF_FIELD(RelayPairJoin, room, kRequired),
};
// `device_id` and `error` are independent here: a text with both or with neither still decodes, so
// the handler has to look at each.
constexpr FieldSpec kRelayPairPeer[] = {
    QF_FIELD(RelayPairPeer, id, kRequired),
    QF_FIELD(RelayPairPeer, device_id, kOptional),
    QF_FIELD(RelayPairPeer, error, kOptional),
};
constexpr FieldSpec kRelayTurn[] = {
    QF_FIELD(RelayTurn, id, kRequired),
};
// Everything but `id` may be missing, so a refusal can consist of `id` and `error` and reads with
// empty credentials.
constexpr FieldSpec kRelayTurnCreds[] = {
    QF_FIELD(RelayTurnCreds, id, kRequired),
    QF_FIELD(RelayTurnCreds, urls, kDefault),
    QF_FIELD(RelayTurnCreds, username, kDefault),
    QF_FIELD(RelayTurnCreds, credential, kDefault),
    QF_FIELD(RelayTurnCreds, error, kOptional),
};
constexpr FieldSpec kRelayUpdateCheck[] = {
    QF_FIELD(RelayUpdateCheck, id, kRequired),
    QF_FIELD(RelayUpdateCheck, platform, kRequired),
};
// A missing `size` reads as 0 and missing texts as empty, so a user of this record cannot tell an
// absent field from an empty one.
constexpr FieldSpec kRelayUpdateInfo[] = {
    QF_FIELD(RelayUpdateInfo, id, kRequired),
    QF_FIELD(RelayUpdateInfo, version, kDefault),
    QF_FIELD(RelayUpdateInfo, notes, kDefault),
    QF_FIELD(RelayUpdateInfo, size, kDefault),
    QF_FIELD(RelayUpdateInfo, sha256, kDefault),
    QF_FIELD(RelayUpdateInfo, signature, kDefault),
    QF_FIELD(RelayUpdateInfo, file_name, kDefault),
};
constexpr FieldSpec kRelayUpdateGet[] = {
    QF_FIELD(RelayUpdateGet, id, kRequired),
    QF_FIELD(RelayUpdateGet, platform, kRequired),
};
constexpr FieldSpec kRelayUpdateData[] = {
    QF_FIELD(RelayUpdateData, id, kRequired),
    QF_FIELD(RelayUpdateData, error, kOptional),
};
// `vault`, `pow_stamp` and `pow` may be absent and then read as empty or 0; the fields marked
// kRequired, `at` and `sig` among them, make the whole message fail when missing.
constexpr FieldSpec kRelayNickSet[] = {
    QF_FIELD(RelayNickSet, id, kRequired),
    QF_FIELD(RelayNickSet, nick, kRequired),
    QF_FIELD(RelayNickSet, sign_pub, kRequired),
    QF_FIELD(RelayNickSet, dh, kRequired),
    QF_FIELD(RelayNickSet, devices, kRequired),
    QF_FIELD(RelayNickSet, vault, kDefault),
    QF_FIELD(RelayNickSet, at, kRequired),
    QF_FIELD(RelayNickSet, sig, kRequired),
    QF_FIELD(RelayNickSet, pow_stamp, kDefault),
    QF_FIELD(RelayNickSet, pow, kDefault),
};
constexpr FieldSpec kRelayNickDrop[] = {
    QF_FIELD(RelayNickDrop, id, kRequired),
    QF_FIELD(RelayNickDrop, nick, kRequired),
    QF_FIELD(RelayNickDrop, at, kRequired),
    QF_FIELD(RelayNickDrop, sig, kRequired),
};
constexpr FieldSpec kRelayNickGet[] = {
    QF_FIELD(RelayNickGet, id, kRequired),
    QF_FIELD(RelayNickGet, nick, kRequired),
};
constexpr FieldSpec kRelayNickVault[] = {
    QF_FIELD(RelayNickVault, id, kRequired),
    QF_FIELD(RelayNickVault, nick, kRequired),
    QF_FIELD(RelayNickVault, at, kRequired),
    QF_FIELD(RelayNickVault, sig, kRequired),
};
// An answer with only `id` and `error` reads with `found` false and the list and texts empty.
constexpr FieldSpec kRelayNickInfo[] = {
    QF_FIELD(RelayNickInfo, id, kRequired),
    QF_FIELD(RelayNickInfo, nick, kDefault),
    QF_FIELD(RelayNickInfo, found, kDefault),
    QF_FIELD(RelayNickInfo, sign_pub, kDefault),
    QF_FIELD(RelayNickInfo, dh, kDefault),
    QF_FIELD(RelayNickInfo, devices, kDefault),
    QF_FIELD(RelayNickInfo, inactive, kDefault),
    QF_FIELD(RelayNickInfo, vault, kDefault),
    QF_FIELD(RelayNickInfo, error, kOptional),
};
constexpr FieldSpec kContact[] = {
    QF_FIELD(Contact, from, kRequired),
    QF_FIELD(Contact, from_nick, kRequired),
    QF_FIELD(Contact, to_nick, kRequired),
    QF_FIELD(Contact, from_dh, kRequired),
};
constexpr FieldSpec kLinkStart[] = {
    QF_FIELD(LinkStart, device, kRequired),
    QF_FIELD(LinkStart, spake, kRequired),
};
constexpr FieldSpec kLinkReply[] = {
    QF_FIELD(LinkReply, spake, kRequired),
};
constexpr FieldSpec kLinkDone[] = {
    QF_FIELD(LinkDone, confirm, kRequired),
};
constexpr FieldSpec kAccountShare[] = {
    QF_FIELD(AccountShare, from, kRequired),
};
constexpr FieldSpec kPairStart[] = {
    QF_FIELD(PairStart, device, kRequired),
    QF_FIELD(PairStart, port, kRequired),
    QF_FIELD(PairStart, spake, kRequired),
};
constexpr FieldSpec kPairReply[] = {
    QF_FIELD(PairReply, device, kRequired),
    QF_FIELD(PairReply, spake, kRequired),
};
constexpr FieldSpec kPairDone[] = {
    QF_FIELD(PairDone, confirm, kRequired),
};
constexpr FieldSpec kNearbyAsk[] = {
    QF_FIELD(NearbyAsk, device, kRequired),
    QF_FIELD(NearbyAsk, port, kRequired),
    QF_FIELD(NearbyAsk, dh, kRequired),
};
// `dh` must be present in a refusal too, as an empty text.
constexpr FieldSpec kNearbyAnswer[] = {
    QF_FIELD(NearbyAnswer, device, kRequired),
    QF_FIELD(NearbyAnswer, dh, kRequired),
    QF_FIELD(NearbyAnswer, accept, kRequired),
};
constexpr FieldSpec kNearbyCode[] = {
    QF_FIELD(NearbyCode, group, kRequired),
};

// QF_VARIANT(Hello) becomes VariantSpec{"Hello", kHello, 0}. The index comes from the type named
// here, so the rows of kHello must name Hello as well for the accessors to fit.
#define QF_VARIANT(Type) VariantSpec{#Type, k##Type, index_in_message<Type>()}

// A new message takes the same position in Message, kMessageTags and this list. The order here is
// checked against Message when compiling; for the tags only their number is, so their order needs
// care.
constexpr VariantSpec kVariantSpecs[] = {
    QF_VARIANT(Hello),
    QF_VARIANT(Clip),
    QF_VARIANT(Agent),
    QF_VARIANT(Ack),
    QF_VARIANT(Sealed),
    QF_VARIANT(Leave),
    QF_VARIANT(Chat),
    QF_VARIANT(ChatSync),
    QF_VARIANT(ChatBatch),
    QF_VARIANT(Prefs),
    QF_VARIANT(Probe),
    QF_VARIANT(Call),
    QF_VARIANT(RelayLogin),
    QF_VARIANT(RelayWelcome),
    QF_VARIANT(RelaySend),
    QF_VARIANT(RelayDeliver),
    QF_VARIANT(RelayStatus),
    QF_VARIANT(RelayPairOpen),
    QF_VARIANT(RelayPairClose),
    QF_VARIANT(RelayPairJoin),
    QF_VARIANT(RelayPairPeer),
    QF_VARIANT(RelayTurn),
    QF_VARIANT(RelayTurnCreds),
    QF_VARIANT(RelayUpdateCheck),
    QF_VARIANT(RelayUpdateInfo),
    QF_VARIANT(RelayUpdateGet),
    QF_VARIANT(RelayUpdateData),
    QF_VARIANT(RelayNickSet),
    QF_VARIANT(RelayNickDrop),
    QF_VARIANT(RelayNickGet),
    QF_VARIANT(RelayNickVault),
    QF_VARIANT(RelayNickInfo),
    QF_VARIANT(Contact),
    QF_VARIANT(LinkStart),
    QF_VARIANT(LinkReply),
    QF_VARIANT(LinkDone),
    QF_VARIANT(AccountShare),
    QF_VARIANT(PairStart),
    QF_VARIANT(PairReply),
    QF_VARIANT(PairDone),
    QF_VARIANT(NearbyAsk),
    QF_VARIANT(NearbyAnswer),
    QF_VARIANT(NearbyCode),
};

#undef QF_VARIANT
#undef QF_FIELD

// Row i must describe alternative i: the accessors cast to that struct.
constexpr bool specs_in_variant_order() {
  if (std::size(kVariantSpecs) != kMessageVariantCount) return false;
  for (std::size_t i = 0; i < std::size(kVariantSpecs); ++i) {
    // With Clip and Agent swapped, row 1 would hold index 2 and the build would stop.
    if (kVariantSpecs[i].index != i) return false;
  }
  return true;
}
static_assert(specs_in_variant_order());

std::shared_ptr<const json::CodecBase> codec_of(Kind kind) {
  switch (kind) {
    case Kind::kText: return text_codec().impl;
    case Kind::kOptText: return optional_text_codec().impl;
    case Kind::kTexts: return text_list_codec().impl;
    case Kind::kDevice: return device_info_record().codec().impl;
    case Kind::kClipMeta: return clip_meta_record().codec().impl;
    case Kind::kAgentMeta: return agent_meta_record().codec().impl;
    case Kind::kChatMeta: return chat_meta_record().codec().impl;
    case Kind::kChatItems: return chat_meta_list_codec().impl;
    case Kind::kU16: return json::default_codec<std::uint16_t>().impl;
    case Kind::kU32: return json::default_codec<std::uint32_t>().impl;
    case Kind::kU64: return json::default_codec<std::uint64_t>().impl;
    case Kind::kBool: return json::default_codec<bool>().impl;
  }
  // Reached only by a value outside the enum; the switch has no default label, which lets a
  // compiler warn about a kind without a case.
  return nullptr;
}

using VariantRecord = std::shared_ptr<const json::detail::RecordCodec>;

// Built once, on first use; immutable afterwards.
const std::vector<VariantRecord>& variant_records() {
  // A function-local static: the language makes concurrent first calls wait until one of them has
  // built the list.
  static const std::vector<VariantRecord> records = [] {
    std::vector<VariantRecord> out;
    out.reserve(std::size(kVariantSpecs));
    for (const VariantSpec& v : kVariantSpecs) {
      std::vector<json::FieldDesc> fields;
      fields.reserve(v.fields.size());
      for (const FieldSpec& f : v.fields) {
        json::FieldDesc d;
        d.name = std::string(f.name);
        d.codec = codec_of(f.kind);
        d.get = f.get;
        d.presence = f.presence;
        fields.push_back(std::move(d));
      }
      // The name gives the texts "struct variant Message::<Name>" and
      // "... with k elements".
      out.push_back(json::detail::make_record("Message::" + std::string(v.name), std::move(fields),
                                              json::RecordOptions{.variant = true}));
    }
    return out;
  }();
  return records;
}

template <std::size_t... I>
constexpr auto make_factories(std::index_sequence<I...>) {
  return std::array<Message (*)(), sizeof...(I)>{+[]() -> Message { return Message(std::in_place_index<I>); }...};
}
// std::in_place_index needs a constant, while the decoder knows the index only at run time;
// kFactories[3]() gives a Message holding an Ack.
constexpr auto kFactories = make_factories(std::make_index_sequence<kMessageVariantCount>{});

// The address of the held alternative itself, not of the variant. It fits only the record at
// m.index() and must not be used once `m` changes alternative or goes away.
void* storage_of(Message& m) {
  return std::visit([](auto& alternative) -> void* { return &alternative; }, m);
}

// ---- Second pass: the buffered entries or elements to the variant ----

struct Buffered {
  bool array_form = false;
  json::Object entries;  // object form: every entry but the tag
  json::Array elements;  // array form: the elements after the tag
};

// Wipes the texts of what was read whole, as it goes (ReadCopies::kWipe).
struct WipedBuffered {
  // Keeps a reference, so it must be declared after the Buffered it wipes: it is then destroyed
  // first, on every way out of the function.
  WipedBuffered(Buffered& buffered, bool wiped) : b(buffered), wipe(wiped) {}
  Buffered& b;
  bool wipe;
  WipedBuffered(const WipedBuffered&) = delete;
  WipedBuffered& operator=(const WipedBuffered&) = delete;
  ~WipedBuffered() {
    if (!wipe) return;
    for (json::Member& m : b.entries) {
      json::detail::wipe_text(m.key);
      json::detail::wipe_value(m.value);
    }
    for (json::Value& v : b.elements) json::detail::wipe_value(v);
  }
};

// Second pass: fills a default-made alternative from the buffered values. `index` must come from
// read_tag, whose matches are below kMessageVariantCount, because neither lookup checks it.
json::Decoded<Message> decode_variant(std::size_t index, const Buffered& b, ReadCopies copies) {
  Message message = kFactories[index]();
  const json::detail::RecordCodec& record = *variant_records()[index];
  std::string err;
  const bool ok = b.array_form ? json::detail::record_read_array(record, b.elements, storage_of(message), err)
                               : json::detail::record_read_object(record, b.entries, storage_of(message), err);
  if (!ok) {
    // The fields read before the fault hold copies too.
    if (copies == ReadCopies::kWipe) wipe_message_texts(message);
    // This pass works from buffered values rather than the reader, so the record's text is passed
    // on without a position being added here.
    return Unexpected<DecodeError>{DecodeError{std::move(err)}};
  }
  return message;
}

// ---- First pass ----

Unexpected<DecodeError> fault(DecodeError e) { return Unexpected<DecodeError>{std::move(e)}; }

// The tag value, read straight from the text. A fault of meaning is placed
// after the bytes consumed: after the string's closing quote, after a scalar,
// or before the bracket of an array or object (which is not read).
json::Decoded<std::size_t> read_tag(json::Reader& r) {
  static constexpr std::string_view kExpected = "variant identifier";
  const int c = r.peek();
  if (c == '"') {
    auto tag = r.read_string();
    if (!tag) return fault(std::move(tag.error()));
    if (auto index = match_message_tag(*tag)) return *index;
    return fault(r.error_after(json::unknown_variant(*tag, kMessageTags)));
  }
  if (c == '[') return fault(r.error_after(json::invalid_type(json::Value::array(), kExpected)));
  if (c == '{') return fault(r.error_after(json::invalid_type(json::Value::object(), kExpected)));
  auto value = r.read_value();  // a scalar, or the fault of what stands there
  if (!value) return fault(std::move(value.error()));
  // Even a well-formed scalar such as 5 ends as a type fault; a malformed one has already returned
  // its own fault above.
  return fault(r.error_after(json::invalid_type(*value, kExpected)));
}

// The tag may stand anywhere in the object, so the other entries wait in `out` until it is known:
// {"port":8080,"type":"probe"} buffers `port` and returns 10.
json::Decoded<std::size_t> read_object_form(json::Reader& r, Buffered& out) {
  if (auto entered = r.begin_object(); !entered) return fault(entered.error());
  // Optional because 0 is a real answer, the index of Hello.
  std::optional<std::size_t> tag;
  std::string key;
  for (;;) {
    auto more = r.next_key(key);
    if (!more) return fault(std::move(more.error()));
    if (!*more) break;
    if (key == "type") {
      // A second tag fails at once, right after its key.
      if (tag) return fault(r.error_after(json::duplicate_field("type")));
      // The colon is read apart from the key, which lets the duplicate check above place its fault
      // directly after the key.
      if (auto colon = r.read_colon(); !colon) return fault(colon.error());
      auto index = read_tag(r);
      if (!index) return index;
      tag = *index;
      continue;
    }
    if (auto colon = r.read_colon(); !colon) return fault(colon.error());
    // Every value is read in full, so unused ones must be well-formed too.
    auto value = r.read_value();
    if (!value) return fault(std::move(value.error()));
    // Repeated keys other than the tag are kept as separate entries; `key` is filled again by the
    // next next_key.
    out.entries.push_back(json::Member{std::move(key), std::move(*value)});
  }
  // Reported only after the closing brace, so a syntax fault anywhere in the object comes first.
  if (!tag) return fault(r.error_after(json::missing_field("type")));
  return *tag;
}

// The tag has to be the first element: ["probe",8080] returns 10 and leaves one element for the
// record.
json::Decoded<std::size_t> read_array_form(json::Reader& r, Buffered& out) {
  out.array_form = true;
  if (auto entered = r.begin_array(); !entered) return fault(entered.error());
  auto more = r.next_element();
  if (!more) return fault(std::move(more.error()));
  if (!*more) return fault(r.error_after(json::missing_field("type")));
  auto tag = read_tag(r);
  if (!tag) return tag;
  for (;;) {
    more = r.next_element();
    if (!more) return fault(std::move(more.error()));
    if (!*more) break;
    auto value = r.read_value();
    if (!value) return fault(std::move(value.error()));
    out.elements.push_back(std::move(*value));
  }
  return *tag;
}

}  // namespace

std::string_view message_tag(const Message& m) { return kMessageTags[m.index()]; }

// Compares exactly, case included, and answers none for an unknown or empty tag.
std::optional<std::size_t> match_message_tag(std::string_view tag) {
  for (std::size_t i = 0; i < kMessageTags.size(); ++i) {
    if (kMessageTags[i] == tag) return i;
  }
  return std::nullopt;
}

// Two passes: the first checks the syntax and finds the tag while buffering the rest, the second
// builds the variant. {"type":"leave","device_id":"a"} gives tag 5 and one buffered entry, from
// which decode_variant makes a Leave with device_id "a".
json::Decoded<Message> deserialize_message(std::string_view text, ReadCopies copies) {
  json::Reader r(text);
  Buffered buffered;
  const WipedBuffered wiped(buffered, copies == ReadCopies::kWipe);
  json::Decoded<std::size_t> tag = std::size_t{0};
  switch (r.peek()) {
    case '{':
      tag = read_object_form(r, buffered);
      break;
    case '[':
      tag = read_array_form(r, buffered);
      break;
    case '"': case '-': case 't': case 'f': case 'n':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      auto value = r.read_value();
      if (!value) return fault(std::move(value.error()));
      return fault(r.error_after(json::invalid_type(*value, "internally tagged enum Message")));
    }
    default: {
      // Nothing there, or a byte that begins no value: the reader says which.
      auto value = r.read_value();
      return fault(std::move(value.error()));
    }
  }
  if (!tag) return fault(std::move(tag.error()));
  auto message = decode_variant(*tag, buffered, copies);
  if (!message) return message;
  // Bytes left after the value are looked for only once decoding has succeeded, so a fault in a
  // field is reported before them.
  if (auto end = r.finish(); !end) {
    // The decoded message holds its own copies of the texts and is about to be dropped.
    if (copies == ReadCopies::kWipe) wipe_message_texts(*message);
    return fault(end.error());
  }
  return message;
}

// A Probe with port 8080 becomes {"type":"probe","port":8080}. The tag is written first, and the
// records used for decoding supply the fields, so both directions follow one table.
Result<void> serialize_message(const Message& message, std::string& out) {
  json::Writer w(out);
  w.begin_object();
  serialize_message_tag(w, message_tag(message));
  // The tables only read through their accessors when writing.
  json::detail::record_write_fields(*variant_records()[message.index()], w,
                                    storage_of(const_cast<Message&>(message)));
  w.end_object();
  return {};
}

// Reaches the fields listed in the held alternative's table, so a member left out of its table
// would not be wiped, nor read or written.
void wipe_message_texts(Message& message) {
  json::detail::record_wipe(*variant_records()[message.index()], storage_of(message));
}

// Writes into an object the caller has already begun. The key is the one read_object_form looks
// for.
void serialize_message_tag(json::Writer& w, std::string_view tag) {
  w.key("type");
  w.string(tag);
}

void serialize_port_field(json::Writer& w, std::uint16_t port) {
  w.key("port");
  w.u64(port);
}

// Uses the record behind Kind::kDevice, so the nested object has the same fields as one written
// through the tables.
void serialize_device_info(json::Writer& w, std::string_view key, const DeviceInfo& device) {
  w.key(key);
  device_info_record().write(w, device);
}

}  // namespace qf::msg
