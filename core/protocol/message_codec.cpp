// The message codec: one description per variant (the fields in declaration
// order with their read and write rules), the first decoding pass that finds
// the tag, and the writer.
#include "core/protocol/message_codec.h"

#include <array>
#include <span>
#include <utility>

#include "core/protocol/records_codec.h"

namespace qf::msg {
namespace {

using json::field;

constexpr json::RecordOptions kVariant{.variant = true};

json::Codec<std::string> text() { return text_codec(); }
json::Codec<std::optional<std::string>> opt_text() { return optional_text_codec(); }
json::Codec<std::vector<std::string>> texts() { return text_list_codec(); }
json::Codec<DeviceInfo> device() { return device_info_record(); }

// ---- Variant descriptions, in wire order. The record name gives the texts
// "struct variant Message::<Name>" and "... with k elements". ----

const json::Record<Hello>& record_for(const Hello*) {
  static const json::Record<Hello> r("Message::Hello", {
      field<&Hello::device>("device", device()),
      field<&Hello::port>("port"),
  }, kVariant);
  return r;
}
const json::Record<Clip>& record_for(const Clip*) {
  static const json::Record<Clip> r("Message::Clip", {
      field<&Clip::from>("from", device()),
      field<&Clip::meta>("meta", clip_meta_record()),
  }, kVariant);
  return r;
}
const json::Record<Agent>& record_for(const Agent*) {
  static const json::Record<Agent> r("Message::Agent", {
      field<&Agent::from>("from", device()),
      field<&Agent::meta>("meta", agent_meta_record()),
  }, kVariant);
  return r;
}
const json::Record<Ack>& record_for(const Ack*) {
  static const json::Record<Ack> r("Message::Ack", {
      field<&Ack::ok>("ok"),
      field<&Ack::error>("error", opt_text()),
  }, kVariant);
  return r;
}
const json::Record<Sealed>& record_for(const Sealed*) {
  static const json::Record<Sealed> r("Message::Sealed", {
      field<&Sealed::group>("group", text()),
      field<&Sealed::from>("from", text()),
  }, kVariant);
  return r;
}
const json::Record<Leave>& record_for(const Leave*) {
  static const json::Record<Leave> r("Message::Leave", {
      field<&Leave::device_id>("device_id", text()),
  }, kVariant);
  return r;
}
const json::Record<Chat>& record_for(const Chat*) {
  static const json::Record<Chat> r("Message::Chat", {
      field<&Chat::from>("from", device()),
      field<&Chat::meta>("meta", chat_meta_record()),
  }, kVariant);
  return r;
}
const json::Record<ChatSync>& record_for(const ChatSync*) {
  static const json::Record<ChatSync> r("Message::ChatSync", {
      field<&ChatSync::from>("from", device()),
      field<&ChatSync::since>("since"),
      field<&ChatSync::known>("known", texts()),
  }, kVariant);
  return r;
}
const json::Record<ChatBatch>& record_for(const ChatBatch*) {
  static const json::Record<ChatBatch> r("Message::ChatBatch", {
      field<&ChatBatch::from>("from", device()),
      field<&ChatBatch::items>("items", chat_meta_list_codec()),
  }, kVariant);
  return r;
}
const json::Record<Prefs>& record_for(const Prefs*) {
  static const json::Record<Prefs> r("Message::Prefs", {
      field<&Prefs::from>("from", device()),
      field<&Prefs::at>("at"),
      field<&Prefs::appearance>("appearance", text()),
  }, kVariant);
  return r;
}
const json::Record<Probe>& record_for(const Probe*) {
  static const json::Record<Probe> r("Message::Probe", {
      field<&Probe::port>("port"),
  }, kVariant);
  return r;
}
const json::Record<Call>& record_for(const Call*) {
  static const json::Record<Call> r("Message::Call", {
      field<&Call::from>("from", device()),
      field<&Call::call_id>("call_id", text()),
      field<&Call::kind>("kind", text()),
      field<&Call::data>("data", text()).with_default(),
  }, kVariant);
  return r;
}
const json::Record<RelayLogin>& record_for(const RelayLogin*) {
  static const json::Record<RelayLogin> r("Message::RelayLogin", {
      field<&RelayLogin::device_id>("device_id", text()),
      field<&RelayLogin::secret>("secret", text()),
      field<&RelayLogin::version>("version"),
  }, kVariant);
  return r;
}
const json::Record<RelayWelcome>& record_for(const RelayWelcome*) {
  static const json::Record<RelayWelcome> r("Message::RelayWelcome", {
      field<&RelayWelcome::queued>("queued"),
  }, kVariant);
  return r;
}
const json::Record<RelaySend>& record_for(const RelaySend*) {
  static const json::Record<RelaySend> r("Message::RelaySend", {
      field<&RelaySend::to>("to", text()),
      field<&RelaySend::id>("id", text()),
      field<&RelaySend::reply_to>("reply_to", opt_text()),
      field<&RelaySend::queue>("queue").with_default(),
  }, kVariant);
  return r;
}
const json::Record<RelayDeliver>& record_for(const RelayDeliver*) {
  static const json::Record<RelayDeliver> r("Message::RelayDeliver", {
      field<&RelayDeliver::from>("from", text()),
      field<&RelayDeliver::id>("id", text()),
      field<&RelayDeliver::reply_to>("reply_to", opt_text()),
  }, kVariant);
  return r;
}
const json::Record<RelayStatus>& record_for(const RelayStatus*) {
  static const json::Record<RelayStatus> r("Message::RelayStatus", {
      field<&RelayStatus::id>("id", text()),
      field<&RelayStatus::queued>("queued"),
      field<&RelayStatus::error>("error", opt_text()),
  }, kVariant);
  return r;
}
const json::Record<RelayPairOpen>& record_for(const RelayPairOpen*) {
  static const json::Record<RelayPairOpen> r("Message::RelayPairOpen", {
      field<&RelayPairOpen::room>("room", text()),
  }, kVariant);
  return r;
}
const json::Record<RelayPairClose>& record_for(const RelayPairClose*) {
  static const json::Record<RelayPairClose> r("Message::RelayPairClose", {
      field<&RelayPairClose::room>("room", text()),
  }, kVariant);
  return r;
}
const json::Record<RelayPairJoin>& record_for(const RelayPairJoin*) {
  static const json::Record<RelayPairJoin> r("Message::RelayPairJoin", {
      field<&RelayPairJoin::id>("id", text()),
      field<&RelayPairJoin::room>("room", text()),
  }, kVariant);
  return r;
}
const json::Record<RelayPairPeer>& record_for(const RelayPairPeer*) {
  static const json::Record<RelayPairPeer> r("Message::RelayPairPeer", {
      field<&RelayPairPeer::id>("id", text()),
      field<&RelayPairPeer::device_id>("device_id", opt_text()),
      field<&RelayPairPeer::error>("error", opt_text()),
  }, kVariant);
  return r;
}
const json::Record<RelayTurn>& record_for(const RelayTurn*) {
  static const json::Record<RelayTurn> r("Message::RelayTurn", {
      field<&RelayTurn::id>("id", text()),
  }, kVariant);
  return r;
}
const json::Record<RelayTurnCreds>& record_for(const RelayTurnCreds*) {
  static const json::Record<RelayTurnCreds> r("Message::RelayTurnCreds", {
      field<&RelayTurnCreds::id>("id", text()),
      field<&RelayTurnCreds::urls>("urls", texts()).with_default(),
      field<&RelayTurnCreds::username>("username", text()).with_default(),
      field<&RelayTurnCreds::credential>("credential", text()).with_default(),
      field<&RelayTurnCreds::error>("error", opt_text()),
  }, kVariant);
  return r;
}
const json::Record<RelayUpdateCheck>& record_for(const RelayUpdateCheck*) {
  static const json::Record<RelayUpdateCheck> r("Message::RelayUpdateCheck", {
      field<&RelayUpdateCheck::id>("id", text()),
      field<&RelayUpdateCheck::platform>("platform", text()),
  }, kVariant);
  return r;
}
const json::Record<RelayUpdateInfo>& record_for(const RelayUpdateInfo*) {
  static const json::Record<RelayUpdateInfo> r("Message::RelayUpdateInfo", {
      field<&RelayUpdateInfo::id>("id", text()),
      field<&RelayUpdateInfo::version>("version", text()).with_default(),
      field<&RelayUpdateInfo::notes>("notes", text()).with_default(),
      field<&RelayUpdateInfo::size>("size").with_default(),
      field<&RelayUpdateInfo::sha256>("sha256", text()).with_default(),
      field<&RelayUpdateInfo::signature>("signature", text()).with_default(),
      field<&RelayUpdateInfo::file_name>("file_name", text()).with_default(),
  }, kVariant);
  return r;
}
const json::Record<RelayUpdateGet>& record_for(const RelayUpdateGet*) {
  static const json::Record<RelayUpdateGet> r("Message::RelayUpdateGet", {
      field<&RelayUpdateGet::id>("id", text()),
      field<&RelayUpdateGet::platform>("platform", text()),
  }, kVariant);
  return r;
}
const json::Record<RelayUpdateData>& record_for(const RelayUpdateData*) {
  static const json::Record<RelayUpdateData> r("Message::RelayUpdateData", {
      field<&RelayUpdateData::id>("id", text()),
      field<&RelayUpdateData::error>("error", opt_text()),
  }, kVariant);
  return r;
}
const json::Record<RelayNickSet>& record_for(const RelayNickSet*) {
  static const json::Record<RelayNickSet> r("Message::RelayNickSet", {
      field<&RelayNickSet::id>("id", text()),
      field<&RelayNickSet::nick>("nick", text()),
      field<&RelayNickSet::sign_pub>("sign_pub", text()),
      field<&RelayNickSet::dh>("dh", text()),
      field<&RelayNickSet::devices>("devices", texts()),
      field<&RelayNickSet::vault>("vault", text()).with_default(),
      field<&RelayNickSet::at>("at"),
      field<&RelayNickSet::sig>("sig", text()),
      field<&RelayNickSet::pow_stamp>("pow_stamp").with_default(),
      field<&RelayNickSet::pow>("pow").with_default(),
  }, kVariant);
  return r;
}
const json::Record<RelayNickDrop>& record_for(const RelayNickDrop*) {
  static const json::Record<RelayNickDrop> r("Message::RelayNickDrop", {
      field<&RelayNickDrop::id>("id", text()),
      field<&RelayNickDrop::nick>("nick", text()),
      field<&RelayNickDrop::at>("at"),
      field<&RelayNickDrop::sig>("sig", text()),
  }, kVariant);
  return r;
}
const json::Record<RelayNickGet>& record_for(const RelayNickGet*) {
  static const json::Record<RelayNickGet> r("Message::RelayNickGet", {
      field<&RelayNickGet::id>("id", text()),
      field<&RelayNickGet::nick>("nick", text()),
  }, kVariant);
  return r;
}
const json::Record<RelayNickVault>& record_for(const RelayNickVault*) {
  static const json::Record<RelayNickVault> r("Message::RelayNickVault", {
      field<&RelayNickVault::id>("id", text()),
      field<&RelayNickVault::nick>("nick", text()),
      field<&RelayNickVault::at>("at"),
      field<&RelayNickVault::sig>("sig", text()),
  }, kVariant);
  return r;
}
const json::Record<RelayNickInfo>& record_for(const RelayNickInfo*) {
  static const json::Record<RelayNickInfo> r("Message::RelayNickInfo", {
      field<&RelayNickInfo::id>("id", text()),
      field<&RelayNickInfo::nick>("nick", text()).with_default(),
      field<&RelayNickInfo::found>("found").with_default(),
      field<&RelayNickInfo::sign_pub>("sign_pub", text()).with_default(),
      field<&RelayNickInfo::dh>("dh", text()).with_default(),
      field<&RelayNickInfo::devices>("devices", texts()).with_default(),
      field<&RelayNickInfo::inactive>("inactive").with_default(),
      field<&RelayNickInfo::vault>("vault", text()).with_default(),
      field<&RelayNickInfo::error>("error", opt_text()),
  }, kVariant);
  return r;
}
const json::Record<Contact>& record_for(const Contact*) {
  static const json::Record<Contact> r("Message::Contact", {
      field<&Contact::from>("from", text()),
      field<&Contact::from_nick>("from_nick", text()),
      field<&Contact::to_nick>("to_nick", text()),
      field<&Contact::from_dh>("from_dh", text()),
  }, kVariant);
  return r;
}
const json::Record<LinkStart>& record_for(const LinkStart*) {
  static const json::Record<LinkStart> r("Message::LinkStart", {
      field<&LinkStart::device>("device", device()),
      field<&LinkStart::spake>("spake", text()),
  }, kVariant);
  return r;
}
const json::Record<LinkReply>& record_for(const LinkReply*) {
  static const json::Record<LinkReply> r("Message::LinkReply", {
      field<&LinkReply::spake>("spake", text()),
  }, kVariant);
  return r;
}
const json::Record<LinkDone>& record_for(const LinkDone*) {
  static const json::Record<LinkDone> r("Message::LinkDone", {
      field<&LinkDone::confirm>("confirm", text()),
  }, kVariant);
  return r;
}
const json::Record<AccountShare>& record_for(const AccountShare*) {
  static const json::Record<AccountShare> r("Message::AccountShare", {
      field<&AccountShare::from>("from", device()),
  }, kVariant);
  return r;
}
const json::Record<PairStart>& record_for(const PairStart*) {
  static const json::Record<PairStart> r("Message::PairStart", {
      field<&PairStart::device>("device", device()),
      field<&PairStart::port>("port"),
      field<&PairStart::spake>("spake", text()),
  }, kVariant);
  return r;
}
const json::Record<PairReply>& record_for(const PairReply*) {
  static const json::Record<PairReply> r("Message::PairReply", {
      field<&PairReply::device>("device", device()),
      field<&PairReply::spake>("spake", text()),
  }, kVariant);
  return r;
}
const json::Record<PairDone>& record_for(const PairDone*) {
  static const json::Record<PairDone> r("Message::PairDone", {
      field<&PairDone::confirm>("confirm", text()),
  }, kVariant);
  return r;
}
const json::Record<NearbyAsk>& record_for(const NearbyAsk*) {
  static const json::Record<NearbyAsk> r("Message::NearbyAsk", {
      field<&NearbyAsk::device>("device", device()),
      field<&NearbyAsk::port>("port"),
      field<&NearbyAsk::dh>("dh", text()),
  }, kVariant);
  return r;
}
const json::Record<NearbyAnswer>& record_for(const NearbyAnswer*) {
  static const json::Record<NearbyAnswer> r("Message::NearbyAnswer", {
      field<&NearbyAnswer::device>("device", device()),
      field<&NearbyAnswer::dh>("dh", text()),
      field<&NearbyAnswer::accept>("accept"),
  }, kVariant);
  return r;
}
const json::Record<NearbyCode>& record_for(const NearbyCode*) {
  static const json::Record<NearbyCode> r("Message::NearbyCode", {
      field<&NearbyCode::group>("group", text()),
  }, kVariant);
  return r;
}

// ---- Second pass: the buffered entries or elements to the variant ----

struct Buffered {
  bool array_form = false;
  json::Object entries;  // object form: every entry but the tag
  json::Array elements;  // array form: the elements after the tag
};

template <class T>
json::Decoded<Message> decode_as(const Buffered& b) {
  const json::Record<T>& record = record_for(static_cast<const T*>(nullptr));
  auto fields = b.array_form ? record.read_array(b.elements) : record.read_object(b.entries);
  if (!fields) return Unexpected<DecodeError>{std::move(fields.error())};
  return Message(std::in_place_type<T>, std::move(*fields));
}

using VariantDecoder = json::Decoded<Message> (*)(const Buffered&);

template <std::size_t... I>
constexpr std::array<VariantDecoder, sizeof...(I)> make_decoders(std::index_sequence<I...>) {
  return {&decode_as<std::variant_alternative_t<I, Message>>...};
}
constexpr auto kDecoders = make_decoders(std::make_index_sequence<kMessageVariantCount>{});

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
  return fault(r.error_after(json::invalid_type(*value, kExpected)));
}

json::Decoded<std::size_t> read_object_form(json::Reader& r, Buffered& out) {
  if (auto entered = r.begin_object(); !entered) return fault(entered.error());
  std::optional<std::size_t> tag;
  std::string key;
  for (;;) {
    auto more = r.next_key(key);
    if (!more) return fault(std::move(more.error()));
    if (!*more) break;
    if (key == "type") {
      // A second tag fails at once, right after its key.
      if (tag) return fault(r.error_after(json::duplicate_field("type")));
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
    out.entries.push_back(json::Member{std::move(key), std::move(*value)});
  }
  if (!tag) return fault(r.error_after(json::missing_field("type")));
  return *tag;
}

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

std::optional<std::size_t> match_message_tag(std::string_view tag) {
  for (std::size_t i = 0; i < kMessageTags.size(); ++i) {
    if (kMessageTags[i] == tag) return i;
  }
  return std::nullopt;
}

json::Decoded<Message> deserialize_message(std::string_view text) {
  json::Reader r(text);
  Buffered buffered;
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
  auto message = kDecoders[*tag](buffered);
  if (!message) return message;
  if (auto end = r.finish(); !end) return fault(end.error());
  return message;
}

Result<void> serialize_message(const Message& message, std::string& out) {
  json::Writer w(out);
  w.begin_object();
  serialize_message_tag(w, message_tag(message));
  std::visit([&w](const auto& v) { record_for(&v).write_fields(w, v); }, message);
  w.end_object();
  return {};
}

void serialize_message_tag(json::Writer& w, std::string_view tag) {
  w.key("type");
  w.string(tag);
}

void serialize_port_field(json::Writer& w, std::uint16_t port) {
  w.key("port");
  w.u64(port);
}

void serialize_device_info(json::Writer& w, std::string_view key, const DeviceInfo& device) {
  w.key(key);
  device_info_record().write(w, device);
}

}  // namespace qf::msg
