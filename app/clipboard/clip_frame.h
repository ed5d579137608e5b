// A new local copy as the groups send it: the clip's description and its
// payload. The groups layer wraps them in a clip message from this device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/clipboard/content.h"
#include "core/protocol/payload.h"
#include "core/protocol/records.h"
#include "core/time/clock.h"

namespace qf::app::clipboard {

// Largest file list sent through the clipboard, in files and in bytes; the
// payload is held in memory and sent to every member, so larger sets go
// through the chat, which streams them.
inline constexpr std::size_t kMaxClipFiles = 20;
inline constexpr std::uint64_t kMaxClipFilesBytes = 52'428'800;  // 50 MiB

// A new copy as the groups send it: its description (id = the history
// entry's id, kind, time of sending, payload digest, picture size or file
// names and sizes) and its payload (text bytes, picture bytes, or the files
// back to back in list order).
struct OutgoingClip {
  msg::ClipMeta meta;
  proto::Payload payload;
};

struct ClipBuild {
  std::optional<OutgoingClip> clip;
  // Set when the copy is refused for a reason the user must hear (too many
  // files, a folder, too many bytes); empty for silent refusals (a file that
  // vanished or cannot be read).
  std::string notice;
};

// Builds the clip for a copy. Files: at most kMaxClipFiles regular files of
// at most kMaxClipFilesBytes together, each read whole; a folder, too many
// files or bytes are refused with a notice; a path that cannot be examined
// or read, or that is not a regular file (a pipe would block the thread),
// is refused silently, as is a set of files that grew past the byte limit
// while being read.
ClipBuild build_outgoing_clip(const ClipContent& content, std::string entry_id, UnixMillis now);

}  // namespace qf::app::clipboard
