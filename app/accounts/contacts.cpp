// Contact messages and the contact group: the sealed Payload, its fan-out
// through the relay, and turning a contact link into the two-party group.
#include <algorithm>
#include <utility>
#include <variant>

#include "app/accounts/accounts.h"
#include "app/accounts/internal.h"
#include "app/chat/chat.h"
#include "app/groups/groups.h"
#include "app/relay/relay.h"
#include "app/storage/config.h"
#include "core/crypto/aead.h"
#include "core/crypto/derived_ids.h"
#include "core/crypto/encoding.h"
#include "core/crypto/kdf.h"
#include "core/log/log.h"

namespace qf::app::accounts {

// Turns a payload into sealed messages for the devices of two nicks, and turns an agreed contact
// link into a stored group. Sending derives a key from this account's secret and the other nick's
// public key, seals once, and gives each target device its own delivery task. Applying a link
// derives the same key for the group and either stores the group or removes it, depending on
// whether this device is in the link. The receiving side parses with this same record, so the
// field names are the wire format.
const json::Record<Payload>& payload_record() {
  static const json::Record<Payload> r("Payload", {
      json::field<&Payload::kind>("kind"),
      json::field<&Payload::devices>("devices", device_map_codec()),
      json::field<&Payload::text>("text").with_default(),
      json::field<&Payload::at>("at"),
  });
  return r;
}

// The sort comes first because unique drops only neighbouring duplicates. With ids {b, a, b} and
// me = a the result is {b}. Callers may therefore list a device several times, or list this one.
std::vector<std::string> contact_targets(std::vector<std::string> ids, std::string_view me) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::erase(ids, std::string(me));
  return ids;
}

// Success means the delivery tasks were spawned, not that anything arrived. Errors come only from
// the account, its seed or the key derivation; with no targets left it succeeds and sends nothing.
Result<void, std::string> send_contact_payload(AppHandle app, std::string_view their_nick,
                                               std::string_view their_dh, const Payload& payload,
                                               std::vector<std::string> targets) {
  using Out = Result<void, std::string>;
  auto account = current_account(app.state);
  if (!account) return Out(Unexpected<std::string>{std::move(account.error())});
  auto keys = keys_of(*account);
  if (!keys) return Out(Unexpected<std::string>{std::string(kBadSeedText)});
  // The receiver computes this id with its own nick first, so both sides meet on one key only
  // because the id does not depend on the order of the nicks.
  const std::string id = crypto::contact_id(account->nick, their_nick);
  auto key = crypto::derive_contact_key(keys->dh_secret, their_dh, id);
  if (!key) return Out(Unexpected<std::string>{std::string(crypto::to_string(key.error()))});
  const std::string plain = payload_record().to_compact(payload);
  // The additional data ties the sealed bytes to this contact and this sending device. The
  // receiver rebuilds it from its own id and the sender's, and any difference makes opening fail.
  crypto::Bytes sealed = crypto::aead_seal(*key, crypto::contact_aad(id, app.state.me.id), crypto::as_bytes(plain));
  // An addressee compares this public key with the one the relay publishes for the sending nick,
  // and refuses the message if they differ.
  msg::Contact message{app.state.me.id, account->nick, std::string(their_nick), keys->dh_pub};
  for (auto& target : contact_targets(std::move(targets), app.state.me.id)) {
    proto::Frame frame{message, sealed};
    app.runtime.spawn("contact-send", contact_delivery_task(app, std::move(target), std::move(frame)));
  }
  return Out();
}

// The arguments are taken by value because the task outlives the loop that spawned it. The outcome
// is only logged: a failed delivery is neither retried here nor reported to the sender.
asio::awaitable<void> contact_delivery_task(AppHandle app, std::string target, proto::Frame frame) {
  auto outcome = co_await relay::relay_request(app.state, target, std::move(frame), true,
                                               app.options.timings.relay_request_limit);
  // Target ids can come from the other side's device lists.
  auto& log = log::get(kLogModule);
  if (const auto* error = std::get_if<std::string>(&outcome)) {
    log.info("contact message to {}: {}", log::escape_for_log(target), log::escape_for_log(*error));
  } else if (const auto* reply = std::get_if<proto::Frame>(&outcome)) {
    if (const auto* ack = std::get_if<msg::Ack>(&reply->message); ack != nullptr && !ack->ok) {
      log.info("contact message to {}: {}", log::escape_for_log(target),
               ack->error ? log::escape_for_log(*ack->error) : std::string("(no error text)"));
    }
  }
}

// Sends both device lists whole, so a receiver can replace what it holds instead of merging.
void send_contact_state(AppHandle app, const storage::ContactLink& link, std::vector<std::string> more_targets) {
  Payload payload;
  payload.kind = "state";
  payload.devices[link.my_nick] = link.my_devices;
  payload.devices[link.their_nick] = link.their_devices;
  payload.at = app.state.clock();
  std::vector<std::string> targets;
  for (const auto& d : link.my_devices) targets.push_back(d.id);
  for (const auto& d : link.their_devices) targets.push_back(d.id);
  for (auto& id : more_targets) targets.push_back(std::move(id));
  // A device of this account that the link leaves out must hear of it too: not finding itself in
  // the list is what makes it drop the group.
  if (auto account = current_account(app.state)) {
    for (const auto& d : account->devices) targets.push_back(d.id);
  }
  auto sent = send_contact_payload(app, link.their_nick, link.their_dh, payload, std::move(targets));
  if (!sent) log::get(kLogModule).warn("contact state: {}", sent.error());
}

