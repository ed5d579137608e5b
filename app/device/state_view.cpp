/*
 * Builds the JSON snapshot of the application's state that answers a command. The work has two
 * halves: read_state_view copies what is to be shown into plain structs, taking the locks it needs
 * in short separate scopes, and write_state_view turns those structs into text without touching
 * the state again. The small *_view functions work on references into the locked configuration and
 * peer table, so they must run while both locks are held and must return copies. Because the locks
 * are taken in turns, the snapshot is not one single instant: a group or flag may change between
 * two steps.
 */
#include "app/device/state_view.h"

#include <algorithm>
#include <map>
#include <unordered_set>
#include <utility>

#include "app/accounts/accounts.h"
#include "app/invitations/invitations.h"
#include "app/state/peers.h"
#include "app/storage/record_json.h"
#include "app/transport/transport.h"
#include "core/json/json.h"
#include "core/protocol/records_codec.h"

namespace qf::app {
namespace {

// A group member as shown: `name` is the alias if the user gave one, `device_name` stays the
// device's own name. An empty `addr` or `last_error` is written as null.
struct MemberView {
  std::string id;
  std::string name;
  std::string device_name;
  bool has_alias = false;
  std::string platform;
  bool online = false;
  std::optional<std::string> addr;
  std::optional<std::string> last_error;
};

// The contact part of a group. Of the user's own devices only the ids are kept.
struct ContactView {
  std::string their_nick;
  std::vector<std::string> my_devices;
};

// One visible group. `contact` stays empty for a group without contact data, and `chat` keeps its
// default value when no digest was gathered for the group.
struct GroupView {
  std::string id;
  std::string name;
  bool clipboard = false;
  bool agents = false;
  bool direct = false;
  bool assistant = false;
  std::vector<MemberView> members;
  ChatSummary chat;
  std::optional<ContactView> contact;
};

// A device of the user's account. `is_this` marks the device the program runs on, found by
// comparing ids.
struct AccountDeviceView {
  std::string id;
  std::string name;
  std::string platform;
  bool is_this = false;
  bool online = false;
};

// The account as shown; the optional around it in StateView stays empty when the configuration
// holds no account.
struct AccountView {
  std::string nick;
  bool show_device = false;
  bool synced = false;
  std::vector<AccountDeviceView> devices;
};

using accounts::PendingShareView;

// Everything the snapshot shows, copied out of the state so that no lock is
// held while it is written.
struct StateView {
  msg::DeviceInfo me;
  std::uint16_t port = 0;
  bool sync_enabled = false;
  bool agent_access = false;
  std::vector<std::string> local_ips;
  std::vector<GroupView> groups;
  std::vector<Peer> nearby;
  std::optional<PendingInvite> invite;
  RelayStatus relay;
  std::optional<AccountView> account;
  std::vector<storage::ContactRequest> contact_requests;
  std::vector<std::string> blocked_nicks;
  std::optional<PendingShareView> pending_share;
  std::vector<invitations::NearbyAskView> nearby_asks;
};

// Returns a copy, so the result outlives the configuration lock. The presence of an entry decides,
// not its text.
std::optional<std::string> alias_of(const storage::Config& config, const std::string& id) {
  auto it = config.aliases.find(id);
  if (it == config.aliases.end()) return std::nullopt;
  return it->second;
}

// Joins three sources: the group's saved record, the user's aliases and the live peer entry. A
// member without a peer entry is still listed, offline and without an error, since the defaults of
// MemberView then stand.
MemberView member_view(const storage::Member& member, const storage::Config& config, const PeerTable& peers,
                       UnixMillis now) {
  MemberView view;
  view.id = member.id;
  const auto alias = alias_of(config, member.id);
  view.name = alias ? *alias : member.name;
  view.device_name = member.name;
  view.has_alias = alias.has_value();
  view.platform = member.platform;
  const auto peer = peers.find(member.id);
  if (peer != peers.end()) {
    view.online = is_online_at(peer->second.online_at, now);
    if (!peer->second.addrs.empty()) view.addr = format_socket_addr(peer->second.addrs.front());
    // An error is news only while the device counts as online; an offline
    // member shows none, whatever its entry still holds.
    if (view.online) view.last_error = peer->second.last_error;
  }
  // The saved address is only a fallback: the first live address wins. It also serves a member
  // whose peer entry exists but has no addresses, so an offline member can still show one.
  if (!view.addr && !member.addrs.empty()) view.addr = member.addrs.front();
  return view;
}

// The caller passes one `now` for all groups, so every member is judged online or offline against
// the same moment.
GroupView group_view(const storage::Group& group, const storage::Config& config, const PeerTable& peers,
                     UnixMillis now, const std::map<std::string, ChatSummary>& digests) {
  GroupView view;
  view.id = group.id;
  view.name = group.name;
  view.clipboard = group.clipboard;
  view.agents = group.agents;
  view.direct = group.direct;
  view.assistant = group.assistant;
  for (const auto& member : group.members) view.members.push_back(member_view(member, config, peers, now));
  // A group added since the digests were read has no chat yet.
  if (auto it = digests.find(group.id); it != digests.end()) view.chat = it->second;
  if (group.contact) {
    ContactView contact;
    contact.their_nick = group.contact->their_nick;
    for (const auto& device : group.contact->my_devices) contact.my_devices.push_back(device.id);
    view.contact = std::move(contact);
  }
  return view;
}

// `me` is this device's id. The other devices get their online state from the peer table, and one
// without an entry there counts as offline.
AccountView account_view(const storage::Account& account, const storage::Config& config, const PeerTable& peers,
                         const std::string& me, UnixMillis now) {
  AccountView view;
  view.nick = account.nick;
  view.show_device = account.show_device;
  view.synced = account.synced;
  for (const auto& device : account.devices) {
    AccountDeviceView d;
    d.id = device.id;
    const auto alias = alias_of(config, device.id);
    d.name = alias ? *alias : device.name;
    d.platform = device.platform;
    d.is_this = device.id == me;
    // This device is online by definition, so the peer table is not asked about it.
    if (d.is_this) {
      d.online = true;
    } else if (auto peer = peers.find(device.id); peer != peers.end()) {
      d.online = is_online_at(peer->second.online_at, now);
    }
    view.devices.push_back(std::move(d));
  }
  return view;
}

// Devices of the peer table that no group lists (hidden and direct groups
// count too), by name in byte order; equal names keep the table's order.
std::vector<Peer> nearby_view(const storage::Config& config, const PeerTable& peers) {
  // Collecting the ids first makes each peer a single hash lookup instead of a walk through every
  // group.
  std::unordered_set<std::string> members;
  for (const auto& group : config.groups) {
    for (const auto& member : group.members) members.insert(member.id);
  }
  std::vector<Peer> nearby;
  for (const auto& [id, peer] : peers) {
    if (!members.contains(id)) nearby.push_back(peer);
  }
  // std::string compares its bytes as unsigned char: "Ab" < "a".
  std::stable_sort(nearby.begin(), nearby.end(), [](const Peer& a, const Peer& b) { return a.name < b.name; });
  return nearby;
}

// The order of the steps matters: ids and aliases first, then the chat digests, then configuration
// and peers together, and last what is read outside those locks. Each scope ends before the next
// lock is taken, except for the configuration and peer pair.
StateView read_state_view(AppState& state, const std::vector<std::string>& local_ips) {
  StateView view;
  view.local_ips = local_ips;
  view.invite = invitations::current_invite(state);

  // Chat digests may read chat files: gathered before the configuration
  // and peer-table locks are taken, so those are never held over file work.
  // The aliases name the authors of the newest items.
  std::vector<std::string> group_ids;
  std::map<std::string, std::string> aliases;
  {
    // Held just long enough to copy. The ids and aliases must be copies, because the configuration
    // may change once this scope ends.
    auto config = state.config.lock();
    for (const auto& group : config->groups) group_ids.push_back(group.id);
    aliases = config->aliases;
  }
  std::map<std::string, ChatSummary> digests;
  {
    auto store = state.chat.lock();
    for (const auto& id : group_ids) digests.emplace(id, chat::chat_summary(*store, id, state.me.id, aliases));
  }

  {
    // Configuration before peer table, the same order as in AppStateSink::device_removed. Taking
    // them the other way round here could deadlock with the discovery thread.
    auto config = state.config.lock();
    auto peers = state.peers.lock();
    const UnixMillis now = state.clock();
    for (const auto& group : config->groups) {
      // A hidden group is left out here, but nearby_view still counts its members. A device that
      // is only in a hidden group therefore appears neither under "groups" nor under "nearby".
      if (group.hidden) continue;
      view.groups.push_back(group_view(group, *config, *peers, now, digests));
    }
    if (config->account) view.account = account_view(*config->account, *config, *peers, state.me.id, now);
    view.contact_requests = config->contact_requests;
    view.blocked_nicks = config->blocked_nicks;
    view.nearby = nearby_view(*config, *peers);
    // This call and the next run with both locks held, so any lock they take comes after those
    // two.
    view.pending_share = accounts::pending_share_view(state);
    // Reads the clock again and drops the requests 120 s old or older.
    view.nearby_asks = invitations::list_nearby_asks(state);
  }
  // Not under the configuration lock: the relay's locks are taken alone.
  view.relay = state.relay.relay_status.snapshot();
  view.me = state.me;
  // The port and the two switches come from the live atomics, not from the stored settings. Each
  // is loaded on its own, so a switch flipped meanwhile may already show its new value here.
  view.port = state.listen_port.load();
  view.sync_enabled = state.sync_enabled.load();
  view.agent_access = state.agent_access.load();
  return view;
}

// An absent text becomes null and an empty one "", so the reader can tell them apart.
void write_optional_text(json::Writer& w, const std::optional<std::string>& text) {
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

// An empty list gives an empty array, never null.
void write_texts(json::Writer& w, const std::vector<std::string>& texts) {
  w.begin_array();
  for (const auto& t : texts) w.string(t);
  w.end_array();
}

void write_member(json::Writer& w, const MemberView& m) {
  w.begin_object();
  w.key("id");
  w.string(m.id);
  w.key("name");
  w.string(m.name);
  w.key("device_name");
  w.string(m.device_name);
  w.key("has_alias");
  w.boolean(m.has_alias);
  w.key("platform");
  w.string(m.platform);
  w.key("online");
  w.boolean(m.online);
  w.key("addr");
  write_optional_text(w, m.addr);
  w.key("last_error");
  write_optional_text(w, m.last_error);
  w.end_object();
}

void write_chat(json::Writer& w, const ChatSummary& chat) {
  w.begin_object();
  w.key("unread");
  w.u64(chat.unread);
  w.key("last_text");
  write_optional_text(w, chat.last_text);
  w.key("last_from");
  write_optional_text(w, chat.last_from);
  w.key("last_at");
  // A chat without a newest item has no time; null keeps that apart from a time of 0.
  if (chat.last_at) {
    w.u64(*chat.last_at);
  } else {
    w.null();
  }
  w.end_object();
}

void write_group(json::Writer& w, const GroupView& g) {
  w.begin_object();
  w.key("id");
  w.string(g.id);
  w.key("name");
  w.string(g.name);
  w.key("clipboard");
  w.boolean(g.clipboard);
  w.key("agents");
  w.boolean(g.agents);
  w.key("direct");
  w.boolean(g.direct);
  w.key("assistant");
  w.boolean(g.assistant);
  w.key("members");
  w.begin_array();
  for (const auto& m : g.members) write_member(w, m);
  w.end_array();
  w.key("chat");
  write_chat(w, g.chat);
  // The key is written in either case, so a reader finds "contact" in every group and tests it for
  // null.
  w.key("contact");
  if (g.contact) {
    w.begin_object();
    w.key("their_nick");
    w.string(g.contact->their_nick);
    w.key("my_devices");
    write_texts(w, g.contact->my_devices);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
}

void write_account(json::Writer& w, const AccountView& a) {
  w.begin_object();
  w.key("nick");
  w.string(a.nick);
  w.key("show_device");
  w.boolean(a.show_device);
  w.key("synced");
  w.boolean(a.synced);
  w.key("devices");
  w.begin_array();
  for (const auto& d : a.devices) {
    w.begin_object();
    w.key("id");
    w.string(d.id);
    w.key("name");
    w.string(d.name);
    w.key("platform");
    w.string(d.platform);
    // `this` is a reserved word in C++, hence the field's different name.
    w.key("this");
    w.boolean(d.is_this);
    w.key("online");
    w.boolean(d.online);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

// Writes one object with a fixed set of keys: optional parts become null instead of disappearing.
// The writer fills `out` in call order, so each key must be followed by exactly one value and each
// begin needs its matching end before `out` is returned.
std::string write_state_view(const StateView& v) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("me");
  msg::device_info_record().write(w, v.me);
  w.key("port");
  w.u64(v.port);
  w.key("sync_enabled");
  w.boolean(v.sync_enabled);
  w.key("agent_access");
  w.boolean(v.agent_access);
  w.key("local_ips");
  write_texts(w, v.local_ips);
  w.key("groups");
  w.begin_array();
  for (const auto& g : v.groups) write_group(w, g);
  w.end_array();
  w.key("nearby");
  w.begin_array();
  for (const auto& p : v.nearby) write_peer(w, p);
  w.end_array();
  w.key("invite");
  if (v.invite) {
    invitations::write_invite_code(w, *v.invite);
  } else {
    w.null();
  }
  w.key("relay");
  w.begin_object();
  w.key("enabled");
  w.boolean(v.relay.enabled);
  w.key("connected");
  w.boolean(v.relay.connected);
  w.key("addr");
  w.string(v.relay.addr);
  w.key("error");
  write_optional_text(w, v.relay.error);
  w.end_object();
  w.key("account");
  if (v.account) {
    write_account(w, *v.account);
  } else {
    w.null();
  }
  w.key("contact_requests");
  w.begin_array();
  for (const auto& r : v.contact_requests) storage::contact_request_record().write(w, r);
  w.end_array();
  w.key("blocked_nicks");
  write_texts(w, v.blocked_nicks);
  w.key("pending_share");
  // Only the sender's name and nick are written from the pending share.
  if (v.pending_share) {
    w.begin_object();
    w.key("from_name");
    w.string(v.pending_share->from_name);
    w.key("nick");
    w.string(v.pending_share->nick);
    w.end_object();
  } else {
    w.null();
  }
  w.key("nearby_asks");
  invitations::write_nearby_asks(w, v.nearby_asks);
  w.end_object();
  return out;
}

}  // namespace

// The view is complete, and the locks of read_state_view are released, before writing starts. The
// addresses come from the caller, so no adapter is enumerated here.
std::string state_view_json(AppState& state, const std::vector<std::string>& local_ips) {
  return write_state_view(read_state_view(state, local_ips));
}

commands::CommandOutcome get_state_command(commands::CommandEnv& env, const commands::Args&) {
  // Enumerating the adapters may take a while: done before any lock.
  const std::vector<std::string> ips = transport::local_ips();
  return commands::reply_json(state_view_json(env.app->state, ips));
}

}  // namespace qf::app
