// The application manifest: everything the desktop shell needs before its
// first window exists. Identity and version, the main window's settings, the
// content security policy, the deep-link scheme, package information, the
// default window icon, the embedded page files (asset_table.h) and the
// permission table (permissions.h), gathered into one AppContext at start-up
// on a thread with an 8 MiB stack. Nothing changes the record afterwards.
//
// Thread safety: every function is safe on any thread; the record is
// immutable once built and may be read from any thread.
// Errors: the fixed texts cannot fail to parse; if they did, building the
// context is a fatal start-up failure (exit code 101). The window icon's
// failures are only a warning.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/manifest/asset_table.h"
#include "app/manifest/permissions.h"
#include "core/result.h"

namespace qf::app::manifest {

inline constexpr std::string_view kProductName = "Quillfern";
inline constexpr std::string_view kVersionText = "0.14.3";
inline constexpr std::string_view kIdentifier = "app.marlicot.desktop";
inline constexpr std::string_view kDeepLinkScheme = "quillfern";
// No script-src: the shell adds one, with the script hashes, to every page.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // after "-", empty when absent
  std::string build;  // after "+", empty when absent
  friend bool operator==(const Version&, const Version&) = default;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]": three decimal numbers without leading
// zeros (a lone "0" is fine); PRE and BUILD are non-empty dot-separated runs of
// [0-9A-Za-z-].
Result<Version> parse_version(std::string_view text);

struct WindowDefinition {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = std::string(kProductName);
  int width = 460;
  int height = 740;
  int min_width = 380;
  int min_height = 480;
  bool decorations = false;
  bool transparent = true;
  bool shadow = false;
  bool visible = true;
  bool focused = true;
  bool resizable = true;
  bool drag_drop = true;
  bool incognito = false;
  bool zoom_hotkeys = false;
};

struct SecuritySettings {
  std::string csp = std::string(kContentSecurityPolicy);
  bool freeze_prototype = false;
  bool shell_adds_hashes = true;  // the shell adds hashes and nonces to served pages
  bool local_file_protocol = false;
};

struct PluginConfig {
  std::vector<std::string> desktop_schemes = {std::string(kDeepLinkScheme)};
  std::string mobile_scheme = std::string(kDeepLinkScheme);
  bool mobile_app_links = false;
};

struct BuildSettings {
  std::string page_dist = "../ui/dist";
  std::vector<std::string> icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                    "icons/icon.icns", "icons/icon.ico"};
};

// The executable's version block. An ELF program carries none; the texts
// stay here for packaging (desktop entry, package metadata).
struct VersionResource {
  std::string company_name = "marlicot";
  std::string file_description = std::string(kProductName);
  std::string file_version = std::string(kVersionText);
  std::string product_name = std::string(kProductName);
  std::string product_version = std::string(kVersionText);
  std::array<std::uint16_t, 4> numeric_version{};  // from the parsed version, then 0
};

struct AppConfig {
  std::string product_name = std::string(kProductName);
  std::string version_text = std::string(kVersionText);
  std::string identifier = std::string(kIdentifier);
  std::vector<WindowDefinition> windows;
  SecuritySettings security;
  PluginConfig plugins;
  BuildSettings build;
  VersionResource version_resource;
};

struct PackageInfo {
  std::string name = std::string(kProductName);
  Version version;
  std::string authors;
  std::string description = "Quillfern \xE2\x80\x94 shared clipboard between your devices";
  std::string crate_name = "marlicot";
};

struct RgbaImage {
  std::vector<std::uint8_t> rgba;  // width * height * 4
  int width = 0;
  int height = 0;
};

// The page's logo as pixels, decoded when the program was built (generated
// by tools/asset_gen/asset_pixels.cpp); none when the page carries no logo.
std::optional<RgbaImage> embedded_logo();

struct AppContext {
  AppConfig config;
  AssetTable assets;
  std::optional<RgbaImage> default_window_icon;
  PackageInfo package;
  PermissionTable permissions;

  // The shell's page lookup: the request answered from `assets` under the
  // configured policy.
  std::optional<ServedFile> serve(std::string_view request_path) const {
    return manifest::serve(assets, request_path, config.security.csp);
  }
};

// The bitmaps of an icon as the system hands them out: 32-bit pixels, top row
// first, bytes blue, green, red, alpha; the mask in the same layout (only its
// first byte per pixel counts). Empty `color`: a monochrome icon.
struct IconBitmaps {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> color;
  std::vector<std::uint8_t> mask;
};

// Where the default window icon comes from: asked for an exact size, gives
// the bitmaps or the system's failure. Absent (no icon resource in this
// build): the load fails with a description.
using IconSource = std::function<Result<IconBitmaps>(int width, int height)>;

// An icon-size metric of 0 or below means 32.
int icon_side(int metric);

// Turns the icon's BGRA pixels into RGBA. When every alpha byte is 0 the
// alpha comes from the mask (255 where the mask byte is 0, else 0), for the
// first min(pixel counts) pixels; otherwise the mask is not looked at.
std::vector<std::uint8_t> icon_pixels_to_rgba(std::vector<std::uint8_t> bgra, std::span<const std::uint8_t> mask);

// Loads the default window icon at the large-icon size (metric <= 0: 32).
// Failures are logged as a warning and give none.
std::optional<RgbaImage> load_default_window_icon(const IconSource& source, int metric_width, int metric_height);

// Builds the whole record. Throws only on a broken fixed text (a bug).
AppContext build_app_context(AssetTable assets, const IconSource& icons = {});
AppContext load_app_context(AssetTable assets, const IconSource& icons = {});

// Runs `build` on a fresh thread with an 8 MiB stack and waits for it.
// Errors: "unable to create thread with 8MiB stack", or the failure that
// ended the build (an exception's text).
Result<AppContext> build_on_context_thread(std::function<AppContext()> build);

// Start-up's use of the above: on any failure writes one line to standard
// error saying the generated application context failed during creation
// and ends the process with exit code 101.
AppContext load_app_context_or_exit(AssetTable assets, const IconSource& icons = {});

}  // namespace qf::app::manifest
