// status and groups: where the agent runs and whom it can reach.
#include <fmt/format.h>

#include "app/agents/agents.h"
#include "app/chat/chat.h"
#include "app/control/methods.h"
#include "app/groups/groups.h"
#include "app/state/peers.h"

namespace qf::app::control {

namespace {

// Leaves the key "dh" out altogether when me.dh is empty, so a reader of the reply must treat it
// as optional; the other three keys are added every time. Keys go in by ascending byte order, here
// and in both methods below, which is the order promised for reply lines.
json::Value device_info_json(const msg::DeviceInfo& me) {
  json::Value v = json::Value::object();
  if (!me.dh.empty()) v.add("dh", json::Value::string(me.dh));
  v.add("id", json::Value::string(me.id));
  v.add("name", json::Value::string(me.name));
  v.add("platform", json::Value::string(me.platform));
  return v;
}

}  // namespace

// Ignores its parameters. The answer is not one snapshot: the devices, the groups, the cursor and
// the sync switch are each read at their own moment, so a change in between may show in one part
// and not in another.
asio::awaitable<ControlOutcome> status_method(AppHandle app, const json::Value*) {
  AppState& state = app.state;
  json::Value devices = json::Value::array();
  for (const auto& target : groups::collect_send_targets(state, false)) {
    json::Value d = json::Value::object();
    d.add("id", json::Value::string(target.device_id));
    d.add("name", json::Value::string(target.name));
    d.add("online", json::Value::boolean(peer_is_online(state, target.device_id)));
    devices.push(std::move(d));
  }
  json::Value group_list = json::Value::array();
  {
    // The guard lives to the end of this block, so all groups listed come from one state of the
    // configuration. Nothing is awaited while it is held.
    auto config = state.config.lock();
    for (const auto& group : config->groups) {
      json::Value members = json::Value::array();
      for (const auto& m : group.members) members.push(json::Value::string(m.name));
      json::Value g = json::Value::object();
      g.add("clipboard_sync", json::Value::boolean(group.clipboard));
      g.add("members", std::move(members));
      g.add("name", json::Value::string(group.name));
      group_list.push(std::move(g));
    }
  }
  json::Value result = json::Value::object();
  result.add("agent_cursor", json::Value::u64(agents::agent_inbox(state).seq.load()));
  result.add("clipboard_sync_enabled", json::Value::boolean(state.sync_enabled.load()));
  result.add("devices", std::move(devices));
  result.add("groups", std::move(group_list));
  result.add("this_device", device_info_json(state.me));
  co_return result;
}

// Works in two phases: the configuration is copied under its lock, then chat and presence are
// looked up for each copied group. With no groups the result is an empty list, not a failure.
asio::awaitable<ControlOutcome> groups_method(AppHandle app, const json::Value*) {
  AppState& state = app.state;
  // Copied, then worked on without the configuration lock.
  std::vector<storage::Group> group_copies;
  std::map<std::string, std::string> aliases;
  {
    // One lock covers both copies, so the aliases belong to the same state as the groups. A group
    // changed after this block shows its change only in a later request.
    auto config = state.config.lock();
    group_copies = config->groups;
    aliases = config->aliases;
  }
  json::Value list = json::Value::array();
  for (const auto& group : group_copies) {
    // The counter first: an item stored between the two looks shows in the
    // digest and is still ahead of the cursor, never passed over.
    const std::uint64_t cursor = chat::chat_cursor(state, group.id);
    const chat::ChatSummary summary = chat::chat_summary(state, group.id, aliases);
    json::Value members = json::Value::array();
    for (const auto& m : group.members) {
      json::Value member = json::Value::object();
      member.add("name", json::Value::string(m.name));
      // Presence is looked up by the member's id, which the reply itself does not carry.
      member.add("online", json::Value::boolean(peer_is_online(state, m.id)));
      member.add("platform", json::Value::string(m.platform));
      members.push(std::move(member));
    }
    json::Value g = json::Value::object();
    g.add("agents_allowed", json::Value::boolean(group.agents));
    g.add("chat_cursor", json::Value::u64(cursor));
    g.add("clipboard_sync", json::Value::boolean(group.clipboard));
    g.add("id", json::Value::string(group.id));
    // Both parts are needed: "Anna" and "hi" give "Anna: hi", while a summary lacking either one
    // takes the other branch, so the key is present in both cases.
    if (summary.last_from && summary.last_text) {
      g.add("last_message", json::Value::string(fmt::format("{}: {}", *summary.last_from, *summary.last_text)));
    } else {
      g.add("last_message", json::Value());
    }
    g.add("members", std::move(members));
    g.add("name", json::Value::string(group.name));
    // A plain name here, whereas status_method puts an object under the same key.
    g.add("this_device", json::Value::string(state.me.name));
    list.push(std::move(g));
  }
  json::Value result = json::Value::object();
  result.add("groups", std::move(list));
  co_return result;
}

}  // namespace qf::app::control
