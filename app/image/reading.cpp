// The header reading and the decoding that pick a picture's reader by its
// leading bytes or by the format a file name gives: the decoder's side.
#include "app/image/decoders.h"

namespace qf::app::image {

Result<PictureHeader> read_picture_header(ByteView bytes) {
  switch (sniff_format(bytes)) {
    case Format::kPng: return detail::read_png_picture(bytes);
    case Format::kJpeg: return detail::read_jpeg_picture(bytes);
    case Format::kGif: return detail::read_gif_picture(bytes);
    case Format::kWebp: return detail::read_webp_picture(bytes);
    case Format::kBmp: return detail::read_bmp_picture(bytes);
    case Format::kUnknown: break;
  }
  return Error::unsupported("unknown image format");
}

Result<Image> decode_image_bytes(ByteView bytes) { return decode_image_as(sniff_format(bytes), bytes, nullptr); }

Result<Image> decode_image_bytes(ByteView bytes, const std::atomic<bool>* stop) {
  return decode_image_as(sniff_format(bytes), bytes, stop);
}

Result<Image> decode_image_as(Format format, ByteView bytes, const std::atomic<bool>* stop) {
  switch (format) {
    case Format::kPng: return decode_png(bytes, stop);
    case Format::kJpeg: return detail::decode_jpeg(bytes, stop);
    case Format::kGif: return detail::decode_gif(bytes, stop);
    case Format::kWebp: return detail::decode_webp(bytes, stop);
    case Format::kBmp: return decode_bmp(bytes);
    case Format::kUnknown: break;
  }
  return Error::unsupported("unknown image format");
}

}  // namespace qf::app::image
