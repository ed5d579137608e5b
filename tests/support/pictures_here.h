// Pictures decoded in the test's own process, where the program would ask
// its picture decoder: a clipboard bitmap's pixels, and a picture's two
// clipboard forms. Tests set up what the device's decoder would make.
#pragma once

#include "app/clipboard/content.h"
#include "app/clipboard/reader.h"
#include "app/clipboard/writer.h"
#include "core/result.h"

namespace qf::test {

// image::decode_clipboard_dib, as a BitmapDecoder.
app::clipboard::BitmapDecoder bitmap_decoder_here();

// The PNG (the bytes as they are when they are PNG, else encoded) and the
// bitmap of a picture; an error when it does not decode.
Result<app::clipboard::EncodedPicture> encoded_here(const app::clipboard::ClipPicture& picture);

}  // namespace qf::test
