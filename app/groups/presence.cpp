// Presence greetings and membership: who is reachable, and who belongs to
// which group as devices announce themselves.
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/groups/groups.h"
#include "app/groups/follow_ups.h"
#include "app/groups/member_addrs.h"
#include "app/state/notices.h"
#include "app/transport/relay_road.h"
#include "core/async/run_all.h"
#include "core/log/log.h"

namespace qf::app::groups {

// A member keeps this many addresses, most recent first.
inline constexpr std::size_t kMaxMemberAddrs = 4;

bool is_every_eighth(std::uint64_t counter_before_increment) { return counter_before_increment % 8 == 7; }

std::string device_display_name(AppState& state, std::string_view device_id, std::string_view fallback) {
  auto config = state.config.lock();
  if (auto it = config->aliases.find(std::string(device_id)); it != config->aliases.end()) return it->second;
  return std::string(fallback);
}

namespace {

// Who is owed a catch-up that coming online does not start (kept per
// device).
struct CatchUpState {
  std::mutex mu;
  // The relay's login count when each device was last caught up, and when
  // that was (by the state's clock).
  std::map<std::string, std::uint64_t, std::less<>> caught_up_at_login;
  std::map<std::string, UnixMillis, std::less<>> caught_up_at;
  // Devices that joined through this device, with when they joined: caught
  // up at their first accepted greeting, and greeted only after it (see
  // awaits_first_greeting).
  std::map<std::string, UnixMillis, std::less<>> at_first_greeting;
  // The chat catch-ups under way, as (device, group).
  std::set<std::pair<std::string, std::string>> running;
  // Whether each device was online at its last greeting of a round or at
  // its own last message: a device goes offline by the time that passes
  // without one, and the round after tells the window.
  std::map<std::string, bool, std::less<>> shown_online;
};

// What `device_id` was shown as last, and is shown as from now on.
bool shown_online(AppState& state, std::string_view device_id, bool now) {
  auto& book = state.module_state<CatchUpState>();
  std::lock_guard lock(book.mu);
  bool& shown = book.shown_online[std::string(device_id)];
  return std::exchange(shown, now);
}

// One chat catch-up per device and group at a time: a second one, started
// by a greeting that crossed this device's own, would list the same items
// as the first and bring them over the relay a second time.
asio::awaitable<void> single_catch_up(AppHandle app, SendTarget target) {
  struct Release {
    CatchUpState& book;
    std::pair<std::string, std::string> key;
    ~Release() {
      std::lock_guard lock(book.mu);
      book.running.erase(key);
    }
  } release{app.state.module_state<CatchUpState>(), {target.device_id, target.group_id}};
  co_await catch_up_chat(app, std::move(target));
}

std::uint64_t relay_logins(AppHandle app) { return app.net.relay != nullptr ? app.net.relay->logins() : 0; }

// How this device's last request to the device ended, as what is owed
// reads it: it failed (found no road, was refused, or got another answer
// than its own), and whether it found no road at all.
struct LastRequest {
  bool failed = false;
  bool no_road = false;
};

LastRequest last_request(AppState& state, std::string_view device_id) {
  LastRequest out;
  out.no_road = found_no_road(state, device_id);
  auto peers = state.peers.lock();
  auto it = peers->find(std::string(device_id));
  out.failed = it != peers->end() && it->second.last_ok == false;
  return out;
}

// True when the device was caught up less than four presence periods ago.
bool caught_up_lately(AppHandle app, std::string_view device_id) {
  auto& book = app.state.module_state<CatchUpState>();
  const UnixMillis now = app.state.clock();
  const auto lately = 4 * static_cast<UnixMillis>(app.options.timings.presence_period.count());
  std::lock_guard lock(book.mu);
  auto at = book.caught_up_at.find(device_id);
  return at != book.caught_up_at.end() && at->second <= now && now - at->second < lately;
}

// See greeting_received.
bool catch_up_owed(AppHandle app, std::string_view device_id, bool via_relay, LastRequest last) {
  auto& book = app.state.module_state<CatchUpState>();
  const std::uint64_t logins = relay_logins(app);
  {
    std::lock_guard lock(book.mu);
    if (book.at_first_greeting.contains(device_id)) return true;
    if (!via_relay) return false;
    auto it = book.caught_up_at_login.find(device_id);
    if (it == book.caught_up_at_login.end() || it->second != logins) return true;
  }
  // This device's own link was down: what the device sent meanwhile is
  // owed. A request that was answered and failed may be the last catch-up
  // itself, ended by an answer that was not its own (an ack through the
  // relay): not asked again at once, but with the rounds that catch every
  // device up.
  return last.no_road || (last.failed && !caught_up_lately(app, device_id));
}

// A device that joined through this device stores the group only once the
// join's last answer has reached it, and until then refuses every greeting
// in it; the other side would show that refusal as the new member's error.
// So it is left out of the rounds until its own greeting shows it holds the
// group, or until the wait is over (a join that never finished there is
// then greeted, and shown, as it is).
bool awaits_first_greeting(AppHandle app, std::string_view device_id) {
  auto& book = app.state.module_state<CatchUpState>();
  const UnixMillis now = app.state.clock();
  std::lock_guard lock(book.mu);
  auto it = book.at_first_greeting.find(device_id);
  if (it == book.at_first_greeting.end()) return false;
  const auto wait = static_cast<UnixMillis>(app.options.timings.first_greeting_wait.count());
  return now >= it->second && now - it->second < wait;
}

}  // namespace

void make_catch_up_state(AppState& state) { state.module_state<CatchUpState>(); }

asio::awaitable<bool> presence_probe_task(AppHandle app, SendTarget target, InnerFrame greeting, bool every_eighth) {
  AppState& state = app.state;
  const std::string id = target.device_id;
  const std::string name = target.name;
  const LastRequest last = last_request(state, id);
  auto reached = co_await sealed_delivery(app, std::move(target), std::move(greeting));
  const bool owed = reached && catch_up_owed(app, id, *reached == Reached::kRelay, last);
  // The greeting's ack shows nothing of the device (anyone at the address,
  // or the relay, writes one): it comes online by its own messages
  // (upsert_group_member), and goes offline here when none came lately and
  // nobody answered.
  const bool after = peer_is_online(state, id);
  const bool before = shown_online(state, id, after);
  if (before && !after) log::get("groups").info("{} is now offline", log::escape_for_log(name));
  // A device that answers without greeting this device (it cannot reach
  // this one) is caught up anyway, not at once again: its sealed answer
  // shows it online.
  const bool answers_unseen = reached && !after && !caught_up_lately(app, id);
  if ((after && before && (every_eighth || owed)) || answers_unseen) sync_with_device(app, id);
  co_return before != after;
}

asio::awaitable<void> presence_loop(AppHandle app) {
  AppState& state = app.state;
  // One loop per device: the round counter lives with it, not in a static,
  // so several devices can share one process.
  std::uint64_t rounds = 0;
  auto executor = app.runtime.executor();
  for (;;) {
    const bool every_eighth = is_every_eighth(rounds++);
    auto greeting = std::make_shared<const proto::Frame>(
        proto::Frame{msg::Hello{state.me, state.listen_port.load()}, {}});
    auto targets = collect_send_targets(state, false);
    std::erase_if(targets, [&](const SendTarget& t) { return awaits_first_greeting(app, t.device_id); });

    // Every device is greeted at once; the round ends when the slowest
    // greeting has finished, so rounds never overlap.
    std::vector<asio::awaitable<bool>> probes;
    for (auto& target : targets) probes.push_back(presence_probe_task(app, std::move(target), greeting, every_eighth));
    auto changed = co_await async::run_all(executor, std::move(probes));
    // A probe that ended abnormally changed nothing we know of.
    const bool any_changed = std::any_of(changed.begin(), changed.end(), [](const auto& c) { return c.value_or(false); });
    if (any_changed) emit_state_changed(app.shell);

    co_await state.state_notify.async_wait(app.options.timings.presence_period);
  }
}

// ---------------------------------------------------------------------------

void upsert_group_member(AppHandle app, std::string_view group_id, const msg::DeviceInfo& announced,
                         std::optional<SocketAddr> addr, CatchUp catch_up) {
  AppState& state = app.state;
  // Its name is kept as the peer table keeps it: cleaned and cut.
  msg::DeviceInfo device = announced;
  cut_announced_texts(device.name, device.platform);
  const bool was_online = peer_is_online(state, device.id);
  // Where the member answers now: an address a greeting names goes behind
  // it. Envelopes name no recipient, so a copy of the member's greeting to
  // another device opens here too, from the copier's address.
  const UnixMillis lately = 4 * static_cast<UnixMillis>(app.options.timings.presence_period.count());
  const std::optional<SocketAddr> answering = addr ? answered_lately(state, device.id, lately) : std::nullopt;
  if (!was_online && catch_up == CatchUp::kAtFirstGreeting) {
    // Held before it becomes a member: a presence round may collect its
    // targets at any moment from here on.
    auto& book = state.module_state<CatchUpState>();
    std::lock_guard lock(book.mu);
    book.at_first_greeting.insert_or_assign(device.id, state.clock());
  }
  bool changed = false;
  {
    auto config = state.config.lock();
    if (storage::Group* group = storage::find_group(*config, group_id)) {
      auto member = std::find_if(group->members.begin(), group->members.end(),
                                 [&](const storage::Member& m) { return m.id == device.id; });
      if (member == group->members.end()) {
        group->members.push_back(storage::Member{device.id, device.name, device.platform, {}, device.dh});
        member = std::prev(group->members.end());
        changed = true;
      }
      const bool same = member->name == device.name && member->platform == device.platform &&
                        (device.dh.empty() || device.dh == member->dh);
      if (!same) {
        member->name = device.name;
        member->platform = device.platform;
        // An announcement without a key never erases the key we know.
        if (!device.dh.empty()) member->dh = device.dh;
        changed = true;
      }
      if (group->direct && !group->contact && group->name != device.name) {
        group->name = device.name;
        changed = true;
      }
      bool moved = false;
      if (addr) {
        // The address a member greeted from, under the group's key: proved,
        // so it is saved, before the ones it was reached on earlier, but
        // behind the one where it answers now.
        const std::string text = format_socket_addr(*addr);
        const std::vector<std::string> before = member->addrs;
        std::erase(member->addrs, text);
        auto at = member->addrs.begin();
        if (answering && *answering != *addr) {
          at = std::find(member->addrs.begin(), member->addrs.end(), format_socket_addr(*answering));
          at = at == member->addrs.end() ? member->addrs.begin() : std::next(at);
        }
        member->addrs.insert(at, text);
        if (member->addrs.size() > kMaxMemberAddrs) member->addrs.resize(kMaxMemberAddrs);
        moved = member->addrs != before;
      }
      if (changed) {
        config.save();
      } else if (moved) {
        // A device that moves between networks greets from each in turn:
        // written with other such changes, a few times a minute at most,
        // and at quit.
        config.save_soon();
      }
      changed = changed || moved;
    }
  }

  const UnixMillis now = state.clock();
  Peer peer;
  peer.id = device.id;
  peer.name = device.name;
  peer.platform = device.platform;
  if (addr) peer.addrs.push_back(*addr);
  peer.source = "group";
  peer.last_seen = now;
  upsert_peer(state, std::move(peer));
  {
    auto peers = state.peers.lock();
    if (auto it = peers->find(device.id); it != peers->end()) {
      it->second.online_at = now;
      it->second.presence_at = now;
    }
  }
  shown_online(state, device.id, true);
  if (!was_online) {
    if (catch_up == CatchUp::kNow) {
      log::get("groups").info("{} is now online", log::escape_for_log(device.name));
      emit_pet_event(app.shell, "online", device_display_name(state, device.id, device.name), "");
      sync_with_device(app, device.id);
    }
    emit_state_changed(app.shell);
  } else if (changed) {
    emit_state_changed(app.shell);
  }
}

namespace {

asio::awaitable<void> group_send_task(AppHandle app, SendTarget target, InnerFrame frame) {
  // Failures show only as a device that stays offline.
  (void)co_await sealed_send(app, std::move(target), std::move(frame));
}

}  // namespace

// The greeting's device is its envelope's sender, known only as far as
// hand_on (dispatch.cpp) says: a member can greet in another member's name,
// and the address it greets from is then recorded for that member.
void greeting_received(AppHandle app, std::string_view group_id, const msg::DeviceInfo& device,
                       std::optional<SocketAddr> addr) {
  const bool via_relay = !addr.has_value();
  const LastRequest last = last_request(app.state, device.id);
  upsert_group_member(app, group_id, device, addr);
  if (catch_up_owed(app, device.id, via_relay, last)) sync_with_device(app, device.id);
}

void sync_with_device(AppHandle app, std::string_view device_id) {
  {
    auto& book = app.state.module_state<CatchUpState>();
    const std::uint64_t logins = relay_logins(app);
    std::lock_guard lock(book.mu);
    book.caught_up_at_login.insert_or_assign(std::string(device_id), logins);
    book.caught_up_at.insert_or_assign(std::string(device_id), app.state.clock());
    if (auto it = book.at_first_greeting.find(device_id); it != book.at_first_greeting.end()) {
      book.at_first_greeting.erase(it);
    }
  }
  broadcast_prefs(app, std::string(device_id));
  std::vector<std::string> shared;
  {
    auto config = app.state.config.lock();
    for (const auto& g : config->groups) {
      if (std::any_of(g.members.begin(), g.members.end(),
                      [&](const storage::Member& m) { return m.id == device_id; })) {
        shared.push_back(g.id);
      }
    }
  }
  auto& book = app.state.module_state<CatchUpState>();
  for (const auto& gid : shared) {
    for (auto& target : group_send_targets(app.state, gid)) {
      if (target.device_id != device_id) continue;
      {
        std::lock_guard lock(book.mu);
        if (!book.running.emplace(target.device_id, gid).second) continue;
      }
      app.runtime.spawn("chat catch-up", single_catch_up(app, std::move(target)));
    }
  }
}

void broadcast_prefs(AppHandle app, std::optional<std::string> only_device) {
  std::string group_id;
  std::string appearance;
  std::uint64_t at = 0;
  {
    auto config = app.state.config.lock();
    if (!config->appearance_group || !config->appearance) return;
    group_id = *config->appearance_group;
    appearance = *config->appearance;
    at = config->appearance_at;
  }
  auto frame = std::make_shared<const proto::Frame>(
      proto::Frame{msg::Prefs{app.state.me, at, std::move(appearance)}, {}});
  for (auto& target : group_send_targets(app.state, group_id)) {
    if (only_device && target.device_id != *only_device) continue;
    app.runtime.spawn("appearance send", group_send_task(app, std::move(target), frame));
  }
}

}  // namespace qf::app::groups
