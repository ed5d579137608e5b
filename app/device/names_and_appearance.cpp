/*
 * Stores the device name, the aliases and the appearance, and reads the appearance back. Each
 * change is made and saved under one hold of the configuration lock; only after its release is the
 * interface notified, the look sent to the group or the program restarted. The command functions
 * at the end unpack arguments, call the functions above and wrap the outcome.
 */
#include "app/device/names_and_appearance.h"

#include <utility>

#include "app/groups/groups.h"
#include "app/storage/config.h"
#include "core/json/json.h"
#include "core/text/unicode.h"

namespace qf::app {

// At 1,700,000,000,000 ms a changed look gets that number itself, an unchanged one 4,000,000,000 -
// 1,700,000,000 = 2,300,000,000. Re-sent ten seconds later, the unchanged one drops to
// 2,299,999,990.
std::uint64_t appearance_stamp(UnixMillis now, bool changed) {
  if (changed) return now;
  const std::uint64_t seconds = now / 1000;
  // The subtraction is unsigned: without the test, a clock past the base would wrap to a huge
  // stamp that beats real changes.
  return seconds >= kUnchangedStampBase ? 0 : kUnchangedStampBase - seconds;
}

Result<void, std::string> store_device_name(AppState& state, std::string_view name) {
  std::string cleaned = text::clean_label(name);
  // Checked before the lock is taken, so a refused name neither touches the configuration nor
  // causes a save.
  if (cleaned.empty()) return Unexpected{std::string(kEmptyDeviceName)};
  auto config = state.config.lock();
  config->device_name = std::move(cleaned);
  config.save();
  return {};
}

void set_member_alias(AppHandle app, std::string_view device_id, std::string_view alias) {
  std::string cleaned = text::clean_label(alias);
  {
    auto config = app.state.config.lock();
    if (cleaned.empty()) {
      config->aliases.erase(std::string(device_id));
    } else {
      config->aliases[std::string(device_id)] = std::move(cleaned);
    }
    config.save();
  }
  emit_state_changed(app.shell);
}

void set_appearance_sync(AppHandle app, const std::optional<std::string>& group, std::string appearance,
                         bool changed) {
  {
    auto config = app.state.config.lock();
    const bool known = group && storage::find_group(*config, *group) != nullptr;
    // An unknown id clears an earlier tie instead of leaving it; the look is stored either way.
    config->appearance_group = known ? group : std::nullopt;
    config->appearance = std::move(appearance);
    config->appearance_at = appearance_stamp(app.state.clock(), changed);
    config.save();
  }
  // Takes the configuration lock itself.
  groups::broadcast_prefs(app);
}

std::string appearance_sync_json(AppState& state) {
  std::optional<std::string> group;
  std::optional<std::string> appearance;
  {
    // Both values are copied under one lock, so a concurrent change cannot pair the old group with
    // the new look.
    auto config = state.config.lock();
    group = config->appearance_group;
    appearance = config->appearance;
  }
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("group");
  if (group) {
    w.string(*group);
  } else {
    w.null();
  }
  w.key("appearance");
  if (appearance) {
    w.string(*appearance);
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

commands::CommandOutcome set_device_name_command(commands::CommandEnv& env, const commands::Args& args) {
  auto stored = store_device_name(env.app->state, args.text("name"));
  if (!stored) return commands::command_error(std::move(stored.error()));
  // The device's identity is read at start: the new name is announced by
  // the program that starts now. The shell releases the single-instance
  // lock and the fixed ports before that program runs.
  env.app->shell.restart();
  return commands::reply_null();
}

commands::CommandOutcome set_member_alias_command(commands::CommandEnv& env, const commands::Args& args) {
  set_member_alias(*env.app, args.text("deviceId"), args.text("alias"));
  return commands::reply_null();
}

commands::CommandOutcome get_appearance_sync_command(commands::CommandEnv& env, const commands::Args&) {
  return commands::reply_json(appearance_sync_json(env.app->state));
}

commands::CommandOutcome set_appearance_sync_command(commands::CommandEnv& env, const commands::Args& args) {
  set_appearance_sync(*env.app, args.opt_text("group"), args.text("appearance"), args.flag("changed"));
  return commands::reply_null();
}

}  // namespace qf::app
