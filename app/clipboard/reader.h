// Reading the clipboard into one ClipContent, and the concealment test.
// Both run on the clipboard thread only.
#pragma once

#include <functional>

#include "app/clipboard/backend.h"
#include "app/clipboard/content.h"
#include "app/image/image.h"

namespace qf::app::clipboard {

// Error texts of a read.
inline constexpr std::string_view kReadOccupied = "clipboard occupied";

// Decodes a bitmap block another program put on the clipboard (a DIB, as
// image::decode_clipboard_dib reads it) into its pixels, outside this
// process: the device's picture decoder. Empty: no bitmap is taken.
using BitmapDecoder = std::function<Result<image::Image>(image::ByteView block)>;

// Looks for a file list, then text, then a picture ("PNG" before the bitmap;
// a damaged "PNG" is not replaced by the bitmap) and returns the first found.
// Each step opens the clipboard for itself (6 tries, 5 ms apart) and closes
// it before the next. A picture always comes back as PNG: "PNG" bytes as
// they are once their header passes the checks decoding makes before any
// pixel (IHDR read here, the pixel cap; no pixel decoded), a bitmap decoded
// by `decode_bitmap` and encoded here (8-bit RGBA, opaque rule applied).
// Errors: "clipboard occupied", "unexpected image layout", "png encode:
// <message>".
ReadOutcome read_clipboard(ClipboardBackend& backend, const BitmapDecoder& decode_bitmap);

// True when the content's owner marked it private (password managers), or
// when the clipboard cannot be opened to look at the markers.
bool is_concealed_clipboard(ClipboardBackend& backend);

}  // namespace qf::app::clipboard
