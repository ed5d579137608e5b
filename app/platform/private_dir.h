// Folders of this user alone inside a shared temporary folder.
//
// The system temporary folder is shared by every user and its names are
// predictable, so nothing of ours goes into it directly: everything lives in
// one per-user root. That root is "app.marlicot.desktop" in the user's
// runtime folder ($XDG_RUNTIME_DIR) when that folder exists, is a real
// folder owned by this user and closed to everyone else; otherwise it is
// "quillfern-<uid>" in the temporary folder. Every folder on the way is
// created 0700, checked to be a real folder (never a link, which would be
// followed) owned by this user, and its mode narrowed to 0700 when it is
// ours but wider. Files inside are written 0600 without following a link
// (storage::write_private_file).
//
// Thread safety: the functions may run on any thread; two callers creating
// the same folder both succeed.
//
// Errors: the operating system's error number; ELOOP or ENOTDIR for a link
// or a non-folder in the way, EPERM for a folder of another user.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace qf::app::platform {

// Creates the folder `path` (its parent must exist) unless it is there, then
// checks it: a folder, not a link, owned by this user, mode 0700.
Result<void, int> ensure_private_dir(const std::filesystem::path& path);

// The per-user root, ensured private. `base` empty: the runtime folder's
// root when that folder qualifies (see the top), else
// "<temporary folder>/quillfern-<uid>" ($TMPDIR, else /tmp). A given `base`
// (tests) always gives "<base>/quillfern-<uid>".
Result<std::filesystem::path, int> private_temp_root(const std::filesystem::path& base);

// The folder `name` (one component) in the private root, ensured private.
Result<std::filesystem::path, int> private_temp_dir(const std::filesystem::path& base, std::string_view name);

// A new folder with a unique name inside `parent` (mkdtemp): a place whose
// path no earlier call gave.
Result<std::filesystem::path, int> unique_private_dir(const std::filesystem::path& parent);

// Per device: where its private root is made. Empty (the product) is the
// system temporary folder; tests point it into their own folder.
struct PrivateTempBase {
  std::filesystem::path base;
};

}  // namespace qf::app::platform
