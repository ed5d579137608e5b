// The desktop's clipboard conventions on X11: the names of the targets
// programs offer their content under, and the conversions between those
// targets' values and plain data (paths, packed bitmaps). Pure functions,
// no X connection.
//
// Thread safety: none needed; nothing here has state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qf::app::platform::x11 {

// Text, UTF-8 (the second is what some toolkits offer instead).
inline constexpr std::string_view kUtf8String = "UTF8_STRING";
inline constexpr std::string_view kTextPlainUtf8 = "text/plain;charset=utf-8";
// A PNG file, and a BMP file (with its 14-byte file header).
inline constexpr std::string_view kPng = "image/png";
inline constexpr std::string_view kBmp = "image/bmp";
// A list of files as a URI list, and as file managers exchange it ("copy"
// or "cut", then one URI per line).
inline constexpr std::string_view kUriList = "text/uri-list";
inline constexpr std::string_view kGnomeCopiedFiles = "x-special/gnome-copied-files";
// A password manager's mark of private content: the value "secret".
inline constexpr std::string_view kPasswordManagerHint = "x-kde-passwordManagerHint";
// Markers that keep the names of the system formats they stand for.
inline constexpr std::string_view kExcludeFromMonitor = "ExcludeClipboardContentFromMonitorProcessing";
inline constexpr std::string_view kViewerIgnore = "Clipboard Viewer Ignore";
inline constexpr std::string_view kCanIncludeInHistory = "CanIncludeInClipboardHistory";
inline constexpr std::string_view kCanUploadToCloud = "CanUploadToCloudClipboard";

// Every target above: the X connection registers them once, at connect.
std::span<const std::string_view> known_targets();

// "file://" URI of an absolute path: every byte other than letters, digits,
// "-._~" and "/" percent-encoded. None for a relative or empty path.
std::optional<std::string> file_uri(std::string_view path);
// The path of a local "file://" URI ("file:///p" or "file://localhost/p"),
// percent-decoded; none for other schemes or hosts, bad escapes, an encoded
// NUL or a relative path.
std::optional<std::string> path_from_file_uri(std::string_view uri);

// The local paths of a "text/uri-list" (lines ending CRLF or LF, "#"
// comments; other URIs are skipped) or of "x-special/gnome-copied-files"
// (its first line "copy" or "cut" is skipped).
std::vector<std::string> paths_from_uri_list(std::string_view text);
std::vector<std::string> paths_from_gnome_copied_files(std::string_view text);
// A "text/uri-list" (each URI followed by CRLF) and the
// "x-special/gnome-copied-files" value ("copy" or "cut", then one URI per
// line) for the paths; relative paths are left out.
std::string uri_list(const std::vector<std::string>& paths);
std::string gnome_copied_files(const std::vector<std::string>& paths, bool cut);
// Whether an "x-special/gnome-copied-files" value is a cut, not a copy.
bool is_cut(std::string_view gnome_copied_files);

// Whether a password manager's hint marks the content private.
bool is_secret_hint(std::string_view hint);
// The hint we offer with content that is private.
inline constexpr std::string_view kSecretHint = "secret";

// A BMP file for a packed bitmap (the file header in front, its data offset
// past the header, masks and colour table); none when the header is not one
// of a bitmap or does not fit.
std::optional<std::vector<std::uint8_t>> bmp_from_dib(std::span<const std::uint8_t> dib);
// The packed bitmap inside a BMP file; none without the "BM" file header.
std::optional<std::vector<std::uint8_t>> dib_from_bmp(std::span<const std::uint8_t> bmp);

}  // namespace qf::app::platform::x11
