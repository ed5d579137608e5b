// Nearby pairing: a request to a device on the network, its answer, and the
// invitation code sealed under the key the two devices agree on.
#include <algorithm>
#include <string>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/groups/group_commands.h"
#include "app/invitations/internal.h"
#include "app/sounds/sound_commands.h"
#include "app/state/notices.h"
#include "core/crypto/aead.h"
#include "core/crypto/encoding.h"
#include "core/crypto/kdf.h"
#include "core/json/json.h"
#include "core/labels/labels.h"
#include "core/log/log.h"

namespace qf::app::invitations {
namespace {

constexpr std::string_view kDeviceGone = "Это устройство пропало из сети.";
constexpr std::string_view kNoDeviceAddress = "Не знаю адрес этого устройства.";
constexpr std::string_view kAskRefused = "устройство отказалось";
constexpr std::string_view kBadKey = "bad key";
constexpr std::string_view kSameDevice = "это то же устройство";
constexpr std::string_view kTooManyAsks = transport::kTooManyRequests;
constexpr std::string_view kAskGone = "Запрос уже не действует.";
constexpr std::string_view kAskStale = "Запрос устарел — попросите отправить его ещё раз.";
constexpr std::string_view kCannotOpenCode = "не удалось расшифровать приглашение";
constexpr std::string_view kBadCode = "плохой код";
constexpr std::string_view kUnexpectedAnswer = "неожиданный ответ";
constexpr std::string_view kNoRequest = transport::kNoNearbyRequest;
constexpr std::string_view kRequestStale = "запрос устарел";
constexpr std::string_view kBadDeviceId = "bad device id";

bool is_stale(UnixMillis at, UnixMillis now) { return now >= at + kNearbyMaxAgeMs; }

// The address a connection came from, comparable with an address we sent
// to: scope and port do not matter, an IPv4-mapped IPv6 address is IPv4.
asio::ip::address comparable_ip(const asio::ip::address& ip) {
  if (ip.is_v6()) {
    auto v6 = ip.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    v6.scope_id(0);
    return v6;
  }
  return ip;
}

bool sent_to(const std::vector<SocketAddr>& addrs, const SocketAddr& remote) {
  const auto ip = comparable_ip(remote.ip);
  for (const auto& a : addrs) {
    if (comparable_ip(a.ip) == ip) return true;
  }
  return false;
}

// The value and the error of these results are both texts: a failure must
// be marked as one.
Unexpected<std::string> failed(std::string_view text) { return Unexpected<std::string>{std::string(text)}; }

std::string in_quotes(std::string_view name) { return "«" + std::string(name) + "»"; }

// Keeps the device and the address of a request the user declined from
// asking again for a while; the oldest go first when the list is full.
void remember_declined(AppState& state, const PendingNearbyAsk& ask, UnixMillis now) {
  auto declined = tables_of(state).nearby_declined.lock();
  std::erase_if(*declined, [&](const DeclinedNearby& d) { return d.until <= now; });
  if (declined->size() >= kMaxDeclinedNearby) declined->erase(declined->begin());
  declined->push_back(DeclinedNearby{ask.device.id, comparable_ip(ask.addr.ip), now + kNearbyDeclinedMs});
}

// True when the user declined a request from this device or this address
// lately: a new id from the same address, or the same id from another one,
// is the same asker.
bool declined_lately(AppState& state, std::string_view device_id, const asio::ip::address& ip, UnixMillis now) {
  auto declined = tables_of(state).nearby_declined.lock();
  std::erase_if(*declined, [&](const DeclinedNearby& d) { return d.until <= now; });
  return std::any_of(declined->begin(), declined->end(),
                     [&](const DeclinedNearby& d) { return d.device_id == device_id || d.ip == ip; });
}

}  // namespace

std::vector<NearbyAskView> list_nearby_asks(AppState& state) {
  const UnixMillis now = state.clock();
  std::vector<NearbyAskView> out;
  auto asks = tables_of(state).nearby_in.lock();
  std::erase_if(*asks, [&](const PendingNearbyAsk& a) { return is_stale(a.received_at, now); });
  for (const auto& a : *asks) out.push_back(NearbyAskView{a.device.id, a.device.name, a.device.platform});
  return out;
}

void write_nearby_asks(json::Writer& writer, const std::vector<NearbyAskView>& asks) {
  static const json::Record<NearbyAskView> record("NearbyAskView", {
      json::field<&NearbyAskView::id>("id"),
      json::field<&NearbyAskView::name>("name"),
      json::field<&NearbyAskView::platform>("platform"),
  });
  static const json::Codec<std::vector<NearbyAskView>> list = json::list_of(record.codec());
  list.write(writer, asks);
}

namespace {

// Ends our request to `device_id` if it is still the one numbered `serial`
// (a later ask to the same device replaced it otherwise): its record and
// the pin it holds go.
void end_outgoing(AppState& state, const std::string& device_id, std::uint64_t serial) {
  auto out = tables_of(state).nearby_out.lock();
  auto it = out->find(device_id);
  if (it == out->end() || it->second.serial != serial) return;
  out->erase(it);
}

// The request waits for its answer as long as it is not stale, then ends.
asio::awaitable<void> outgoing_life(AppHandle app, std::string device_id, std::uint64_t serial) {
  asio::steady_timer timer(co_await asio::this_coro::executor, app.options.timings.nearby_ask_life);
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  (void)ec;
  end_outgoing(app.state, device_id, serial);
}

}  // namespace

asio::awaitable<TextResult<std::string>> nearby_ask(AppHandle app, std::string device_id) {
  std::string name;
  std::vector<SocketAddr> addrs;
  {
    auto peers = app.state.peers.lock();
    auto it = peers->find(device_id);
    if (it == peers->end()) co_return failed(kDeviceGone);
    name = it->second.name;
    addrs = it->second.addrs;
  }
  if (addrs.empty()) co_return failed(kNoDeviceAddress);
  crypto::DhKeyPair pair = crypto::generate_dh_keypair();
  std::uint64_t serial = 0;
  {
    const UnixMillis now = app.state.clock();
    InvitationState& tables = tables_of(app.state);
    auto out = tables.nearby_out.lock();
    // A request nobody answered in time is of no use, and its pin would keep
    // its device for the rest of the run.
    std::erase_if(*out, [&](const auto& entry) { return is_stale(entry.second.asked_at, now); });
    OutgoingNearbyAsk& entry = (*out)[device_id];
    serial = ++tables.nearby_serial;
    entry.serial = serial;
    entry.asked_at = now;
    entry.secret = pair.secret;
    entry.addrs = addrs;
    entry.pin = app.state.peer_pins.pin(device_id);
  }
  proto::Frame ask{msg::NearbyAsk{app.state.me, app.state.listen_port.load(), crypto::hex_encode(pair.public_key)}, {}};
  auto reply = co_await transport::peer_request(addrs, ask, app.net.timings, transport::kPayloadFreeReply);
  const msg::Ack* ack = reply ? std::get_if<msg::Ack>(&reply->message) : nullptr;
  if (!reply || (ack != nullptr && ack->ok)) {
    // Taken, or perhaps taken (the reply may be what got lost): it lives
    // until its answer comes (handle_nearby_answer) or it goes stale.
    app.runtime.spawn("nearby request", outgoing_life(app, device_id, serial));
    if (!reply) co_return failed(reply.error());
    co_return name;
  }
  // Refused, or not understood: no answer will come, and it ends now.
  end_outgoing(app.state, device_id, serial);
  if (ack != nullptr) co_return failed(ack->error.value_or(std::string(kAskRefused)));
  co_return failed("На " + in_quotes(name) + " старая версия Quillfern — обновите её или подключитесь по коду.");
}

// An ask comes in the clear from anyone, under any id: it is kept as the
// peer table keeps a device that made itself known (its name and platform
// cut, an over-long id refused), one per address at a time (a new ask from
// an address replaces the one it had waiting, as one under the same id
// does), and the window hears of it paced, as of strangers' changes, and
// only when what it shows changed: an ask repeated from where it came,
// under the same name, renews the request (its key and its age) and tells
// nothing.
msg::Ack handle_nearby_ask(AppHandle app, const msg::DeviceInfo& from, const SocketAddr& remote, std::uint16_t port,
                           std::string_view dh) {
  auto key = crypto::hex_decode_key(dh);
  if (!key) return msg::Ack{false, std::string(kBadKey)};
  if (from.id == app.state.me.id) return msg::Ack{false, std::string(kSameDevice)};
  if (from.id.size() > kMaxPeerIdBytes) return msg::Ack{false, std::string(kBadDeviceId)};
  const asio::ip::address ip = comparable_ip(remote.ip);
  const UnixMillis now = app.state.clock();
  if (declined_lately(app.state, from.id, ip, now)) return msg::Ack{false, std::string(kAskRefused)};
  // The key agreement needs no more of the device than this.
  msg::DeviceInfo device{from.id, from.name, from.platform, ""};
  cut_announced_texts(device.name, device.platform);
  const std::string shown_name = device.name;
  const SocketAddr addr = transport::plain_addr(remote.ip, port);
  bool added = false;
  bool shown_changed = false;
  {
    auto asks = tables_of(app.state).nearby_in.lock();
    std::erase_if(*asks, [&](const PendingNearbyAsk& a) { return is_stale(a.received_at, now); });
    auto same = std::find_if(asks->begin(), asks->end(), [&](const PendingNearbyAsk& a) {
      return a.device.id == device.id && comparable_ip(a.addr.ip) == ip;
    });
    if (same != asks->end()) {
      shown_changed = same->device != device;
      same->device = std::move(device);
      same->addr = addr;
      same->key = *key;
      same->received_at = now;
    } else {
      shown_changed = std::erase_if(*asks, [&](const PendingNearbyAsk& a) {
                        return a.device.id == device.id || comparable_ip(a.addr.ip) == ip;
                      }) > 0;
      if (asks->size() >= kMaxPendingNearbyAsks) {
        // Nothing was replaced, so nothing changed: the list was full.
        return msg::Ack{false, std::string(kTooManyAsks)};
      }
      std::string id = device.id;
      asks->push_back(PendingNearbyAsk{std::move(device), addr, *key, now, app.state.peer_pins.pin(std::move(id))});
      added = true;
      shown_changed = true;
    }
  }
  if (added) {
    log::get("nearby").info("nearby: {} asks to connect", log::escape_for_log(shown_name));
    sounds::play_device_event_sound(app.state, sounds::SoundEvent::kAsk);
  }
  if (shown_changed) app.state.stranger_changes.request(app.shell);
  return msg::Ack{true, std::nullopt};
}

asio::awaitable<TextResult<std::optional<std::string>>> nearby_answer(AppHandle app, std::string device_id,
                                                                     bool accept) {
  std::optional<PendingNearbyAsk> entry;
  {
    auto asks = tables_of(app.state).nearby_in.lock();
    for (auto it = asks->begin(); it != asks->end(); ++it) {
      if (it->device.id == device_id) {
        entry = std::move(*it);
        asks->erase(it);
        break;
      }
    }
  }
  if (!entry) co_return failed(kAskGone);
  const UnixMillis now = app.state.clock();
  // Even a request too old to answer is one the user does not want back.
  if (!accept) remember_declined(app.state, *entry, now);
  emit_state_changed(app.shell);
  if (is_stale(entry->received_at, now)) co_return failed(kAskStale);

  std::vector<SocketAddr> to;
  to.push_back(entry->addr);
  if (!accept) {
    proto::Frame answer{msg::NearbyAnswer{app.state.me, "", false}, {}};
    auto ignored = co_await transport::peer_request(to, answer, app.net.timings);
    (void)ignored;
    co_return std::optional<std::string>();
  }
  crypto::DhKeyPair pair = crypto::generate_dh_keypair();
  proto::Frame answer{msg::NearbyAnswer{app.state.me, crypto::hex_encode(pair.public_key), true}, {}};
  auto reply = co_await transport::peer_request(to, answer, app.net.timings);
  if (!reply) co_return failed("Не удалось связаться с " + in_quotes(entry->device.name) + ".");
  if (std::holds_alternative<msg::NearbyCode>(reply->message)) {
    auto key = crypto::derive_nearby_key(pair.secret, entry->key, entry->device.id, app.state.me.id);
    if (!key) co_return failed(crypto::to_string(key.error()));
    auto plain = crypto::aead_open(*key, labels::kNearbyCodeAad, reply->payload);
    crypto::wipe(*key);
    if (!plain) co_return failed(kCannotOpenCode);
    std::string text(plain->begin(), plain->end());
    if (!json::is_valid_utf8(text)) co_return failed(kBadCode);
    auto joined = co_await join_by_code(app, std::move(text));
    if (!joined) co_return failed(joined.error());
    // The name the group is stored under, which the window looks it up by.
    co_return std::optional<std::string>(joined->name);
  }
  std::string why(kUnexpectedAnswer);
  if (const auto* ack = std::get_if<msg::Ack>(&reply->message); ack != nullptr && ack->error) why = *ack->error;
  co_return failed(in_quotes(entry->device.name) + " не подтвердил подключение: " + why);
}

proto::Frame handle_nearby_answer(AppHandle app, const msg::DeviceInfo& from, std::string_view dh, bool accept,
                                  const SocketAddr& remote) {
  std::optional<OutgoingNearbyAsk> entry;
  {
    auto out = tables_of(app.state).nearby_out.lock();
    auto it = out->find(from.id);
    // Only the device our request went to may answer it: an answer from any
    // other address is refused and leaves the request waiting.
    if (it == out->end() || !sent_to(it->second.addrs, remote)) return refusal(kNoRequest);
    entry.emplace();
    entry->asked_at = it->second.asked_at;
    entry->secret = it->second.secret;
    entry->addrs = it->second.addrs;
    out->erase(it);
  }
  if (is_stale(entry->asked_at, app.state.clock())) return refusal(kRequestStale);
  const std::string name = clean_announced_name(from.name);
  if (!accept) {
    emit_notice(app.shell, in_quotes(name) + " отклонил подключение");
    return ack_frame(true);
  }
  auto peer_key = crypto::hex_decode_key(dh);
  if (!peer_key) return refusal(kBadKey);
  auto key = crypto::derive_nearby_key(entry->secret, *peer_key, app.state.me.id, from.id);
  if (!key) return refusal(kBadKey);

  auto group = groups::new_group(app, app.state.me.name + " + " + name);
  auto invite = open_invite(app, group.id);
  if (!invite) return groups::error_ack(invite.error());
  log::get("nearby").info("nearby: {} accepted, inviting into «{}»", log::escape_for_log(name),
                          log::escape_for_log(group.name));
  emit_notice(app.shell, in_quotes(name) + " принял подключение — соединяю…");
  crypto::Bytes sealed = crypto::aead_seal(*key, labels::kNearbyCodeAad, crypto::as_bytes(invite->code));
  crypto::wipe(*key);
  return proto::Frame{msg::NearbyCode{group.name}, std::move(sealed)};
}

}  // namespace qf::app::invitations
