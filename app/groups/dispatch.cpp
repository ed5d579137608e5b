// Inbound group envelopes: open, check the sender, record the member, hand
// the inner message back to the inbox by the envelope way; and this layer's
// kinds of its own are registered in kinds.cpp.
#include <algorithm>
#include <type_traits>

#include <fmt/format.h>

#include "app/groups/envelope.h"
#include "app/groups/groups.h"
#include "app/transport/inbox.h"
#include "core/crypto/aead.h"
#include "core/crypto/derived_ids.h"
#include "core/json/json.h"

namespace qf::app::groups {

namespace {

using transport::ack_accepted;
using transport::Answer;
using transport::Delivery;
using transport::Way;

proto::Frame refuse(std::string_view text) { return transport::ack_refusal(text); }

// The field of the inner message that names its sender; none for kinds that
// have no business inside an envelope.
std::optional<std::string_view> sender_of(const msg::Message& m) {
  return std::visit(
      [](const auto& v) -> std::optional<std::string_view> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, msg::Hello> || std::is_same_v<T, msg::LinkStart> ||
                      std::is_same_v<T, msg::NearbyAsk> || std::is_same_v<T, msg::NearbyAnswer>) {
          return std::string_view(v.device.id);
        } else if constexpr (std::is_same_v<T, msg::Clip> || std::is_same_v<T, msg::Agent> ||
                             std::is_same_v<T, msg::Chat> || std::is_same_v<T, msg::ChatSync> ||
                             std::is_same_v<T, msg::Prefs> || std::is_same_v<T, msg::Call> ||
                             std::is_same_v<T, msg::AccountShare> || std::is_same_v<T, msg::ChatBatch>) {
          return std::string_view(v.from.id);
        } else if constexpr (std::is_same_v<T, msg::Contact>) {
          return std::string_view(v.from);
        } else if constexpr (std::is_same_v<T, msg::Leave>) {
          return std::string_view(v.device_id);
        } else {
          return std::nullopt;
        }
      },
      m);
}

// The sending device as an inner message describes it in its "from" field;
// null for kinds that name their sender otherwise (hello: with the address
// it is reachable at; leave: by id only).
const msg::DeviceInfo* from_device(const msg::Message& m) {
  return std::visit(
      [](const auto& v) -> const msg::DeviceInfo* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (requires { requires std::is_same_v<decltype(T::from), msg::DeviceInfo>; }) {
          return &v.from;
        } else {
          return nullptr;
        }
      },
      m);
}

}  // namespace

void remove_group_member(std::vector<storage::Member>& members, std::string_view device_id) {
  std::erase_if(members, [&](const storage::Member& m) { return m.id == device_id; });
}

namespace {

template <class Switch>
bool shared_with(const std::vector<storage::Group>& groups, std::string_view device_id, Switch on) {
  return std::any_of(groups.begin(), groups.end(), [&](const storage::Group& g) {
    return on(g) && std::any_of(g.members.begin(), g.members.end(),
                                [&](const storage::Member& m) { return m.id == device_id; });
  });
}

}  // namespace

bool clipboard_shared_with(const std::vector<storage::Group>& groups, std::string_view device_id) {
  return shared_with(groups, device_id, [](const storage::Group& g) { return g.clipboard; });
}

bool agents_shared_with(const std::vector<storage::Group>& groups, std::string_view device_id) {
  return shared_with(groups, device_id, [](const storage::Group& g) { return g.agents; });
}

TextResult<EnvelopeGroup> envelope_group(AppState& state, std::string_view group_id, std::string_view from) {
  EnvelopeGroup out;
  // The group, or this pair's direct group derived but not yet stored: it is
  // kept only once the envelope has opened under the key derived for the
  // pair and its sender checked out (hand_on).
  std::optional<storage::Group> group = group_copy(state, group_id);
  if (!group) {
    if (crypto::dm_id(state.me.id, from) != group_id) return Unexpected{std::string(kNotMember)};
    TextResult<storage::Group> derived = [&] {
      auto config = state.config.lock();
      return derive_direct_group(*config, state.me.id, from, state.clock());
    }();
    if (!derived || derived->id != group_id) return Unexpected{std::string(kNotMember)};
    group = std::move(*derived);
    out.direct_pending = true;
  }
  auto key = decode_group_key(group->key);
  if (!key) return Unexpected{std::string(kNotMember)};
  if (from == state.me.id) return Unexpected{std::string(kOwnMessage)};
  out.group = std::move(*group);
  out.key = *key;
  return out;
}

