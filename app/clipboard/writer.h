// Writing one ClipContent to the clipboard (clipboard thread only).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/clipboard/backend.h"
#include "app/clipboard/content.h"
#include "core/result.h"

namespace qf::app::clipboard {

// Texts a failed write answers with; they travel to other devices inside
// acknowledgements, so they stay exactly as they are.
inline constexpr std::string_view kErrNotAvailable =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";
inline constexpr std::string_view kErrNotSupported =
    "The selected clipboard is not supported with the current system configuration.";
inline constexpr std::string_view kErrOccupied =
    "The native clipboard is not accessible due to being held by another party.";
inline constexpr std::string_view kErrConversion =
    "The image or the text that was about the be transferred to/from the clipboard could not be converted to the "
    "appropriate format.";
// Followed by a description.
inline constexpr std::string_view kErrUnknownPrefix = "Unknown error while interacting with the clipboard: ";

// The one-line account of the last file-list write, for the chat's copy
// command to log. Replaced whole by every file-list write.
// Thread safety: any thread.
class FileCopyReport {
 public:
  void set(std::string text);
  std::string get() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// What a file-list helper printed, and whether it ended well.
struct ScriptOutput {
  bool success = false;     // the helper exited with code 0
  std::string stdout_text;  // its standard output, valid UTF-8
};

// Places a file list (display paths, in order) on the clipboard through a
// helper process of the platform; the device supplies it. Empty where the
// platform has none: the file-list write then goes straight to the backend.
using FileListRunner = std::function<Result<ScriptOutput>(const std::vector<std::string>& paths)>;

struct WriteEnv {
  ClipboardBackend& backend;
  FileCopyReport& report;
  FileListRunner run_script;
};

// A picture in the two forms the clipboard holds it in: PNG (the bytes as
// they came when they are PNG, else encoded) and the bitmap that keeps
// alpha. The picture decoder makes them (app/pictures): nothing here
// decodes a picture.
struct EncodedPicture {
  std::vector<std::uint8_t> png;
  std::vector<std::uint8_t> dib;
};

// What a picture written without its two forms is refused with.
inline constexpr std::string_view kErrNotDecoded = "bad PNG: not decoded";

// Text: up to 10 attempts, 50 ms apart, each opening with 6 tries. Image:
// placed as "PNG" and as a bitmap that keeps alpha, from `encoded` (taken,
// moved, from there), with the same attempts; without `encoded`, refused
// at once with kErrNotDecoded. A write whose bitmap an attempt lost fails.
// Files: through the script runner when there is one, else (or when that
// did not place the list) directly as a DROPFILES block plus "Preferred
// DropEffect" = copy; always succeeds and leaves its account in
// `env.report`.
WriteOutcome write_clip_content(WriteEnv& env, const ClipContent& content, EncodedPicture* encoded = nullptr);

// Drops the Windows long-path prefixes of a canonical path text:
// "\\?\UNC\server\x" becomes "\\server\x", "\\?\C:\x" becomes "C:\x".
std::string strip_verbatim_prefix(std::string text);

}  // namespace qf::app::clipboard
