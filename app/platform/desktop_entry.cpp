/*
 * Builds the desktop entry and the mimeapps.list text in memory and hands each to the caller's
 * replace function only when it differs from what is on disk. The entry goes first, so a failure
 * there leaves mimeapps.list untouched. Both files share the size-capped reader and the same
 * compare-then-replace step.
 */
#include "app/platform/desktop_entry.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qf::app::platform {
namespace fs = std::filesystem;
namespace {

constexpr const char* kEntryName = "quillfern.desktop";
// Anything larger is not a mimeapps.list we should rewrite.
constexpr std::uintmax_t kMaxMimeappsBytes = 1u << 20;

fs::path from_env(const char* name, const fs::path& fallback) {
  const char* v = std::getenv(name);
  if (v && *v && fs::path(v).is_absolute()) return v;
  return fallback;
}

// A missing file reads as empty text, so a first registration needs no special case.
Result<std::string> read_small(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(p, ec)) return std::string();
  auto size = fs::file_size(p, ec);
  if (ec || size > kMaxMimeappsBytes) return Error::io("unreadable " + p.string());
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (!in && !in.eof()) return Error::io("unreadable " + p.string());
  return ss.str();
}

Result<void> write_if_changed(const fs::path& p, const std::string& text, const ReplaceFile& replace) {
  // A failed read of the old text counts as a difference, so the file is replaced; a caller that
  // must keep the old content has to check its own read first.
  auto old = read_small(p);
  if (old && *old == text) return {};
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return Error::io(ec.message());
  return replace(p, text);
}

}  // namespace

Result<DesktopFolders> desktop_folders() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Error::not_found("no home folder");
  fs::path h(home);
  return DesktopFolders{from_env("XDG_DATA_HOME", h / ".local" / "share"), from_env("XDG_CONFIG_HOME", h / ".config")};
}

std::string desktop_exec_line(const fs::path& exe) {
  // Inside double quotes, '"', '`', '$' and '\' take a backslash; the
  // desktop-entry string escaping then doubles every backslash again.
  std::string quoted = "\"";
  for (char c : exe.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // For /opt/a$b the first pass gives "/opt/a\$b" and this one "/opt/a\\$b"; a backslash in the
  // path ends up as four.
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped + " %u";
}

Result<void> register_url_scheme(const DesktopFolders& folders, const std::string& scheme, const fs::path& exe,
                                 const ReplaceFile& replace) {
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quillfern\n"
      "Exec=" + desktop_exec_line(exe) + "\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=x-scheme-handler/" + scheme + ";\n";
  if (auto r = write_if_changed(folders.data_home / "applications" / kEntryName, entry, replace); !r) return r;

  // mimeapps.list: set our line in [Default Applications], keep the rest.
  fs::path list = folders.config_home / "mimeapps.list";
  auto old = read_small(list);
  // Stop here on a read error: going on with empty text would drop the user's other defaults.
  if (!old) return old.error();
  // The "=" belongs to the key, so a longer scheme that starts with ours does not match.
  const std::string key = "x-scheme-handler/" + scheme + "=";
  const std::string line = key + kEntryName;
  std::istringstream in(*old);
  std::string out, l;
  bool in_defaults = false, seen_defaults = false, placed = false;
  while (std::getline(in, l)) {
    if (!l.empty() && l.front() == '[') {
      // The section ends without our key, so the line goes in just before the next header.
      if (in_defaults && !placed) {
        out += line + "\n";
        placed = true;
      }
      in_defaults = l == "[Default Applications]";
      seen_defaults = seen_defaults || in_defaults;
    } else if (in_defaults && l.rfind(key, 0) == 0) {
      // The first match is replaced in place and later duplicates are dropped, so a second run
      // yields the same text.
      if (!placed) out += line + "\n";
      placed = true;
      continue;
    }
    out += l + "\n";
  }
  if (in_defaults && !placed) {
    out += line + "\n";
    placed = true;
  }
  if (!seen_defaults) out += (out.empty() || out.back() == '\n' ? "" : "\n") + std::string("[Default Applications]\n") + line + "\n";
  return write_if_changed(list, out, replace);
}

}  // namespace qf::app::platform
