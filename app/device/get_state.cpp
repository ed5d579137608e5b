/*
 * Turns the device's shared state into the page's JSON in two phases. read_state_view copies what
 * the page shows into plain view structs, and state_view_json then writes that copy through static
 * record descriptions that fix the keys and their order. The builders for members, groups, the
 * account and nearby devices receive the configuration and peer table by reference and take no
 * lock themselves, so their caller must hold both locks. A new field needs its place in the view
 * struct, in the code that fills it and in the matching record.
 */
#include "app/device/get_state.h"

#include <algorithm>
#include <map>
#include <unordered_set>
#include <utility>

#include "app/accounts/accounts.h"
#include "app/invitations/invitations.h"
#include "app/relay/relay.h"
#include "app/state/peers.h"
#include "app/storage/record_json.h"
#include "app/transport/transport.h"
#include "core/json/json.h"
#include "core/protocol/records_codec.h"

namespace qf::app {
namespace {

// `name` is what the page displays, the alias if there is one; `device_name` keeps the member's
// own name so that both can be shown. The two optionals stay empty when nothing is known and are
// then written as null.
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

struct ContactView {
  std::string their_nick;
  std::vector<std::string> my_devices;
};

// There is no field for a hidden group, because read_state_view leaves those out before a view is
// built.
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

// Like a member's view, but without alias flag, address or error; the alias, if any, has already
// replaced `name`.
struct AccountDeviceView {
  std::string id;
  std::string name;
  std::string platform;
  bool is_this = false;
  bool online = false;
};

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
  // Whole entries are copied, since they are written after the peer-table lock is gone.
  std::vector<Peer> nearby;
  std::optional<invitations::PendingInvite> invite;
  relay::RelayStatus relay;
  std::optional<AccountView> account;
  std::vector<storage::ContactRequest> contact_requests;
  std::vector<std::string> blocked_nicks;
  std::optional<PendingShareView> pending_share;
  std::vector<invitations::NearbyAskView> nearby_asks;
};

// Absence is reported as nullopt and not as an empty text, so has_alias depends on whether an
// entry exists, not on what it contains.
std::optional<std::string> alias_of(const storage::Config& config, const std::string& id) {
  auto it = config.aliases.find(id);
  if (it == config.aliases.end()) return std::nullopt;
  return it->second;
}

// Joins three sources: the group's stored member, the alias map and the live peer table. A member
// without a peer entry keeps the defaults, offline and without error, and can still show a stored
// address.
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
    // The live table is asked first, and its first address wins even if the device is offline by
    // now.
    if (!peer->second.addrs.empty()) view.addr = format_socket_addr(peer->second.addrs.front());
    // An error is news only while the device counts as online; an offline
    // member shows none, whatever its entry still holds.
    if (view.online) view.last_error = peer->second.last_error;
  }
  // Reached with no address when the peer is unknown or its live list is empty. With live
  // addresses [] and stored [x, y] the view shows x; with both lists empty it stays null.
  if (!view.addr && !member.addrs.empty()) view.addr = member.addrs.front();
  return view;
}

// Expects a group that is meant to be shown; the hidden flag is checked by the caller. `digests`
// was read earlier under a separate lock, so it may lack this group.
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
  // A group without a contact leaves the optional empty, which the page receives as null. For the
  // contact's devices only the ids are copied, so the page gets no names from here.
  if (group.contact) {
    ContactView contact;
    contact.their_nick = group.contact->their_nick;
    for (const auto& device : group.contact->my_devices) contact.my_devices.push_back(device.id);
    view.contact = std::move(contact);
  }
  return view;
}

// `me` is this device's id, used to mark its own row among the account's devices.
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
    // This device is running the code, so it counts as online without a peer-table lookup. Another
    // device that the table does not know stays offline by default.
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
  // Collecting the ids first makes each peer a single lookup instead of a walk through every
  // group. A device in several groups is stored once.
  std::unordered_set<std::string> members;
  for (const auto& group : config.groups) {
    for (const auto& member : group.members) members.insert(member.id);
  }
  std::vector<Peer> nearby;
  for (const auto& [id, peer] : peers) {
    // With groups {a, b} and {b, c} and peers a and d, only d is kept.
    if (!members.contains(id)) nearby.push_back(peer);
  }
  // std::string compares its bytes as unsigned char: "Ab" < "a".
  std::stable_sort(nearby.begin(), nearby.end(), [](const Peer& a, const Peer& b) { return a.name < b.name; });
  return nearby;
}

