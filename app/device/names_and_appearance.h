// How devices are named and how the interface looks: renaming this device
// (which restarts the program), the local aliases of other devices, and the
// appearance shared with one group.
//
// The appearance is the page's own record, kept as JSON text and never
// looked into here. Tied to a group, it goes to that group's other devices
// with a stamp; a receiving device keeps the look with the greater stamp
// (groups' handle_prefs). A look the user changed is stamped with the time
// in milliseconds; one merely re-sent is stamped 4,000,000,000 minus the
// time in seconds, which any change beats and which is greatest for the
// earliest sender, so the first device's look wins among unchanged ones.
//
// Thread safety: any thread. Only the configuration lock is taken, and it
// is released before events, sends or the restart.
// Errors: set_device_name refuses a name that is empty once cleaned; nothing
// else fails. A failed save of "config.json" is logged by the store and the
// change stays in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/commands.h"
#include "app/runtime/runtime.h"
#include "core/result.h"
#include "core/time/clock.h"

namespace qf::app {

inline constexpr std::string_view kEmptyDeviceName = "имя не может быть пустым";

// Stamps of looks sent without a change count down from here.
inline constexpr std::uint64_t kUnchangedStampBase = 4'000'000'000;

// The stamp of a look stored at `now`: `now` itself when the user changed
// it, else kUnchangedStampBase minus the whole seconds of `now` (0 when
// that would be negative).
std::uint64_t appearance_stamp(UnixMillis now, bool changed);

// Stores the cleaned name (white space trimmed, first 40 characters) as
// this device's name and saves "config.json"; the running state keeps the
// old name until the program starts again. Error: kEmptyDeviceName, and
// nothing changes.
Result<void, std::string> store_device_name(AppState& state, std::string_view name);

// Sets the cleaned alias of `device_id` (any id, known or not), or removes
// it when the alias cleans to nothing; saves and emits "state-changed"
// either way.
void set_member_alias(AppHandle app, std::string_view device_id, std::string_view alias);

// Ties the appearance to `group` (none when no group has exactly that id),
// stores the look with its stamp, saves, then sends it to the group's other
// devices. Emits nothing.
void set_appearance_sync(AppHandle app, const std::optional<std::string>& group, std::string appearance,
                         bool changed);

// {"group": text or null, "appearance": text or null}
std::string appearance_sync_json(AppState& state);

// The commands. set_device_name {name}: the name is stored, then the shell
// restarts the program (the answer null may never arrive); set_member_alias
// {deviceId, alias} and set_appearance_sync {group, appearance, changed}:
// null; get_appearance_sync: the view above.
commands::CommandOutcome set_device_name_command(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome set_member_alias_command(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome get_appearance_sync_command(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome set_appearance_sync_command(commands::CommandEnv& env, const commands::Args& args);

}  // namespace qf::app
