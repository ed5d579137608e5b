// Registering our link scheme with the desktop: a desktop entry that starts
// the program with the link, and the user's default handler for the scheme.
// Follows the freedesktop.org conventions, writes only inside the user's
// XDG data and config folders, and replaces files whole through the
// program's atomic write, which the caller passes in (it belongs to
// app/storage, a floor above this layer).
//
// Thread safety: desktop_folders() reads the environment, so it must not
// race a setenv(); the rest has no state of its own. Two registrations of
// the same folders must not run at once.
//
// Errors: Error::not_found without a home folder; Error::io for a file that
// cannot be read (or a mimeapps.list over 1 MiB, which is not ours to
// rewrite) and whatever the file replacement answers.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qf::app::platform {

struct DesktopFolders {
  std::filesystem::path data_home;    // $XDG_DATA_HOME, else ~/.local/share
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME, else ~/.config
};

// The folders of the current user, from the environment.
Result<DesktopFolders> desktop_folders();

// "Exec" value that starts `exe` with the link: the path quoted by the
// desktop-entry rules, then %u.
std::string desktop_exec_line(const std::filesystem::path& exe);

// Replaces the file `target` whole with `bytes` (storage::write_file_atomic).
using ReplaceFile = std::function<Result<void>(const std::filesystem::path& target, std::string_view bytes)>;

// Writes applications/quillfern.desktop and makes it the default handler of
// x-scheme-handler/<scheme> in mimeapps.list, keeping every other line of
// that file. Repeated at every start; writes nothing when all is in place.
Result<void> register_url_scheme(const DesktopFolders& folders, const std::string& scheme,
                                 const std::filesystem::path& exe, const ReplaceFile& replace);

}  // namespace qf::app::platform
