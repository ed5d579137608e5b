/*
 * Resolves the data folder from the environment with the password database behind it, and offers
 * two independent helpers for the host name and for file names. The choice between the candidates
 * takes its values as arguments, so it can be exercised without touching the environment.
 */
#include "app/platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qf::app::platform {
namespace {

bool usable_base(const std::optional<std::string>& v) {
  return v && !v->empty() && std::filesystem::path(*v).is_absolute();
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> password_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may give -1 for no fixed limit, hence the fallback size.
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // A user without an entry gives return value 0 and a null result, so both are checked.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir) {
    return std::nullopt;
  }
  // pw_dir points into buf, so the text is copied out before buf goes.
  return std::string(found->pw_dir);
}

}  // namespace

Result<std::filesystem::path> data_folder_from(const std::optional<std::string>& xdg_data_home,
                                               const std::optional<std::string>& home) {
  std::filesystem::path base;
  if (usable_base(xdg_data_home)) {
    base = *xdg_data_home;
  } else if (usable_base(home)) {
    base = std::filesystem::path(*home) / ".local" / "share";
  } else {
    return Error::not_found("no home folder to hold the data folder");
  }
  return base / kAppIdentifier;
}

Result<std::filesystem::path> data_folder() {
  std::optional<std::string> home = env("HOME");
  // An empty or relative HOME is replaced as well, not only an unset one.
  if (!usable_base(home)) home = password_home();
  return data_folder_from(env("XDG_DATA_HOME"), home);
}

std::string host_name() {
  // Host names are at most 255 bytes; one more keeps room for the terminator
  // that gethostname leaves out when it truncates.
  char buf[257] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

std::string last_path_component(std::string_view name) {
  std::string_view last;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    // Without this, end + 1 would wrap from npos to 0 and the loop would start over.
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  // Tested only on the final component: "a/../b" gives "b", while "a/.." gives the empty text.
  if (last == "..") return {};
  return std::string(last);
}

}  // namespace qf::app::platform
