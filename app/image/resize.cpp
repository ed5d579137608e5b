// Thumbnail sizes and a separable resampler.
//
// The filter is a triangle (tent): plain bilinear when enlarging, widened to
// the reduction factor when shrinking so that every source pixel contributes
// and thin lines do not vanish or alias. Work happens in premultiplied alpha:
// the colour of a fully transparent pixel must not bleed into its neighbours.
#include <algorithm>
#include <cmath>
#include <new>

#include "app/image/decoders.h"

namespace qf::app::image {
namespace {

struct Taps {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

std::vector<Taps> make_taps(std::uint32_t src, std::uint32_t dst) {
  const double scale = static_cast<double>(dst) / src;
  const double radius = scale < 1.0 ? 1.0 / scale : 1.0;
  std::vector<Taps> taps(dst);
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double center = (i + 0.5) / scale;
    const auto lo = static_cast<std::int64_t>(std::floor(center - radius));
    const auto hi = static_cast<std::int64_t>(std::ceil(center + radius));
    const std::int64_t first = std::max<std::int64_t>(lo, 0);
    const std::int64_t last = std::min<std::int64_t>(hi, std::int64_t{src} - 1);
    Taps& t = taps[i];
    t.first = static_cast<std::uint32_t>(first);
    double sum = 0;
    for (std::int64_t j = first; j <= last; ++j) {
      const double w = std::max(0.0, 1.0 - std::abs((j + 0.5 - center) / radius));
      t.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    if (sum <= 0) {  // cannot happen with the ranges above; nearest pixel then
      t.first = static_cast<std::uint32_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(center), 0, src - 1));
      t.weights.assign(1, 1.0f);
      continue;
    }
    for (float& w : t.weights) w = static_cast<float>(w / sum);
  }
  return taps;
}

// Resamples along one axis into a premultiplied float buffer of out_w ×
// out_h pixels. get(x, y, out) yields a premultiplied source pixel.
template <class Get>
std::vector<float> resample(std::uint32_t out_w, std::uint32_t out_h, bool along_x, const std::vector<Taps>& taps,
                            Get get) {
  std::vector<float> out(std::size_t{out_w} * out_h * 4);
  float px[4];
  for (std::uint32_t y = 0; y < out_h; ++y) {
    for (std::uint32_t x = 0; x < out_w; ++x) {
      const Taps& t = taps[along_x ? x : y];
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const auto j = static_cast<std::uint32_t>(t.first + k);
        if (along_x) get(j, y, px); else get(x, j, px);
        for (int c = 0; c < 4; ++c) acc[c] += t.weights[k] * px[c];
      }
      std::copy(acc, acc + 4, out.begin() + (std::size_t{y} * out_w + x) * 4);
    }
  }
  return out;
}

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

ImageSize thumbnail_size(std::uint32_t width, std::uint32_t height, std::uint32_t bound) {
  if (width == 0 || height == 0) return {0, 0};
  const double scale = std::min(static_cast<double>(bound) / width, static_cast<double>(bound) / height);
  auto side = [scale](std::uint32_t v) {
    const double r = std::round(v * scale);  // halves away from zero
    return r < 1.0 ? std::uint32_t{1} : static_cast<std::uint32_t>(r);
  };
  return {side(width), side(height)};
}

Result<Image> resize(const Image& image, std::uint32_t width, std::uint32_t height) {
  if (image.width == 0 || image.height == 0 || width == 0 || height == 0) {
    return Error::invalid_argument("image has no pixels");
  }
  if (image.pixels.size() != std::uint64_t{image.width} * image.height * 4) {
    return Error::invalid_argument("pixel buffer does not match the image size");
  }
  if (!fits_pixel_cap(width, height)) return detail::too_large(width, height);
  if (width == image.width && height == image.height) return image;

  // The intermediate picture has the target size along the first axis and
  // the source size along the other; take the order that keeps it smaller.
  const bool x_first = std::uint64_t{width} * image.height <= std::uint64_t{image.width} * height;
  const std::uint64_t mid_w = x_first ? width : image.width;
  const std::uint64_t mid_h = x_first ? image.height : height;
  if (!fits_pixel_cap(mid_w, mid_h)) return detail::too_large(mid_w, mid_h);

  try {
    const auto taps_x = make_taps(image.width, width);
    const auto taps_y = make_taps(image.height, height);
    const std::uint8_t* src = image.pixels.data();
    const std::uint32_t src_w = image.width;
    auto get_source = [src, src_w](std::uint32_t x, std::uint32_t y, float* px) {
      const std::uint8_t* p = src + (std::size_t{y} * src_w + x) * 4;
      const float a = p[3] / 255.0f;
      px[0] = p[0] * a;
      px[1] = p[1] * a;
      px[2] = p[2] * a;
      px[3] = p[3];
    };
    const auto mid = resample(static_cast<std::uint32_t>(mid_w), static_cast<std::uint32_t>(mid_h), x_first,
                              x_first ? taps_x : taps_y, get_source);
    const auto mw = static_cast<std::uint32_t>(mid_w);
    auto get_mid = [&mid, mw](std::uint32_t x, std::uint32_t y, float* px) {
      std::copy_n(mid.begin() + (std::size_t{y} * mw + x) * 4, 4, px);
    };
    const auto done = resample(width, height, !x_first, x_first ? taps_y : taps_x, get_mid);

    Image out;
    out.width = width;
    out.height = height;
    out.pixels.resize(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
      const float a = done[i + 3];
      const std::uint8_t alpha = to_byte(a);
      out.pixels[i + 3] = alpha;
      if (alpha == 0) continue;  // colour of a transparent pixel stays 0
      const float unmul = 255.0f / a;
      for (int c = 0; c < 3; ++c) out.pixels[i + c] = to_byte(done[i + c] * unmul);
    }
    return out;
  } catch (const std::bad_alloc&) {
    return Error::internal("out of memory");
  }
}

Result<Image> make_thumbnail(const Image& image) {
  const ImageSize size = thumbnail_size(image.width, image.height);
  return resize(image, size.width, size.height);
}

}  // namespace qf::app::image
