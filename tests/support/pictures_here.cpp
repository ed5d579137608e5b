/*
 * Calls the image codecs directly in the calling process and passes their results or errors back
 * unchanged.
 */
#include "support/pictures_here.h"

#include "app/image/image.h"

namespace qf::test {

app::clipboard::BitmapDecoder bitmap_decoder_here() {
  return [](app::image::ByteView block) { return app::image::decode_clipboard_dib(block); };
}

Result<app::clipboard::EncodedPicture> encoded_here(const app::clipboard::ClipPicture& picture) {
  namespace image = app::image;
  // PNG input keeps its own bytes and only the bitmap is made from it. Another format is decoded
  // once, so both clipboard forms come from the same pixels.
  if (image::sniff_format(picture.bytes) == image::Format::kPng) {
    auto dib = image::decode_png_to_dibv5(picture.bytes);
    if (!dib) return dib.error();
    return app::clipboard::EncodedPicture{picture.bytes, std::move(*dib)};
  }
  auto decoded = image::decode_image_bytes(picture.bytes);
  if (!decoded) return decoded.error();
  auto png = image::encode_png(*decoded);
  if (!png) return png.error();
  auto dib = image::encode_dibv5(*decoded);
  if (!dib) return dib.error();
  return app::clipboard::EncodedPicture{std::move(*png), std::move(*dib)};
}

}  // namespace qf::test
