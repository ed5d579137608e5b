// Receiving one contact message: proving it comes from a device of the nick
// it claims (or from one of this account's own devices), opening it, and
// acting on its kind. The configuration is not touched before the payload
// has opened and read. Incoming requests are bounded and told to the user
// paced (internal.h).
#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "app/accounts/accounts.h"
#include "app/accounts/internal.h"
#include "app/sounds/sound_commands.h"
#include "app/state/notices.h"
#include "app/state/paced_changes.h"
#include "app/state/peers.h"
#include "app/storage/config.h"
#include "core/crypto/aead.h"
#include "core/crypto/derived_ids.h"
#include "core/crypto/encoding.h"
#include "core/crypto/kdf.h"
#include "core/log/log.h"
#include "core/text/unicode.h"

namespace qf::app::accounts {
namespace {

// Declines are remembered this long; a request after that is new again.
constexpr std::uint64_t kDeclineMemoryMs = 2'592'000'000;  // 30 days

using Out = Result<void, std::string>;
Out fail(std::string text) { return Out(Unexpected<std::string>{std::move(text)}); }

bool lists(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The pacer of incoming contact requests' notices, and the nick the next
// notice names.
struct ContactNotices {
  std::mutex mu;
  std::unique_ptr<Pacer> pacer;  // under mu; made once, then kept as long as the state
  std::string last_nick;         // under mu
};

ContactNotices& contact_notices(AppState& state) { return state.module_state<ContactNotices>(); }

// The pacer, made with the device's period on first use.
Pacer& notice_pacer(AppHandle app) {
  auto& notices = contact_notices(app.state);
  std::lock_guard lock(notices.mu);
  if (!notices.pacer) notices.pacer = std::make_unique<Pacer>(app.options.timings.contact_notice_period);
  return *notices.pacer;
}

// Tells the user of the requests that came since the last notice, by the
// newest one's nick, with a sound; they are written to "config.json" first,
// together.
void tell_contact_requests(AppHandle app) {
  std::string nick;
  {
    auto& notices = contact_notices(app.state);
    std::lock_guard lock(notices.mu);
    nick = notices.last_nick;
  }
  {
    auto config = app.state.config.lock();
    config.save();  // the writer logs a failure
  }
  emit_pet_event(app.shell, "message", "Quillfern", "Входящий запрос от @" + nick + " — принять?");
  sounds::play_device_event_sound(app.state, sounds::SoundEvent::kMessage);
}

// The requester's devices as a request keeps them (internal.h).
std::vector<storage::DeviceRef> kept_devices(const std::vector<storage::DeviceRef>& offered) {
  std::vector<storage::DeviceRef> kept;
  for (const auto& device : offered) {
    if (kept.size() == kMaxRequestDevices) break;
    if (device.id.empty() || device.id.size() > kMaxPeerIdBytes) continue;
    storage::DeviceRef ref = device;
    cut_announced_texts(ref.name, ref.platform);
    kept.push_back(std::move(ref));
  }
  return kept;
}

const std::vector<storage::DeviceRef>* devices_of(const Payload& payload, const std::string& nick) {
  auto it = payload.devices.find(nick);
  return it == payload.devices.end() ? nullptr : &it->second;
}

// The contact link stored for `id`, if the group exists and has one.
std::optional<storage::ContactLink> stored_link(AppState& state, const std::string& id, bool* group_exists) {
  auto config = state.config.lock();
  for (const auto& g : config->groups) {
    if (g.id != id) continue;
    if (group_exists != nullptr) *group_exists = true;
    return g.contact;
  }
  if (group_exists != nullptr) *group_exists = false;
  return std::nullopt;
}

// An honest nick's key never changes (it comes from the seed). A nick that
// was dropped and registered again by someone else must not silently
// become the member of the old contact chat: the key a stored contact or
// request holds must still be the one the relay publishes.
bool key_kept(AppState& state, const std::string& id, const std::string& other, const std::string& dh) {
  auto config = state.config.lock();
  for (const auto& g : config->groups) {
    if (g.id == id && g.contact && g.contact->their_dh != dh) return false;
  }
  for (const auto& r : config->contact_requests) {
    if (r.their_nick == other && r.their_dh != dh) return false;
  }
  return true;
}

asio::awaitable<Out> on_request(AppHandle app, const std::string& my_nick, const std::string& other,
                                const NickInfo& info, const std::string& id, Payload payload) {
  auto& log = log::get(kLogModule);
  const auto* theirs = devices_of(payload, other);

  // An existing contact asking again: refresh its devices, answer with the
  // state. The stored key stays.
  if (auto link = stored_link(app.state, id, nullptr)) {
    if (theirs != nullptr && !theirs->empty()) link->their_devices = *theirs;
    send_contact_state(app, *link, {});
    (void)apply_contact_link(app, *link);
    co_return Out();
  }
  if (theirs == nullptr || theirs->empty()) co_return fail("пустой запрос");

  const std::uint64_t now = app.state.clock();
  {
    auto config = app.state.config.lock();
    std::erase_if(config->declined_nicks, [&](const auto& entry) {
      // A date in the future counts as a decline made just now.
      const std::uint64_t age = entry.second > now ? 0 : now - entry.second;
      return age >= kDeclineMemoryMs;
    });
    const auto& blocked = config->blocked_nicks;
    if (std::find(blocked.begin(), blocked.end(), other) != blocked.end() || config->declined_nicks.count(other)) {
      log.info("request from @{} ignored (declined / blocked)", log::escape_for_log(other));
      co_return Out();
    }
  }
  const std::string text = text::first_chars(text::trim_white_space(payload.text), kMaxRequestChars);

  std::optional<std::vector<storage::DeviceRef>> mine;
  {
    auto config = app.state.config.lock();
    const auto& requests = config->contact_requests;
    const bool asked_first = std::any_of(requests.begin(), requests.end(), [&](const storage::ContactRequest& r) {
      return r.their_nick == other && r.dir == "out";
    });
    if (asked_first) {
      for (const auto& r : requests) {
        if (r.their_nick == other) {
          mine = r.devices;
          break;
        }
      }
    }
  }
  if (mine) {
    // Both asked each other: the contact is set up at once.
    if (!key_kept(app.state, id, other, info.dh)) co_return fail(std::string(kNickKeyMismatchText));
    storage::ContactLink link{my_nick, other, info.dh, std::move(*mine), *theirs};
    send_contact_state(app, link, {});
    (void)apply_contact_link(app, link);
    spawn_account_sync(app);
    co_return Out();
  }

  std::vector<storage::DeviceRef> devices = kept_devices(*theirs);
  if (devices.empty()) co_return fail("пустой запрос");
  bool full = false;
  {
    auto config = app.state.config.lock();
    auto& requests = config->contact_requests;
    const bool waiting = std::any_of(requests.begin(), requests.end(),
                                     [&](const storage::ContactRequest& r) { return r.their_nick == other; });
    const auto incoming = std::count_if(requests.begin(), requests.end(),
                                        [](const storage::ContactRequest& r) { return r.dir == "in"; });
    if (!waiting && static_cast<std::size_t>(incoming) >= kMaxIncomingRequests) {
      full = true;
    } else {
      std::erase_if(requests, [&](const storage::ContactRequest& r) { return r.their_nick == other; });
      requests.push_back(storage::ContactRequest{crypto::new_uuid_v4(), "in", other, info.dh, std::move(devices),
                                                 text, now});
      // Written with the notice of its burst (tell_contact_requests), and
      // in any case soon and at quit.
      config.save_soon();
    }
  }
  if (full) {
    log.info("request from @{} refused: {} requests wait for an answer", log::escape_for_log(other),
             kMaxIncomingRequests);
    co_return fail(std::string(kTooManyRequestsText));
  }
  log.info("contact request from @{}", log::escape_for_log(other));
  {
    auto& notices = contact_notices(app.state);
    std::lock_guard lock(notices.mu);
    notices.last_nick = other;
  }
  // The first request of a burst is told at once; the ones after it are
  // owed one notice at the end of the period, which a task of its own
  // gives.
  Pacer& pacer = notice_pacer(app);
  const Pacer::Turn turn = pacer.request();
  if (turn == Pacer::Turn::kTellNow) tell_contact_requests(app);
  if (turn == Pacer::Turn::kOwedFirst) {
    app.runtime.spawn("contact notice", pacer.tell_when_due([app] { tell_contact_requests(app); }));
  }
  // Anyone the relay vouches for can ask: the window hears of it as of
  // strangers' changes.
  app.state.stranger_changes.request(app.shell);
  co_return Out();
}

// A decline: the request to that nick is forgotten.
Out on_decline(AppHandle app, const std::string& other) {
  {
    auto config = app.state.config.lock();
    std::erase_if(config->contact_requests, [&](const storage::ContactRequest& r) { return r.their_nick == other; });
    config.save();  // the writer logs a failure
  }
  emit_state_changed(app.shell);
  return Out();
}

// The other side's view of the contact: its devices and ours, applied.
Out on_state(AppHandle app, const std::string& my_nick, const std::string& other, const NickInfo& info,
             const std::string& id, const Payload& payload, bool addressee) {
  const auto* mine = devices_of(payload, my_nick);
  const auto* theirs = devices_of(payload, other);
  storage::ContactLink link{my_nick, other, info.dh, mine ? *mine : std::vector<storage::DeviceRef>{},
                            theirs ? *theirs : std::vector<storage::DeviceRef>{}};
  if (!key_kept(app.state, id, other, info.dh)) return fail(std::string(kNickKeyMismatchText));
  bool existed = false;
  (void)stored_link(app.state, id, &existed);
  // The other side may take this device out of the chat, but only this
  // user deletes its history: a removal they cause keeps the chat file.
  auto applied = apply_contact_link(app, link, addressee);
  if (!applied) return fail(std::move(applied.error()));
  bool exists = false;
  (void)stored_link(app.state, id, &exists);
  if (!existed && exists) log::get(kLogModule).info("contact chat with @{} set up", log::escape_for_log(other));
  spawn_account_sync(app);
  return Out();
}

// The two nicks of a message as this device sees them: its own and the
// other one, and whether the message is addressed to this device's nick
// (else it comes from one of this account's other devices).
struct Sides {
  std::string my_nick;
  std::string other;
  bool addressee = false;
};

Result<Sides, std::string> sides_of(const storage::Account& account, const msg::Contact& message) {
  Sides sides;
  if (account.nick == message.to_nick) {
    sides = {message.to_nick, message.from_nick, true};
  } else if (account.nick == message.from_nick) {
    sides = {message.from_nick, message.to_nick, false};
  } else {
    return Unexpected<std::string>{"этот ник не на этом устройстве"};
  }
  if (sides.my_nick == sides.other) return Unexpected<std::string>{"bad contact message"};
  return sides;
}

// The other nick's record, once the sending device `from` is proven to be
// one of that nick's (the message is addressed to this device: the relay
// must name the nick, publish the key the message carries and list the
// device; a cached answer may be stale, so one fresh lookup decides) or one
// of this account's own devices (the stored list, else the relay's fresh
// one).
asio::awaitable<Result<NickInfo, std::string>> vouch_for_sender(AppHandle app, const storage::Account& account,
                                                                const Sides& sides, const msg::Contact& message,
                                                                const std::string& from) {
  auto info = co_await lookup_nick(app, sides.other, false);
  if (!info) co_return Unexpected<std::string>{std::move(info.error())};
  if (sides.addressee) {
    auto passes = [&](const NickInfo& i) {
      return i.nick == sides.other && i.dh == message.from_dh && lists(i.devices, from);
    };
    if (!passes(*info)) {
      info = co_await lookup_nick(app, sides.other, true);
      if (!info) co_return Unexpected<std::string>{std::move(info.error())};
      if (!passes(*info)) co_return Unexpected<std::string>{std::string(kNickKeyMismatchText)};
    }
  } else {
    const bool own = std::any_of(account.devices.begin(), account.devices.end(),
                                 [&](const storage::DeviceRef& d) { return d.id == from; });
    if (!own) {
      auto mine = co_await lookup_nick(app, sides.my_nick, true);
      if (!mine) co_return Unexpected<std::string>{std::move(mine.error())};
      if (!lists(mine->devices, from)) co_return Unexpected<std::string>{"не моё устройство"};
    }
  }
  if (!info->found) co_return Unexpected<std::string>{"ник собеседника не найден"};
  co_return std::move(*info);
}

// The message's payload, opened under the contact key of the two nicks and
// read.
Result<Payload, std::string> open_payload(const storage::Account& account, const NickInfo& info, const std::string& id,
                                          const std::string& from, const crypto::Bytes& sealed) {
  auto keys = keys_of(account);
  if (!keys) return Unexpected<std::string>{std::string(kBadSeedText)};
  auto key = crypto::derive_contact_key(keys->dh_secret, info.dh, id);
  if (!key) return Unexpected<std::string>{std::string(crypto::to_string(key.error()))};
  auto plain = crypto::aead_open(*key, crypto::contact_aad(id, from), sealed);
  if (!plain) return Unexpected<std::string>{"не удалось расшифровать"};
  auto payload = payload_record().parse(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!payload) return Unexpected<std::string>{payload.error().display()};
  return std::move(*payload);
}

}  // namespace

asio::awaitable<Result<void, std::string>> receive_contact(AppHandle app, std::string from, msg::Contact message,
                                                           crypto::Bytes sealed) {
  if (sealed.size() > kMaxContactMessageBytes) co_return fail("bad contact message");
  auto account = current_account(app.state);
  if (!account) co_return fail(std::move(account.error()));
  auto sides = sides_of(*account, message);
  if (!sides) co_return fail(std::move(sides.error()));
  auto info = co_await vouch_for_sender(app, *account, *sides, message, from);
  if (!info) co_return fail(std::move(info.error()));

  const std::string id = crypto::contact_id(sides->my_nick, sides->other);
  auto payload = open_payload(*account, *info, id, from, sealed);
  if (!payload) co_return fail(std::move(payload.error()));

  if (payload->kind == "decline") co_return on_decline(app, sides->other);
  if (payload->kind == "state") {
    co_return on_state(app, sides->my_nick, sides->other, *info, id, *payload, sides->addressee);
  }
  if (payload->kind == "request" && sides->other == message.from_nick) {
    co_return co_await on_request(app, sides->my_nick, sides->other, *info, id, std::move(*payload));
  }
  co_return fail("unexpected contact message");
}

}  // namespace qf::app::accounts
