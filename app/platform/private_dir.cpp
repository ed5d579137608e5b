#include "app/platform/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "app/platform/fd.h"
#include "app/platform/paths.h"

namespace qf::app::platform {

namespace fs = std::filesystem;

Result<void, int> ensure_private_dir(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Unexpected{errno};
  // Opened without following a link, then checked through the descriptor,
  // so what is checked is what was opened.
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.open()) return Unexpected{errno};
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return Unexpected{errno};
  if (!S_ISDIR(st.st_mode)) return Unexpected{ENOTDIR};
  if (st.st_uid != ::geteuid()) return Unexpected{EPERM};
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) return Unexpected{errno};
  return {};
}

namespace {

// The user's runtime folder when it can hold our root: a real folder (not a
// link), owned by us, that no one else may enter. Anything else is ignored,
// and the temporary folder serves instead.
std::optional<fs::path> usable_runtime_dir() {
  const char* env = std::getenv("XDG_RUNTIME_DIR");
  if (env == nullptr || env[0] != '/') return std::nullopt;
  struct stat st {};
  if (::lstat(env, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return std::nullopt;
  return fs::path(env);
}

}  // namespace

Result<fs::path, int> private_temp_root(const fs::path& base) {
  if (base.empty()) {
    if (auto runtime = usable_runtime_dir()) {
      fs::path root = *runtime / std::string(kAppIdentifier);
      auto ok = ensure_private_dir(root);
      if (!ok) return Unexpected{ok.error()};
      return root;
    }
  }
  fs::path parent = base;
  if (parent.empty()) {
    std::error_code ec;
    parent = fs::temp_directory_path(ec);
    if (ec) parent = "/tmp";
  }
  fs::path root = parent / ("quillfern-" + std::to_string(::geteuid()));
  auto ok = ensure_private_dir(root);
  if (!ok) return Unexpected{ok.error()};
  return root;
}

Result<fs::path, int> private_temp_dir(const fs::path& base, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return Unexpected{EINVAL};
  }
  auto root = private_temp_root(base);
  if (!root) return root;
  fs::path dir = *root / std::string(name);
  auto ok = ensure_private_dir(dir);
  if (!ok) return Unexpected{ok.error()};
  return dir;
}

Result<fs::path, int> unique_private_dir(const fs::path& parent) {
  std::string pattern = (parent / "XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return Unexpected{errno};
  return fs::path(pattern);
}

}  // namespace qf::app::platform
