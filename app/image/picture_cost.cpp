// What a work on a picture costs, from its header alone: the pixels it
// hands out, the working memory of the decoder that makes them (worked out
// beside each decoder, as it sizes its buffers), the resampler's, and the
// pixels the decoding walks.
#include <algorithm>

#include "app/image/decoders.h"
#include "app/image/image.h"

namespace qf::app::image {
namespace {

std::uint64_t rgba_bytes(ImageSize size) { return std::uint64_t{size.width} * size.height * 4; }

// What the picture's decoder holds besides the `out`-sized pixels it hands
// out.
std::uint64_t decoder_bytes(const PictureHeader& header, ImageSize out) {
  switch (header.format) {
    case Format::kPng: return detail::png_working_bytes(header);
    case Format::kJpeg: return detail::jpeg_working_bytes(header, out);
    case Format::kGif: return detail::gif_working_bytes(header);
    case Format::kWebp: return detail::webp_working_bytes(header, out);
    case Format::kBmp: return detail::bmp_working_bytes(header);
    case Format::kUnknown: break;
  }
  return 0;
}

// The size a decoder hands out for a thumbnail (see thumbnail_of()): a JPEG
// reduced by libjpeg, a still WebP scaled by libwebp when that is a
// reduction, the others whole.
ImageSize decoded_for_thumbnail(const PictureHeader& header, ImageSize thumbnail, std::uint32_t bound) {
  const ImageSize size = header.size;
  if (header.format == Format::kJpeg) {
    const unsigned scale = detail::jpeg_thumbnail_scale(size, bound);
    return ImageSize{(size.width + scale - 1) / scale, (size.height + scale - 1) / scale};
  }
  if (header.format == Format::kWebp && !header.animated && thumbnail.width <= size.width &&
      thumbnail.height <= size.height) {
    return thumbnail;
  }
  return size;
}

std::uint64_t thumbnail_memory(const PictureHeader& header, std::uint32_t bound) {
  const ImageSize thumbnail = thumbnail_size(header.size.width, header.size.height, bound);
  // A PNG that is not interlaced is read a few rows at a time.
  if (header.format == Format::kPng && !header.interlaced && thumbnail != header.size) {
    return detail::png_working_bytes(header) + detail::resample_bytes(header.size, thumbnail, /*streamed=*/true);
  }
  const ImageSize decoded = decoded_for_thumbnail(header, thumbnail, bound);
  std::uint64_t total = rgba_bytes(decoded) + decoder_bytes(header, decoded);
  if (decoded != thumbnail) total += detail::resample_bytes(decoded, thumbnail, /*streamed=*/false);
  return total;
}

std::uint64_t pixels_memory(const PictureHeader& header) {
  return rgba_bytes(header.size) + decoder_bytes(header, header.size);
}

std::uint64_t bitmap_memory(const PictureHeader& header, std::uint32_t bound) {
  const ImageSize thumbnail = thumbnail_size(header.size.width, header.size.height, bound);
  // A PNG is decoded straight into the bitmap; another picture whole first.
  std::uint64_t total = dibv5_bytes(header.size) +
                        (header.format == Format::kPng ? detail::png_working_bytes(header) : pixels_memory(header));
  // The thumbnail is resampled from the bitmap's own rows.
  total += thumbnail != header.size ? detail::resample_bytes(header.size, thumbnail, /*streamed=*/false)
                                    : rgba_bytes(thumbnail);
  return total;
}

}  // namespace

PictureCost picture_work_cost(const PictureHeader& header, PictureWork work, std::uint32_t thumbnail_bound) {
  if (header.format == Format::kUnknown) return PictureCost{kMaxPixelBytes, kMaxPixelBytes};
  PictureCost cost;
  switch (work) {
    case PictureWork::kThumbnail: cost.memory = thumbnail_memory(header, thumbnail_bound); break;
    case PictureWork::kPixels: cost.memory = pixels_memory(header); break;
    case PictureWork::kDibV5: cost.memory = bitmap_memory(header, thumbnail_bound); break;
  }
  // Every work decodes every pixel: a JPEG reduced to an eighth still walks
  // all its blocks, a PNG read by rows inflates every row, and a GIF's
  // frame is decoded whole even where it reaches past its screen.
  cost.work = rgba_bytes(header.size);
  if (header.format == Format::kGif) cost.work = std::max(cost.work, rgba_bytes({header.frame.width, header.frame.height}));
  return cost;
}

}  // namespace qf::app::image
