// Internal to app/image: the separable resampler behind resize() (the
// program's) and the thumbnails made while a picture is read (the
// decoder's, thumbnails.cpp).
//
// The filter is a triangle (tent): plain bilinear when enlarging, widened to
// the reduction factor when shrinking so that every source pixel contributes
// and thin lines do not vanish or alias. Work happens in premultiplied alpha:
// the colour of a fully transparent pixel must not bleed into its neighbours.
//
// resample() reads its source through `Rows`: a type with kBgra (its pixels
// are BGRA, not RGBA), keep(n) (the most rows it is asked to hold at once)
// and row(y) (row y's pixels; rows are asked for in windows that only move
// down); it may throw RowFailed to end the resampling with that error.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "app/image/decoders.h"

namespace qf::app::image::detail {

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

inline std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }


// The source rows of a picture held whole, RGBA.
struct WholeRows {
  static constexpr bool kBgra = false;
  const std::uint8_t* pixels;
  std::size_t stride;
  void keep(std::size_t) {}
  const std::uint8_t* row(std::uint32_t y) const { return pixels + stride * y; }
};

// A read of a source row failed: resampling ends with its error.
struct RowFailed {
  Error error;
};

// The most a filter's table of weights may take: an eighth of the source's
// pixels, and at least 1 MiB, which no ordinary picture's table reaches.
inline std::uint64_t max_table_bytes(std::uint32_t src_w, std::uint32_t src_h) {
  constexpr std::uint64_t kSmallTable = 1 << 20;
  return std::max(kSmallTable, std::uint64_t{src_w} * src_h * 4 / 8);
}

// The most source pixels a filter's output takes (Filter::widest()): its
// span reaches `radius` either side of its centre, rounded out to whole
// pixels, so at most 2 × radius + 3 of them.
inline std::uint64_t widest_span(std::uint32_t src, std::uint32_t dst) {
  const double scale = static_cast<double>(dst) / src;
  const double radius = scale < 1.0 ? 1.0 / scale : 1.0;
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(2 * radius) + 3, std::max<std::uint64_t>(src, 1));
}

// The most bytes a filter's table of weights takes: it holds one weight a
// source pixel of every output's span, and is not kept past
// max_table_bytes(). Every span reaches at least `radius` pixels, so a
// table of fewer weights than outputs × radius is never had.
inline std::uint64_t table_bytes(std::uint32_t src, std::uint32_t dst, std::uint64_t max_table) {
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

}  // namespace qf::app::image::detail