namespace {

// Builds the member list afresh from the link, so a device missing from both lists drops out of
// the group. This device is never its own member.
std::vector<storage::Member> contact_members(const storage::ContactLink& link, const storage::Group* existing,
                                             std::string_view me) {
  std::vector<storage::Member> members;
  auto add = [&](const storage::DeviceRef& ref) {
    if (ref.id == me) return;
    storage::Member m{ref.id, ref.name, ref.platform, {}, {}};
    // The other account's lists name its devices as they announce themselves.
    cut_announced_texts(m.name, m.platform);
    // The link gives only id, name and platform. Addresses and keys already known for a member are
    // carried over, or each new state would wipe them.
    if (existing != nullptr) {
      for (const auto& old : existing->members) {
        if (old.id != ref.id) continue;
        // "?" is what a list says when it does not know the name.
        if (ref.name == "?") m.name = old.name;
        m.addrs = old.addrs;
        m.dh = old.dh;
        break;
      }
    }
    members.push_back(std::move(m));
  };
  for (const auto& ref : link.my_devices) add(ref);
  for (const auto& ref : link.their_devices) add(ref);
  return members;
}

}  // namespace

// The key in the link is taken as it is, so a caller holding one from a message checks it first,
// as on_state does with key_kept. The id is returned whether the group was stored or removed.
Result<std::string, std::string> apply_contact_link(AppHandle app, const storage::ContactLink& link, bool keep_chat) {
  using Out = Result<std::string, std::string>;
  auto account = current_account(app.state);
  if (!account) return Out(Unexpected<std::string>{std::move(account.error())});
  auto keys = keys_of(*account);
  if (!keys) return Out(Unexpected<std::string>{std::string(kBadSeedText)});
  const std::string id = crypto::contact_id(link.my_nick, link.their_nick);
  const std::string& me = app.state.me.id;
  const bool takes_part =
      std::any_of(link.my_devices.begin(), link.my_devices.end(), [&](const auto& d) { return d.id == me; });
  bool removed = false;
  {
    auto config = app.state.config.lock();
    // Requests in either direction go, since the link settles them.
    std::erase_if(config->contact_requests,
                  [&](const storage::ContactRequest& r) { return r.their_nick == link.their_nick; });
    auto& groups = config->groups;
    if (takes_part) {
      auto key = crypto::derive_contact_key(keys->dh_secret, link.their_dh, id);
      if (!key) return Out(Unexpected<std::string>{std::string(crypto::to_string(key.error()))});
      auto it = std::find_if(groups.begin(), groups.end(), [&](const storage::Group& g) { return g.id == id; });
      // Built while the old group is still intact, as it reads the old members through a pointer
      // into groups.
      auto members = contact_members(link, it == groups.end() ? nullptr : &*it, me);
      // An update leaves the clipboard and agents switches and the creation time alone, but brings
      // a hidden group back.
      if (it != groups.end()) {
        it->name = "@" + link.their_nick;
        it->key = crypto::base64_encode(*key);
        it->members = std::move(members);
        it->hidden = false;
        it->contact = link;
      } else {
        storage::Group g;
        g.id = id;
        g.name = "@" + link.their_nick;
        g.key = crypto::base64_encode(*key);
        g.clipboard = false;
        g.agents = false;
        g.created_at = app.state.clock();
        g.members = std::move(members);
        g.contact = link;
        groups.push_back(std::move(g));
      }
    } else {
      removed = std::erase_if(groups, [&](const storage::Group& g) { return g.id == id; }) > 0;
    }
    config.save();  // the writer logs a failure
  }
  if (takes_part) {
    groups::seed_peers_from_groups(app.state);
    app.state.state_notify.wake_one();
  } else if (removed && !keep_chat) {
    chat::forget_group_chat(app.state, id);
  }
  emit_state_changed(app.shell);
  return Out(id);
}

// The flag is cleared before the task is spawned, so the task cannot start on a stale true.
void spawn_account_sync(AppHandle app) {
  {
    auto config = app.state.config.lock();
    if (config->account) config->account->synced = false;
  }
  app.runtime.spawn("account-sync", account_sync_task(app));
}

// The result keeps the order of all, and unknown ids are ignored: from a, b, c with chosen {c, x,
// a} it gives a, c.
std::vector<storage::DeviceRef> select_device_refs(const std::vector<storage::DeviceRef>& all,
                                                   const std::vector<std::string>& chosen) {
  std::vector<storage::DeviceRef> out;
  for (const auto& ref : all) {
    if (std::find(chosen.begin(), chosen.end(), ref.id) != chosen.end()) out.push_back(ref);
  }
  return out;
}

}  // namespace qf::app::accounts