// Locks the configuration twice, with the chat reads in between. A group removed in the gap leaves
// a digest nobody looks up; one added in the gap is shown with an empty chat.
StateView read_state_view(AppState& state, const std::vector<std::string>& local_ips) {
  StateView view;
  view.local_ips = local_ips;
  // Done before this function takes any lock, as the call works on the whole state.
  view.invite = invitations::current_invite(state);

  // Chat digests may read chat files: gathered by the chat (under its own
  // lock) before the configuration and peer-table locks are taken, so those
  // are never held over file work. The aliases name the authors of the
  // newest items.
  std::vector<std::string> group_ids;
  // A copy, because the digests use it after the configuration lock has been released.
  std::map<std::string, std::string> aliases;
  {
    auto config = state.config.lock();
    for (const auto& group : config->groups) group_ids.push_back(group.id);
    aliases = config->aliases;
  }
  std::map<std::string, ChatSummary> digests;
  for (const auto& id : group_ids) digests.emplace(id, chat::chat_summary(state, id, aliases));

  {
    // Configuration first, then peer table. Code that holds both must keep this order, or two
    // threads could each wait for the lock the other holds.
    auto config = state.config.lock();
    auto peers = state.peers.lock();
    // One reading serves all presence checks below, so a device that appears in two groups cannot
    // be online in one and offline in the other.
    const UnixMillis now = state.clock();
    for (const auto& group : config->groups) {
      // Skipped for display only: nearby_view still counts a hidden group's members as known.
      if (group.hidden) continue;
      view.groups.push_back(group_view(group, *config, *peers, now, digests));
    }
    if (config->account) view.account = account_view(*config->account, *config, *peers, state.me.id, now);
    view.contact_requests = config->contact_requests;
    view.blocked_nicks = config->blocked_nicks;
    view.nearby = nearby_view(*config, *peers);
    // Runs under both locks, so whatever it locks is nested inside them, and that order binds
    // other code too.
    view.pending_share = accounts::pending_share_view(state);
    // Reads the clock again and drops the requests 120 s old or older.
    view.nearby_asks = invitations::list_nearby_asks(state);
  }
  // Not under the configuration lock: the relay's locks are taken alone.
  view.relay = relay::relay_state(state).relay_status.snapshot();
  view.me = state.me;
  // Each load() is a separate read outside the locks. A switch flipped during the call may show
  // its new value beside group data copied a moment earlier.
  view.port = state.listen_port.load();
  view.sync_enabled = state.sync_enabled.load();
  view.agent_access = state.agent_access.load();
  return view;
}

// ---------------------------------------------------------------------------
// The snapshot's description: every object below is a record whose fields
// are written in the order given (the page's order), an absent optional as
// null. The descriptions are built once and shared by every thread.

// A part whose writer belongs to another module. The snapshot is only ever
// written, so reading it back is refused.
template <class T, void (*Write)(json::Writer&, const T&)>
json::Codec<T> written_by_its_module(std::string expected) {
  // The writer is a template argument, so each instance is tied to its module's function at
  // compile time. `expected` is the description handed to the codec.
  return json::custom<T>(
      std::move(expected),
      [](const json::Value&, T&, std::string& err) {
        err = "the state snapshot is written only";
        return false;
      },
      Write);
}

// The static is initialised once, on first use, and C++ makes other threads wait until it is
// ready. Keys and order come from this list, not from the struct.
const json::Record<MemberView>& member_view_record() {
  static const json::Record<MemberView> r("MemberView", {
      json::field<&MemberView::id>("id"),
      json::field<&MemberView::name>("name"),
      json::field<&MemberView::device_name>("device_name"),
      json::field<&MemberView::has_alias>("has_alias"),
      json::field<&MemberView::platform>("platform"),
      json::field<&MemberView::online>("online"),
      json::field<&MemberView::addr>("addr"),
      json::field<&MemberView::last_error>("last_error"),
  });
  return r;
}

// The struct belongs to the chat module, and this list decides what the page gets: a field added
// there is not sent until it is named here.
const json::Record<ChatSummary>& chat_summary_record() {
  static const json::Record<ChatSummary> r("ChatSummary", {
      json::field<&ChatSummary::unread>("unread"),
      json::field<&ChatSummary::last_text>("last_text"),
      json::field<&ChatSummary::last_from>("last_from"),
      json::field<&ChatSummary::last_at>("last_at"),
  });
  return r;
}

const json::Record<ContactView>& contact_view_record() {
  static const json::Record<ContactView> r("ContactView", {
      json::field<&ContactView::their_nick>("their_nick"),
      json::field<&ContactView::my_devices>("my_devices"),
  });
  return r;
}

