// TEMPORARY stub of the image rework's API.
#include <cstring>

#include "app/image/decoders.h"
#include "app/image/image.h"

namespace qf::app::image {

// The size comes from decoding the whole picture, so a picture whose pixels do not decode gives an
// error here too.
Result<PictureHeader> read_picture_header(ByteView bytes) {
  PictureHeader h;
  h.format = sniff_format(bytes);
  auto decoded = decode_image_bytes(bytes);
  if (!decoded) return decoded.error();
  h.size = {decoded->width, decoded->height};
  return h;
}

// For 1000 x 500, px is 2,000,000 bytes, so the first figure is 5,048,576: two RGBA copies and 1
// MiB.
PictureCost picture_work_cost(const PictureHeader& header, PictureWork, std::uint32_t) {
  const std::uint64_t px = std::uint64_t{header.size.width} * header.size.height * 4;
  return {2 * px + (1u << 20), px};
}

std::uint64_t dibv5_bytes(ImageSize size) { return detail::kDibV5HeaderBytes + std::uint64_t{size.width} * size.height * 4; }

// The bitmap is built in its own buffer and copied last, so out is untouched on failure. Its size
// must match exactly; a larger buffer is refused too.
Result<void> decode_png_into_dibv5(ByteView png, std::span<std::uint8_t> out, const std::atomic<bool>* stop) {
  auto dib = decode_png_to_dibv5(png, stop);
  if (!dib) return dib.error();
  if (dib->size() != out.size()) return Error::invalid_argument("bitmap buffer of the wrong size");
  std::memcpy(out.data(), dib->data(), dib->size());
  return {};
}

// The result carries the full picture's size beside the reduced pixels, so src is taken before
// resizing.
Result<Thumbnail> thumbnail_of_dibv5(ByteView dib, std::uint32_t bound, const std::atomic<bool>*) {
  auto img = decode_dib(dib);
  if (!img) return img.error();
  ImageSize src{img->width, img->height};
  ImageSize t = thumbnail_size(src.width, src.height, bound);
  auto r = resize(*img, t.width, t.height);
  if (!r) return r.error();
  return Thumbnail{std::move(*r), src};
}

Bytes filter_png_chunks(Bytes png, bool) { return filter_png_chunks(std::move(png)); }

// The span's length is not passed on: the caller provides room for the whole header.
void write_dibv5_header(std::span<std::uint8_t> dib, ImageSize size) { detail::put_dibv5_header(dib.data(), size.width, size.height); }

}  // namespace qf::app::image
