// Registering our link scheme with the desktop: a desktop entry that starts
// the program with the link, and the user's default handler for the scheme.
// Follows the freedesktop.org conventions, writes only inside the user's
// XDG data and config folders, and replaces files atomically.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace qf::app {

struct DesktopFolders {
  std::filesystem::path data_home;    // $XDG_DATA_HOME, else ~/.local/share
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME, else ~/.config
};

// The folders of the current user, from the environment.
Result<DesktopFolders> desktop_folders();

// "Exec" value that starts `exe` with the link: the path quoted by the
// desktop-entry rules, then %u.
std::string desktop_exec_line(const std::filesystem::path& exe);

// Writes applications/quillfern.desktop and makes it the default handler of
// x-scheme-handler/<scheme> in mimeapps.list, keeping every other line of
// that file. Repeated at every start; writes nothing when all is in place.
Result<void> register_url_scheme(const DesktopFolders& folders, const std::string& scheme,
                                 const std::filesystem::path& exe);

}  // namespace qf::app
