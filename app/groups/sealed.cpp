// The sealed envelope and the road it takes: direct, or through the relay.
#include <chrono>
#include <variant>

#include <fmt/format.h>

#include "app/groups/groups.h"
#include "app/transport/relay_road.h"
#include "core/crypto/aead.h"

namespace qf::app::groups {

std::string offline_error(std::string_view cause) { return fmt::format("не в сети ({})", cause); }

std::string both_roads_error(std::string_view first, std::string_view relay) {
  return fmt::format("{}; через сервер: {}", first, relay);
}

std::string clipboard_off_error(std::string_view device_name, std::string_view group_name) {
  return fmt::format("на «{}» общий буфер для группы «{}» выключен", device_name, group_name);
}

std::string old_version_error(std::string_view member_name) {
  return fmt::format("На «{}» старая версия Quillfern — обновите её, чтобы писать лично.", member_name);
}

TextResult<proto::Frame> seal_group_message(std::string_view group_id, const crypto::Key32& key,
                                            std::string_view from, const proto::Frame& inner) {
  auto encoded = proto::encode_frame(inner);
  if (!encoded) return Unexpected{encoded.error().display()};
  const std::string aad = crypto::sealed_aad(group_id, from);
  proto::Frame envelope;
  envelope.message = msg::Sealed{std::string(group_id), std::string(from)};
  envelope.payload = crypto::aead_seal(key, aad, *encoded);
  crypto::wipe(encoded->data(), encoded->size());
  return envelope;
}

bool relay_should_queue(const msg::Message& inner) {
  return std::holds_alternative<msg::Agent>(inner) || std::holds_alternative<msg::Leave>(inner) ||
         std::holds_alternative<msg::Chat>(inner) || std::holds_alternative<msg::Prefs>(inner);
}

namespace {

// What the other device's reply means (step "judge the reply").
TextResult<proto::Frame> judge_reply(const SendTarget& target, proto::Frame reply) {
  if (const auto* ack = std::get_if<msg::Ack>(&reply.message)) {
    if (ack->ok) return reply;
    return Unexpected{ack->error ? *ack->error : std::string(kRejected)};
  }
  if (const auto* sealed = std::get_if<msg::Sealed>(&reply.message)) {
    // Only the device we asked, in the group we asked in, may answer sealed.
    if (sealed->group == target.group_id && sealed->from == target.device_id) {
      auto plain = crypto::aead_open(target.key, crypto::sealed_aad(sealed->group, sealed->from), reply.payload);
      if (!plain) return Unexpected{std::string(kCannotDecryptReply)};
      auto inner = proto::decode_frame(*plain);
      if (!inner) return Unexpected{inner.error().display()};
      return std::move(*inner);
    }
  }
  return Unexpected{std::string(kUnexpectedReply)};
}

void record_outcome(AppState& state, const std::string& device_id, bool answered,
                    const TextResult<proto::Frame>& result) {
  const UnixMillis now = state.clock();
  auto peers = state.peers.lock();
  auto it = peers->find(device_id);
  if (it == peers->end()) return;
  Peer& peer = it->second;
  if (answered) {
    peer.online_at = now;
  } else {
    // A device that sent us a group message moments ago stays online on the
    // strength of that message, even when our own request found no road.
    peer.online_at = is_online_at(peer.presence_at, now) ? peer.presence_at : 0;
  }
  peer.last_ok = result.has_value();
  if (result.has_value()) {
    peer.last_error.reset();
  } else {
    peer.last_error = result.error();
  }
}

}  // namespace

asio::awaitable<TextResult<proto::Frame>> sealed_request(AppHandle app, SendTarget target, InnerFrame inner) {
  AppState& state = app.state;
  auto sealed = seal_group_message(target.group_id, target.key, state.me.id, *inner);
  if (!sealed) co_return Unexpected{sealed.error()};

  transport::RelayRoad* relay = app.net.relay;
  // A device that answered through the relay moments ago is probably not
  // reachable directly: skip the direct timeouts while the relay is up.
  const bool relay_first = transport::relay_route_fresh(state, target.device_id) && transport::relay_connected(relay);

  bool answered = false;
  std::optional<proto::Frame> reply;
  std::string first_error;
  if (relay_first) {
    first_error = std::string(kViaRelay);
  } else {
    auto direct = co_await transport::peer_request(target.addrs, *sealed, app.net.timings);
    if (direct) {
      transport::mark_relay_route(state, target.device_id, false);
      reply = std::move(*direct);
      answered = true;
    } else {
      first_error = std::move(direct.error());
    }
  }

  TextResult<proto::Frame> result = Unexpected{first_error};
  // The relay may have dropped since the first look.
  if (!answered && transport::relay_connected(relay)) {
    auto outcome = co_await relay->request(target.device_id, *sealed, relay_should_queue(inner->message));
    if (auto* frame = std::get_if<proto::Frame>(&outcome)) {
      transport::mark_relay_route(state, target.device_id, true);
      reply = std::move(*frame);
      answered = true;
    } else if (std::holds_alternative<transport::RelayQueued>(outcome)) {
      // Kept by the relay for later delivery: nothing is known about the
      // device yet, so its peer entry stays as it was.
      co_return proto::Frame{msg::Ack{true, std::nullopt}, {}};
    } else {
      result = Unexpected{both_roads_error(first_error, std::get<std::string>(outcome))};
    }
  }
  if (answered) result = judge_reply(target, std::move(*reply));

  record_outcome(state, target.device_id, answered, result);
  if (!answered && !result) co_return Unexpected{offline_error(result.error())};
  co_return result;
}

asio::awaitable<TextResult<void>> sealed_send(AppHandle app, SendTarget target, InnerFrame inner) {
  auto reply = co_await sealed_request(app, std::move(target), std::move(inner));
  if (!reply) co_return Unexpected{std::move(reply.error())};
  co_return TextResult<void>{};
}

}  // namespace qf::app::groups
