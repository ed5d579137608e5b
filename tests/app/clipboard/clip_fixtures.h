// Helpers shared by the clipboard tests: clipboard blocks in their byte
// layouts, small pictures, and a host that records what the
// clipboard thread hands it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "app/clipboard/clipboard.h"
#include "app/clipboard/memory_backend.h"
#include "app/image/image.h"
#include "support/files.h"
#include "support/image_bytes.h"

namespace qf::app::clipboard::testing {

// UTF-16LE bytes of the text, with a terminating NUL unit when `terminate`.
Bytes utf16_block(std::u16string_view text, bool terminate = true);

// A clipboard holding only this text, as another program would place it.
MemoryClipboard::Formats text_formats(std::u16string_view text);

// A width × height picture with distinct pixels; alpha 255 unless given.
app::image::Image picture(std::uint32_t width, std::uint32_t height, std::uint8_t alpha = 255);

// A bitmap with a 124-byte header, 32 bits per pixel, given compression and
// masks (R, G, B, A), bottom-up; `rgba` is top-down RGBA.
Bytes dibv5(std::uint32_t width, std::uint32_t height, const Bytes& rgba, std::uint32_t compression,
            std::array<std::uint32_t, 4> masks);

// The PNG with a "tEXt" chunk put in after its IHDR, as other programs'
// PNGs have chunks this program's encoder never writes.
Bytes with_text_chunk(const Bytes& png);

// The shared PNG encoder helper and temporary folder.
using test::png_of;
using test::TempFolder;

// Records what the watcher hands over. `targets` says whether any device
// would receive a shared copy. Thread-safe.
class RecordingHost : public ClipboardHost {
 public:
  struct Entry {
    std::string id;
    ClipContent content;
  };

  void record_local_clip(const std::string& entry_id, const ClipContent& content) override;
  void share_local_clip(const std::function<std::optional<OutgoingClip>()>& build) override;
  void show_notice(const std::string& text) override;

  void set_targets(bool any);
  std::vector<Entry> entries() const;
  std::vector<OutgoingClip> sent() const;
  std::vector<std::string> notices() const;
  int share_calls() const;

 private:
  mutable std::mutex mu_;
  bool targets_ = true;
  std::vector<Entry> entries_;
  std::vector<OutgoingClip> sent_;
  std::vector<std::string> notices_;
  int share_calls_ = 0;
};

}  // namespace qf::app::clipboard::testing
