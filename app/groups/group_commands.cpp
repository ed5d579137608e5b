/*
 * Creates, edits and leaves groups, and answers the interface commands for them. The bodies in
 * command_bodies unpack the arguments and hand them to the functions above, which edit and save
 * the configuration under its lock and emit the state change once that lock is released. Leaving
 * takes one of three paths, chosen by the stored group's flags; only the removal path sends
 * notices, in spawned tasks that outlive the call.
 */
#include "app/groups/group_commands.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/groups/follow_ups.h"
#include "app/state/notices.h"
#include "core/crypto/encoding.h"
#include "core/crypto/random.h"
#include "core/log/log.h"
#include "core/text/unicode.h"

namespace qf::app::groups {

namespace {

spdlog::logger& logger() { return log::get("groups"); }

// Applies `change` to the first group with this id, if any, then saves the
// configuration in every case, all under the configuration lock.
template <class Change>
void change_group_and_save(AppState& state, std::string_view group_id, Change change) {
  // The lock must outlive both the change and the save, because the found pointer refers into the
  // locked configuration.
  auto config = state.config.lock();
  if (storage::Group* group = storage::find_group(*config, group_id)) change(*group);
  storage::save_config(*config, state.data_dir);
}

}  // namespace

std::string clean_group_name(std::string_view name) {
  return text::clean_label(name);
}

storage::Group new_group(AppHandle app, std::string_view name) {
  storage::Group group;
  group.name = clean_group_name(name);
  // A name of nothing but white space cleans to empty, so it gets the default here, whereas
  // rename_group ignores it.
  if (group.name.empty()) group.name = std::string(kDefaultGroupName);
  group.id = crypto::new_uuid_v4();
  // The 32 raw bytes become 44 Base64 characters, padding included.
  std::array<std::uint8_t, 32> key{};
  crypto::random_bytes(key);
  group.key = crypto::base64_encode(key);
  group.clipboard = true;
  group.agents = true;
  group.created_at = app.state.clock();
  {
    auto config = app.state.config.lock();
    // The configuration gets a copy, so the group returned below stays valid without the lock.
    config->groups.push_back(group);
    storage::save_config(*config, app.state.data_dir);
  }
  emit_state_changed(app.shell);
  return group;
}

proto::Frame error_ack(std::string_view text) {
  return proto::Frame{msg::Ack{false, std::string(text)}, {}};
}

// Takes its arguments by value because the spawned task runs on after leave_group returns. The
// send result is discarded, so a failure is neither logged nor retried here.
asio::awaitable<void> leave_send_task(AppHandle app, SendTarget target, msg::Message message) {
  auto inner = std::make_shared<const proto::Frame>(proto::Frame{std::move(message), {}});
  (void)co_await sealed_send(app, std::move(target), std::move(inner));
}

void leave_group(AppHandle app, std::string_view group_id) {
  AppState& state = app.state;
  // These flags carry the decision out of the locked block: the group pointer must not be used
  // after it, and the follow-up and the event run unlocked.
  bool contact = false;
  bool hidden_direct = false;
  {
    auto config = state.config.lock();
    if (storage::Group* group = storage::find_group(*config, group_id)) {
      // Contact is tested first, so a group with both flags set is ended as a contact and not
      // merely hidden.
      if (group->contact) {
        contact = true;
      } else if (group->direct) {
        // The record and its key stay stored, which lets open_direct show the same chat again.
        group->hidden = true;
        storage::save_config(*config, state.data_dir);
        hidden_direct = true;
      }
    }
  }
  if (contact) {
    // This path neither edits the configuration nor emits an event itself; a failure is only
    // logged, and the caller gets no sign of it.
    auto removed = leave_contact(app, group_id);
    if (!removed) logger().warn("remove contact: {}", removed.error());
    return;
  }
  if (hidden_direct) {
    emit_state_changed(app.shell);
    return;
  }

  // The notices go to the members as stored before the group is removed.
  auto targets = group_send_targets(state, group_id);
  {
    auto config = state.config.lock();
    // Erases every group with this id, not just the first. For an unknown id nothing is erased and
    // there are no targets, yet the save, the chat removal and the event still happen.
    std::erase_if(config->groups, [&](const storage::Group& g) { return g.id == group_id; });
    storage::save_config(*config, state.data_dir);
  }
  forget_chat(state, group_id);
  const msg::Message leave = msg::Leave{state.me.id};
  // Each target carries its own copy of the group key, so sealing still works though the group is
  // gone. Three targets start three independent tasks, each with its own copy of the message.
  for (auto& target : targets) app.runtime.spawn("leave-send", leave_send_task(app, std::move(target), leave));
  emit_state_changed(app.shell);
}

void set_group_clipboard(AppHandle app, std::string_view group_id, bool enabled) {
  change_group_and_save(app.state, group_id, [&](storage::Group& g) { g.clipboard = enabled; });
  emit_state_changed(app.shell);
}

void set_group_agents(AppHandle app, std::string_view group_id, bool enabled) {
  change_group_and_save(app.state, group_id, [&](storage::Group& g) { g.agents = enabled; });
  emit_state_changed(app.shell);
}

void rename_group(AppHandle app, std::string_view group_id, std::string_view name) {
  std::string cleaned = clean_group_name(name);
  if (cleaned.empty()) return;
  // Moving the name out is sound because the change runs at most once.
  change_group_and_save(app.state, group_id, [&](storage::Group& g) { g.name = std::move(cleaned); });
  emit_state_changed(app.shell);
}

namespace command_bodies {

commands::CommandOutcome create_group(commands::CommandEnv& env, const commands::Args& args) {
  auto group = new_group(*env.app, args.text("name"));
  return commands::reply_text(group.id);
}

commands::CommandOutcome rename_group(commands::CommandEnv& env, const commands::Args& args) {
  // The qualifier is needed: inside command_bodies the plain name finds this command body first.
  // The answer is null even when the name was ignored.
  groups::rename_group(*env.app, args.text("groupId"), args.text("name"));
  return commands::reply_null();
}

commands::CommandOutcome leave_group(commands::CommandEnv& env, const commands::Args& args) {
  groups::leave_group(*env.app, args.text("groupId"));
  return commands::reply_null();
}

commands::CommandOutcome set_group_clipboard(commands::CommandEnv& env, const commands::Args& args) {
  groups::set_group_clipboard(*env.app, args.text("groupId"), args.flag("enabled"));
  return commands::reply_null();
}

commands::CommandOutcome set_group_agents(commands::CommandEnv& env, const commands::Args& args) {
  groups::set_group_agents(*env.app, args.text("groupId"), args.flag("enabled"));
  return commands::reply_null();
}

commands::CommandOutcome open_direct(commands::CommandEnv& env, const commands::Args& args) {
  // The true asks for a hidden chat to be shown again, which undoes what leave_group does to a
  // direct group.
  auto group = open_direct_group(*env.app, args.text("deviceId"), true);
  if (!group) return commands::command_error(std::move(group.error()));
  return commands::reply_text(group->id);
}

}  // namespace command_bodies

}  // namespace qf::app::groups
