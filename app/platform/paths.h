// Where this program keeps its files, and what the computer is called.
//
// The data folder is "$XDG_DATA_HOME/app.marlicot.desktop", or
// "$HOME/.local/share/app.marlicot.desktop" when XDG_DATA_HOME is unset,
// empty or relative (relative values are invalid by the XDG base-directory
// rules). The windowed program and the tool server resolve the same folder,
// and tests point XDG_DATA_HOME at a temporary folder.
//
// Thread safety: data_folder() reads the environment, so it must not race a
// setenv(); everything else is safe from any thread.
//
// Errors: data_folder fails with Error::not_found when no home folder can be
// determined at all.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qf::app::platform {

// The application identifier; it names the data folder.
inline constexpr std::string_view kAppIdentifier = "app.marlicot.desktop";

// The data folder from the given values of XDG_DATA_HOME and HOME (none when
// unset). Does not create anything.
Result<std::filesystem::path> data_folder_from(const std::optional<std::string>& xdg_data_home,
                                               const std::optional<std::string>& home);

// The data folder from this process's environment; falls back to the home
// folder of the password database when HOME is unset.
Result<std::filesystem::path> data_folder();

// The last component of a file name the page sends or a path names: both
// "/" and "\" separate components (the page may run where paths use "\",
// a picked file reading "C:\music\ding.mp3"), empty and "." components are
// skipped, and a name ending in ".." or naming no component (a root, "")
// gives the empty text.
std::string last_path_component(std::string_view name);

// The computer's host name exactly as the system reports it (bytes, not
// necessarily UTF-8); empty when it cannot be read.
std::string host_name();

}  // namespace qf::app::platform