namespace {

// handle_sealed on the connection the envelope came on, or with the relay's
// way back (both null: a test): an inner handler may answer on either
// itself, and then nothing more is answered here.
asio::awaitable<Answer> open_and_answer(AppHandle app, std::string group_id, std::string from, proto::Payload payload,
                                        std::optional<SocketAddr> peer_addr, transport::PeerConnection* connection,
                                        transport::RelayAnswer* relay) {
  auto envelope = envelope_group(app.state, group_id, from);
  if (!envelope) co_return refuse(envelope.error());

  // A copy of an envelope taken before proves nothing, whichever road
  // either took (envelope.h): refused before the work of opening, and
  // claimed once it opened, so two copies at once cannot both pass.
  const EnvelopeNonce nonce = envelope_nonce(std::span<const std::uint8_t>(payload.data(), payload.size()));
  if (envelope_seen(app.state, nonce)) co_return refuse(kReplayed);
  // The crypto library's own wording stays out of the answer.
  if (!crypto::aead_open_in_place(envelope->key, crypto::sealed_aad(group_id, from), payload.writable())) {
    co_return refuse(kCannotDecrypt);
  }
  // Held until the envelope has been answered: a copy meanwhile is a copy
  // of one under way.
  std::optional<NonceClaim> claim = claim_envelope(app, nonce);
  if (!claim) {
    crypto::wipe(payload.data(), payload.size());
    co_return refuse(kReplayed);
  }
  // Opened where it arrived: the inner frame lies between the nonce and the
  // tag and becomes the inner payload in place (left empty then, wiped after
  // a failure).
  payload.drop_front(crypto::kSealNonceBytes);
  payload.drop_back(crypto::kSealTagBytes);
  auto inner = proto::decode_frame_in_place(payload);
  crypto::wipe(payload.data(), payload.size());
  if (!inner) {
    claim->forget();
    co_return refuse(fmt::format("bad inner frame: {}", inner.error().display()));
  }
  co_return co_await hand_on(app, std::move(*envelope), std::move(from), std::move(peer_addr), std::move(*inner),
                             nullptr, std::move(*claim), connection, relay);
}

}  // namespace

asio::awaitable<proto::Frame> handle_sealed(AppHandle app, std::string group_id, std::string from,
                                            proto::Payload payload, std::optional<SocketAddr> peer_addr) {
  Answer answer = co_await open_and_answer(app, std::move(group_id), std::move(from), std::move(payload),
                                           std::move(peer_addr), nullptr, nullptr);
  // Without a connection every outcome is a frame.
  if (!answer || !*answer) co_return refuse(kUnexpectedMessage);
  co_return std::move(**answer);
}

