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

// The source pixels that each output pixel along one axis is made of, and
// their weights. The weights of every output together number about twice
// the source's side (each source pixel falls under two tents), and are kept
// in one table when that is small beside the picture; for a very long side
// on a very thin picture (1 x 100,000,000: 800 MB of weights for 400 MB
// of pixels) they are worked out again where they are used, from the
// sums kept per output, to the same values.
class Filter {
 public:
  Filter(std::uint32_t src, std::uint32_t dst, std::uint64_t max_table_bytes)
      : scale_(static_cast<double>(dst) / src), radius_(scale_ < 1.0 ? 1.0 / scale_ : 1.0),
        spans_(dst) {
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < dst; ++i) {
      Span& span = spans_[i];
      const double center = (i + 0.5) / scale_;
      const auto lo = static_cast<std::int64_t>(std::floor(center - radius_));
      const auto hi = static_cast<std::int64_t>(std::ceil(center + radius_));
      const std::int64_t first = std::max<std::int64_t>(lo, 0);
      const std::int64_t last = std::min<std::int64_t>(hi, std::int64_t{src} - 1);
      span.first = static_cast<std::uint32_t>(first);
      span.count = static_cast<std::uint32_t>(std::max<std::int64_t>(last - first + 1, 0));
      for (std::int64_t j = first; j <= last; ++j) span.sum += tent(center, j);
      if (span.sum <= 0) {  // cannot happen with the ranges above; nearest pixel then
        span.first = static_cast<std::uint32_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(center), 0, src - 1));
        span.count = 1;
        span.nearest = true;
      }
      span.at = total;
      total += span.count;
      widest_ = std::max<std::size_t>(widest_, span.count);
    }
    if (total * sizeof(float) > max_table_bytes) return;
    table_.resize(static_cast<std::size_t>(total));
    for (std::uint32_t i = 0; i < dst; ++i) fill(i, table_.data() + spans_[i].at);
  }

  std::uint32_t first(std::uint32_t i) const { return spans_[i].first; }
  std::uint32_t count(std::uint32_t i) const { return spans_[i].count; }
  std::size_t widest() const { return widest_; }

  // The weights of output i: from the table, or worked out into
  // `scratch` (widest() floats) when there is none.
  const float* weights(std::uint32_t i, float* scratch) const {
    if (!table_.empty()) return table_.data() + spans_[i].at;
    fill(i, scratch);
    return scratch;
  }

 private:
  struct Span {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    double sum = 0;
    std::uint64_t at = 0;  // where its weights start in the table
    bool nearest = false;
  };

  double tent(double center, std::int64_t j) const {
    return std::max(0.0, 1.0 - std::abs((j + 0.5 - center) / radius_));
  }

  void fill(std::uint32_t i, float* out) const {
    const Span& span = spans_[i];
    if (span.nearest) {
      out[0] = 1.0f;
      return;
    }
    // Each weight is rounded to a float before it is divided by the sum,
    // as the weights always were: the pixels come out the same whichever
    // way the weights are had.
    const double center = (i + 0.5) / scale_;
    for (std::uint32_t k = 0; k < span.count; ++k) {
      const float w = static_cast<float>(tent(center, std::int64_t{span.first} + k));
      out[k] = static_cast<float>(w / span.sum);
    }
  }

  double scale_;
  double radius_;
  std::vector<Span> spans_;
  std::size_t widest_ = 1;
  std::vector<float> table_;
};

// One row of a resampling pass along one axis: the pixels (0..out_w, y) of
// the pass's premultiplied float output. get(x, y, out) yields a
// premultiplied pixel of the pass's input; `scratch` holds the weights of
// one output when the filter keeps no table.
template <class Get>
void resample_row(float* out, std::uint32_t out_w, std::uint32_t y, bool along_x, const Filter& filter,
                  float* scratch, Get get) {
  float px[4];
  const float* down = along_x ? nullptr : filter.weights(y, scratch);
  for (std::uint32_t x = 0; x < out_w; ++x) {
    const std::uint32_t i = along_x ? x : y;
    const float* w = along_x ? filter.weights(x, scratch) : down;
    const std::uint32_t first = filter.first(i);
    const std::uint32_t count = filter.count(i);
    float acc[4] = {0, 0, 0, 0};
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint32_t j = first + k;
      if (along_x) get(j, y, px); else get(x, j, px);
      for (int c = 0; c < 4; ++c) acc[c] += w[k] * px[c];
    }
    std::copy(acc, acc + 4, out + std::size_t{x} * 4);
  }
}

