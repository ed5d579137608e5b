// Thumbnail sizes and resizing a picture held whole (the resampler is in
// resample.h).
#include "app/image/resample.h"

namespace qf::app::image {

using detail::max_table_bytes;
using detail::resample;
using detail::table_bytes;
using detail::WholeRows;
using detail::widest_span;

// The tighter side sets one scale for both, so proportions hold: 4000 x 3000 with a bound of 256
// gives min(0.064, 0.0853) and so 256 x 192. The scale may exceed 1, so a picture smaller than the
// bound grows. An empty picture gives 0 x 0.
ImageSize thumbnail_size(std::uint32_t width, std::uint32_t height, std::uint32_t bound) {
  if (width == 0 || height == 0) return {0, 0};
  const double scale = std::min(static_cast<double>(bound) / width, static_cast<double>(bound) / height);
  auto side = [scale](std::uint32_t v) {
    const double r = std::round(v * scale);  // halves away from zero
    // A long thin picture keeps at least one pixel: 4000 x 3 at 256 has a height of 0.192, which
    // rounds to 0 and becomes 1.
    return r < 1.0 ? std::uint32_t{1} : static_cast<std::uint32_t>(r);
  };
  return {side(width), side(height)};
}

std::uint64_t detail::resample_bytes(ImageSize source, ImageSize target, bool streamed) {
  // As resample() sizes what it allocates; each vector's block counted with
  // malloc's 16 bytes.
  constexpr std::uint64_t kBlock = 16;
  constexpr std::uint64_t kSpanBytes = 40;  // Filter::Span
  const std::uint64_t src_w = source.width;
  const std::uint64_t src_h = source.height;
  // The pass order that leaves the smaller intermediate picture; a tie goes to the horizontal
  // pass.
  const bool x_first = std::uint64_t{target.width} * src_h <= src_w * target.height;
  const std::uint64_t mid_w = x_first ? target.width : src_w;
  const std::uint64_t widest_x = widest_span(source.width, target.width);
  const std::uint64_t widest_y = widest_span(source.height, target.height);
  const std::uint64_t max_table = max_table_bytes(source.width, source.height);
  std::uint64_t total = kSpanBytes * (std::uint64_t{target.width} + target.height) + 2 * kBlock;
  total += table_bytes(source.width, target.width, max_table) + table_bytes(source.height, target.height, max_table) +
           2 * kBlock;
  total += (widest_x + widest_y) * sizeof(float) + 2 * kBlock;
  if (streamed) {
    // With the horizontal pass first, one source row at a time is enough; otherwise the vertical
    // filter needs its widest window of source rows at once.
    const std::uint64_t rows = x_first ? 1 : widest_y;
    total += rows * (src_w * 4 + sizeof(std::int64_t)) + 2 * kBlock;
  }
  const std::uint64_t mid_rows = x_first ? widest_y : 1;
  total += mid_rows * (mid_w * 4 * sizeof(float) + sizeof(std::int64_t)) + 2 * kBlock;
  total += std::uint64_t{target.width} * target.height * 4 + std::uint64_t{target.width} * 4 * sizeof(float) +
           2 * kBlock;
  return total;
}

Result<Image> resize(const Image& image, std::uint32_t width, std::uint32_t height) {
  if (image.width == 0 || image.height == 0 || width == 0 || height == 0) {
    return Error::invalid_argument("image has no pixels");
  }
  // The resampler reads through a bare pointer and a stride, so the buffer has to match the stated
  // size exactly. The product is taken in 64 bits so that it does not wrap at 32.
  if (image.pixels.size() != std::uint64_t{image.width} * image.height * 4) {
    return Error::invalid_argument("pixel buffer does not match the image size");
  }
  if (!fits_pixel_cap(width, height)) return detail::too_large(width, height);
  if (width == image.width && height == image.height) return image;
  WholeRows rows{image.pixels.data(), std::size_t{image.width} * 4};
  return resample(image.width, image.height, rows, width, height, nullptr);
}

// An empty image yields a 0 x 0 size here, which resize() turns into an error.
Result<Image> make_thumbnail(const Image& image) {
  const ImageSize size = thumbnail_size(image.width, image.height);
  return resize(image, size.width, size.height);
}

}  // namespace qf::app::image