// Where a group message's sender is taken, whichever way its envelope was
// opened. `from` is the sender the envelope names in the clear; it is bound
// into the seal (sealed_aad), and the inner message must name the same
// device (else kSenderMismatch). What this proves, and all it proves: whoever
// sealed the envelope holds the group's key. Every member holds that key, so
// any member can name another member in `from` and in the message, and is
// then taken for that member here and by every handler after it. Two things
// narrow it, both outside this check: through the relay an envelope is taken
// only when `from` is the device the relay names (kinds.cpp), and the key of
// a pair's direct group is derived from this device's DH secret and the DH
// key recorded for the other device. Everything that reads the envelope's
// sender (Origin::sender by the envelope way, the member recorded below)
// knows no more than this.
asio::awaitable<Answer> hand_on(AppHandle app, EnvelopeGroup envelope, std::string from,
                                std::optional<SocketAddr> peer_addr, proto::Frame inner,
                                std::unique_ptr<transport::PlacedPayload> placed, NonceClaim claim,
                                transport::PeerConnection* connection, transport::RelayAnswer* relay) {
  AppState& state = app.state;
  auto sender = sender_of(inner.message);
  if (!sender || *sender != from) {
    claim.forget();
    co_return refuse(kSenderMismatch);
  }

  if (envelope.direct_pending) {
    auto stored = open_direct_group(app, from, false);
    if (!stored || stored->id != envelope.group.id) {
      claim.forget();
      co_return refuse(kNotMember);
    }
    envelope.group = std::move(*stored);
  }
  // The sealer holds the group's key: its connection is no stranger's from
  // here, and keeps its place at the listener's cap while it is answered.
  // One the listener has already closed for room is taken no further.
  if (connection != nullptr && !connection->prove()) {
    claim.forget();
    co_return Unexpected{std::string(transport::kClosedForRoom)};
  }

  const std::string gid = envelope.group.id;
  const transport::Inbox& inbox = app.net.inbox;
  if (inbox.takes(Way::kEnvelope, inner.message.index())) {
    // The member as the message describes it: its id is `from`; its name,
    // platform and DH key are what the sealer wrote.
    if (const msg::DeviceInfo* device = from_device(inner.message)) {
      upsert_group_member(app, gid, *device, std::nullopt);
    }
  }
  // Named, not a temporary inside co_await: g++ 12 may destroy such a
  // temporary twice.
  transport::Origin origin =
      transport::from_envelope(std::move(from), std::move(peer_addr), std::move(envelope.group), connection, relay);
  const std::size_t written_before = connection != nullptr ? connection->frames_written() : 0;
  Answer answer = co_await inbox.receive(std::move(inner), std::move(origin), std::move(placed));
  if ((connection != nullptr && connection->frames_written() != written_before) ||
      (relay != nullptr && relay->answered())) {
    // Answered on the connection, or through the relay, already (sealed by
    // the handler); a failed direct write goes to the listener's log, which
    // drops the connection.
    if (!answer) co_return Unexpected{std::move(answer.error())};
    co_return std::nullopt;
  }
  if (!answer) co_return refuse(answer.error());
  if (!*answer) co_return ack_accepted();
  // An acknowledgement says nothing a stranger may not read; any other
  // answer goes back sealed for the group.
  if (std::holds_alternative<msg::Ack>((*answer)->message)) co_return std::move(**answer);
  auto sealed = seal_group_message(gid, envelope.key, state.me.id, **answer);
  if (!sealed) co_return refuse(sealed.error());
  co_return std::move(*sealed);
}

asio::awaitable<Answer> take_sealed(AppHandle app, Delivery d) {
  auto& envelope = std::get<msg::Sealed>(d.message);
  co_return co_await open_and_answer(app, std::move(envelope.group), std::move(envelope.from), std::move(d.payload),
                                     std::move(d.origin.remote), d.origin.connection, d.origin.relay);
}

// ---------------------------------------------------------------------------

void handle_prefs(AppHandle app, std::string_view group_id, std::string_view sender, std::uint64_t at,
                  std::string appearance) {
  std::optional<std::string> changed;
  bool answer_sender = false;
  const UnixMillis now = app.state.clock();
  const auto no_later_than_now = [now](std::uint64_t stamp) {
    return stamp > now && stamp - now > kPrefsClockAllowanceMs ? now : stamp;
  };
  at = no_later_than_now(at);
  {
    auto config = app.state.config.lock();
    if (!config->appearance_group || *config->appearance_group != group_id) return;
    const std::uint64_t held = no_later_than_now(config->appearance_at);
    if (at == held) return;
    if (at > held) {
      config->appearance = appearance;
      config->appearance_at = at;
      config.save();
      changed = std::move(appearance);
    } else {
      answer_sender = true;
    }
  }
  if (changed) {
    std::string payload;
    json::Writer(payload).string(*changed);
    app.shell.emit("appearance-changed", std::move(payload));
  }
  if (answer_sender) broadcast_prefs(app, std::string(sender));
}

}  // namespace qf::app::groups