// The rows of the first pass's output, made as the second pass asks for
// them and kept only while it may ask again. The second pass's windows
// only move down, so a ring as tall as the widest window holds every row
// it still needs: a large picture's intermediate (240 columns of floats for
// each of its rows, 42 MB for 11000 rows) is never whole in memory.
template <class Make>
class RowRing {
 public:
  RowRing(std::uint32_t width, std::size_t rows, Make make)
      : width_(width), rows_(std::max<std::size_t>(rows, 1)), held_(rows_, kNone),
        data_(rows_ * width * 4), make_(std::move(make)) {}

  const float* row(std::uint32_t y) {
    const std::size_t slot = y % rows_;
    float* out = data_.data() + slot * width_ * 4;
    if (held_[slot] != y) {
      make_(out, y);
      held_[slot] = y;
    }
    return out;
  }

 private:
  static constexpr std::int64_t kNone = -1;
  std::size_t width_;
  std::size_t rows_;
  std::vector<std::int64_t> held_;
  std::vector<float> data_;
  Make make_;
};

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

namespace {

// The source rows of a picture held whole, RGBA.
struct WholeRows {
  static constexpr bool kBgra = false;
  const std::uint8_t* pixels;
  std::size_t stride;
  void keep(std::size_t) {}
  const std::uint8_t* row(std::uint32_t y) const { return pixels + stride * y; }
};

// The source rows of a DIBV5 bitmap: bottom-up, BGRA.
struct BitmapRows {
  static constexpr bool kBgra = true;
  const std::uint8_t* rows;  // the bitmap's first row: the picture's last
  std::size_t stride;
  std::uint32_t height;
  void keep(std::size_t) {}
  const std::uint8_t* row(std::uint32_t y) const { return rows + stride * (height - 1 - y); }
};

// A read of a source row failed: resampling ends with its error.
struct RowFailed {
  Error error;
};

// The source rows of a picture read as they are asked for: the resampler
// asks for them in windows that only move down, so a ring as tall as the
// widest window (keep()) holds every row it still needs.
class StreamedRows {
 public:
  static constexpr bool kBgra = false;
  explicit StreamedRows(detail::RowSource& source) : source_(source), stride_(std::size_t{source.size().width} * 4) {}

  void keep(std::size_t rows) {
    rows_ = std::max<std::size_t>(rows, 1);
    data_.assign(rows_ * stride_, 0);
    held_.assign(rows_, kNone);
  }

  const std::uint8_t* row(std::uint32_t y) {
    if (y == last_y_) return last_;
    while (read_ <= y) {
      const std::size_t slot = read_ % rows_;
      auto next = source_.next(data_.data() + slot * stride_);
      if (!next) throw RowFailed{next.error()};
      held_[slot] = read_;
      ++read_;
    }
    const std::size_t slot = y % rows_;
    if (held_[slot] != y) throw RowFailed{Error::internal("picture rows asked for out of order")};
    last_y_ = y;
    last_ = data_.data() + slot * stride_;
    return last_;
  }

 private:
  static constexpr std::int64_t kNone = -1;
  detail::RowSource& source_;
  std::size_t stride_;
  std::size_t rows_ = 1;
  std::vector<std::uint8_t> data_;
  std::vector<std::int64_t> held_;
  std::int64_t read_ = 0;
  std::int64_t last_y_ = kNone;
  const std::uint8_t* last_ = nullptr;
};

// The most a filter's table of weights may take: an eighth of the source's
// pixels, and at least 1 MiB, which no ordinary picture's table reaches.
std::uint64_t max_table_bytes(std::uint32_t src_w, std::uint32_t src_h) {
  constexpr std::uint64_t kSmallTable = 1 << 20;
  return std::max(kSmallTable, std::uint64_t{src_w} * src_h * 4 / 8);
}

// The most source pixels a filter's output takes (Filter::widest()): its
// span reaches `radius` either side of its centre, rounded out to whole
// pixels, so at most 2 × radius + 3 of them.
std::uint64_t widest_span(std::uint32_t src, std::uint32_t dst) {
  const double scale = static_cast<double>(dst) / src;
  const double radius = scale < 1.0 ? 1.0 / scale : 1.0;
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(2 * radius) + 3, std::max<std::uint64_t>(src, 1));
}