// Fetching the nested records through their functions ensures they are built before this one, and
// so outlive it at exit.
const json::Record<GroupView>& group_view_record() {
  static const json::Record<GroupView> r("GroupView", {
      json::field<&GroupView::id>("id"),
      json::field<&GroupView::name>("name"),
      json::field<&GroupView::clipboard>("clipboard"),
      json::field<&GroupView::agents>("agents"),
      json::field<&GroupView::direct>("direct"),
      json::field<&GroupView::assistant>("assistant"),
      json::field<&GroupView::members>("members", json::list_of(member_view_record())),
      json::field<&GroupView::chat>("chat", chat_summary_record()),
      json::field<&GroupView::contact>("contact", json::optional_of(contact_view_record())),
  });
  return r;
}

// is_this is written as "this", a C++ keyword that could not serve as the member's name.
const json::Record<AccountDeviceView>& account_device_view_record() {
  static const json::Record<AccountDeviceView> r("AccountDeviceView", {
      json::field<&AccountDeviceView::id>("id"),
      json::field<&AccountDeviceView::name>("name"),
      json::field<&AccountDeviceView::platform>("platform"),
      json::field<&AccountDeviceView::is_this>("this"),
      json::field<&AccountDeviceView::online>("online"),
  });
  return r;
}

const json::Record<AccountView>& account_view_record() {
  static const json::Record<AccountView> r("AccountView", {
      json::field<&AccountView::nick>("nick"),
      json::field<&AccountView::show_device>("show_device"),
      json::field<&AccountView::synced>("synced"),
      json::field<&AccountView::devices>("devices", json::list_of(account_device_view_record())),
  });
  return r;
}

const json::Record<relay::RelayStatus>& relay_status_view_record() {
  static const json::Record<relay::RelayStatus> r("RelayStatus", {
      json::field<&relay::RelayStatus::enabled>("enabled"),
      json::field<&relay::RelayStatus::connected>("connected"),
      json::field<&relay::RelayStatus::addr>("addr"),
      json::field<&relay::RelayStatus::error>("error"),
  });
  return r;
}

const json::Record<PendingShareView>& pending_share_view_record() {
  static const json::Record<PendingShareView> r("PendingShareView", {
      json::field<&PendingShareView::from_name>("from_name"),
      json::field<&PendingShareView::nick>("nick"),
  });
  return r;
}

// The root of the description. `nearby` wraps a writer for one peer in list_of, whereas the writer
// for `nearby_asks` takes the whole vector and so is used without it.
const json::Record<StateView>& state_view_record() {
  static const json::Record<StateView> r("StateView", {
      json::field<&StateView::me>("me", msg::device_info_record()),
      json::field<&StateView::port>("port"),
      json::field<&StateView::sync_enabled>("sync_enabled"),
      json::field<&StateView::agent_access>("agent_access"),
      json::field<&StateView::local_ips>("local_ips"),
      json::field<&StateView::groups>("groups", json::list_of(group_view_record())),
      json::field<&StateView::nearby>("nearby", json::list_of(written_by_its_module<Peer, write_peer>("a peer"))),
      json::field<&StateView::invite>(
          "invite", json::optional_of(written_by_its_module<invitations::PendingInvite, invitations::write_invite_code>(
                        "an invitation"))),
      json::field<&StateView::relay>("relay", relay_status_view_record()),
      json::field<&StateView::account>("account", json::optional_of(account_view_record())),
      json::field<&StateView::contact_requests>("contact_requests",
                                                json::list_of(storage::contact_request_record())),
      json::field<&StateView::blocked_nicks>("blocked_nicks"),
      json::field<&StateView::pending_share>("pending_share", json::optional_of(pending_share_view_record())),
      json::field<&StateView::nearby_asks>(
          "nearby_asks", written_by_its_module<std::vector<invitations::NearbyAskView>,
                                               invitations::write_nearby_asks>("a list of nearby requests")),
  });
  return r;
}

}  // namespace

// The view is a temporary that lives until to_compact returns, so the writer works on data no
// other thread can reach.
std::string state_view_json(AppState& state, const std::vector<std::string>& local_ips) {
  return state_view_record().to_compact(read_state_view(state, local_ips));
}

// The arguments are ignored; the command's row declares none.
commands::CommandOutcome get_state_command(commands::CommandEnv& env, const commands::Args&) {
  // Enumerating the adapters may take a while: done before any lock.
  const std::vector<std::string> ips = transport::local_ips();
  return commands::reply_json(state_view_json(env.app->state, ips));
}

}  // namespace qf::app