// The most bytes a filter's table of weights takes: it holds one weight a
// source pixel of every output's span, and is not kept past
// max_table_bytes(). Every span reaches at least `radius` pixels, so a
// table of fewer weights than outputs × radius is never had.
std::uint64_t table_bytes(std::uint32_t src, std::uint32_t dst, std::uint64_t max_table) {
  const double scale = static_cast<double>(dst) / src;
  const auto radius = static_cast<std::uint64_t>(scale < 1.0 ? 1.0 / scale : 1.0);
  if (std::uint64_t{dst} * radius * sizeof(float) > max_table) return 0;
  return std::min(std::uint64_t{dst} * widest_span(src, dst) * sizeof(float), max_table);
}

// The stop flag is looked at for each row either pass makes: a picture
// at the pixel cap takes a second or more.
template <class Rows>
Result<Image> resample(std::uint32_t src_w, std::uint32_t src_h, Rows& rows, std::uint32_t width,
                       std::uint32_t height, const std::atomic<bool>* stop) {
  // The first pass makes the target size along its axis and keeps the
  // source size along the other; it runs along the axis reduced the most,
  // which leaves the second pass the fewer pixels to read.
  const bool x_first = std::uint64_t{width} * src_h <= std::uint64_t{src_w} * height;
  const std::uint64_t mid_w = x_first ? width : src_w;
  const std::uint64_t mid_h = x_first ? src_h : height;
  if (!fits_pixel_cap(mid_w, mid_h)) return detail::too_large(mid_w, mid_h);

  try {
    const std::uint64_t table = max_table_bytes(src_w, src_h);
    const Filter filter_x(src_w, width, table);
    const Filter filter_y(src_h, height, table);
    // One scratch row of weights per filter: a row of the second pass asks
    // for rows of the first while its own weights are in use.
    std::vector<float> scratch_x(filter_x.widest());
    std::vector<float> scratch_y(filter_y.widest());
    // Across first, each first-pass row reads its one source row; down
    // first, it reads a window of source rows.
    rows.keep(x_first ? 1 : filter_y.widest());
    auto get_source = [&rows](std::uint32_t x, std::uint32_t y, float* px) {
      constexpr int kRed = Rows::kBgra ? 2 : 0;
      constexpr int kBlue = 2 - kRed;
      const std::uint8_t* p = rows.row(y) + std::size_t{x} * 4;
      const float a = p[3] / 255.0f;
      px[0] = p[kRed] * a;
      px[1] = p[1] * a;
      px[2] = p[kBlue] * a;
      px[3] = p[3];
    };
    const auto mw = static_cast<std::uint32_t>(mid_w);
    const Filter& first_filter = x_first ? filter_x : filter_y;
    // Across first, the second pass reads a window of rows down; down
    // first, it reads the one row it fills.
    RowRing mid(mw, x_first ? filter_y.widest() : 1, [&](float* row, std::uint32_t y) {
      if (detail::stop_requested(stop)) throw RowFailed{detail::stopped()};
      resample_row(row, mw, y, x_first, first_filter, x_first ? scratch_x.data() : scratch_y.data(), get_source);
    });
    auto get_mid = [&mid](std::uint32_t x, std::uint32_t y, float* px) { std::copy_n(mid.row(y) + std::size_t{x} * 4, 4, px); };

    Image out;
    out.width = width;
    out.height = height;
    out.pixels.resize(std::size_t{width} * height * 4);
    std::vector<float> done(std::size_t{width} * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
      if (detail::stop_requested(stop)) throw RowFailed{detail::stopped()};
      resample_row(done.data(), width, y, !x_first, x_first ? filter_y : filter_x,
                   x_first ? scratch_y.data() : scratch_x.data(), get_mid);
      std::uint8_t* row = out.pixels.data() + std::size_t{y} * width * 4;
      for (std::size_t i = 0; i < done.size(); i += 4) {
        const float a = done[i + 3];
        const std::uint8_t alpha = to_byte(a);
        row[i + 3] = alpha;
        if (alpha == 0) continue;  // colour of a transparent pixel stays 0
        const float unmul = 255.0f / a;
        for (int c = 0; c < 3; ++c) row[i + c] = to_byte(done[i + c] * unmul);
      }
    }
    return out;
  } catch (const std::bad_alloc&) {
    return Error::internal("out of memory");
  } catch (const RowFailed& failed) {
    return failed.error;
  }
}

}  // namespace

std::uint64_t detail::resample_bytes(ImageSize source, ImageSize target, bool streamed) {
  // As resample() sizes what it allocates; each vector's block counted with
  // malloc's 16 bytes.
  constexpr std::uint64_t kBlock = 16;
  constexpr std::uint64_t kSpanBytes = 40;  // Filter::Span
  const std::uint64_t src_w = source.width;
  const std::uint64_t src_h = source.height;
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
  if (image.pixels.size() != std::uint64_t{image.width} * image.height * 4) {
    return Error::invalid_argument("pixel buffer does not match the image size");
  }
  if (!fits_pixel_cap(width, height)) return detail::too_large(width, height);
  if (width == image.width && height == image.height) return image;
  WholeRows rows{image.pixels.data(), std::size_t{image.width} * 4};
  return resample(image.width, image.height, rows, width, height, nullptr);
}

Result<Image> make_thumbnail(const Image& image) {
  const ImageSize size = thumbnail_size(image.width, image.height);
  return resize(image, size.width, size.height);
}

namespace {

Result<Thumbnail> fitted(Result<Image> decoded, ImageSize source, std::uint32_t bound,
                         const std::atomic<bool>* stop) {
  if (!decoded) return decoded.error();
  const ImageSize size = thumbnail_size(source.width, source.height, bound);
  if (decoded->width == size.width && decoded->height == size.height) return Thumbnail{std::move(*decoded), source};
  if (decoded->width == 0 || decoded->height == 0 || size.width == 0 || size.height == 0) {
    return Error::invalid_argument("image has no pixels");
  }
  WholeRows rows{decoded->pixels.data(), std::size_t{decoded->width} * 4};
  auto small = resample(decoded->width, decoded->height, rows, size.width, size.height, stop);
  if (!small) return small.error();
  return Thumbnail{std::move(*small), source};
}

}  // namespace

Result<Thumbnail> thumbnail_of(ByteView bytes, std::uint32_t bound, const std::atomic<bool>* stop) {
  switch (sniff_format(bytes)) {
    case Format::kPng: {
      auto rows = detail::png_rows(bytes, stop);
      if (!rows) return rows.error();
      if (*rows) {
        const ImageSize source = (*rows)->size();
        const ImageSize size = thumbnail_size(source.width, source.height, bound);
        // A picture already of its thumbnail's size is small: read whole below.
        if (size != source) {
          StreamedRows streamed(**rows);
          auto small = resample(source.width, source.height, streamed, size.width, size.height, stop);
          if (!small) return small.error();
          return Thumbnail{std::move(*small), source};
        }
      }
      break;
    }
    case Format::kJpeg: {
      ImageSize source;
      auto decoded = detail::decode_jpeg(bytes, stop, bound, &source);
      return fitted(std::move(decoded), source, bound, stop);
    }
    case Format::kWebp: {
      ImageSize source;
      auto decoded = detail::decode_webp(bytes, stop, bound, &source);
      return fitted(std::move(decoded), source, bound, stop);
    }
    default: break;
  }
  auto decoded = decode_image_bytes(bytes, stop);
  if (!decoded) return decoded.error();
  const ImageSize source{decoded->width, decoded->height};
  return fitted(std::move(decoded), source, bound, stop);
}

Result<Thumbnail> thumbnail_of_dibv5(ByteView dib, std::uint32_t bound, const std::atomic<bool>* stop) {
  auto source = detail::dibv5_size(dib);
  if (!source) return source.error();
  const ImageSize size = thumbnail_size(source->width, source->height, bound);
  BitmapRows rows{dib.data() + detail::kDibV5HeaderBytes, std::size_t{source->width} * 4, source->height};
  if (size == *source) {
    // Of its thumbnail's size already: its pixels, turned the right way.
    auto image = detail::allocate_image(size.width, size.height);
    if (!image) return image.error();
    for (std::uint32_t y = 0; y < size.height; ++y) {
      const std::uint8_t* from = rows.row(y);
      std::uint8_t* to = image->pixels.data() + rows.stride * y;
      for (std::size_t x = 0; x < rows.stride; x += 4) {
        to[x] = from[x + 2];
        to[x + 1] = from[x + 1];
        to[x + 2] = from[x];
        to[x + 3] = from[x + 3];
      }
    }
    return Thumbnail{std::move(*image), *source};
  }
  auto small = resample(source->width, source->height, rows, size.width, size.height, stop);
  if (!small) return small.error();
  return Thumbnail{std::move(*small), *source};
}

}  // namespace qf::app::image
