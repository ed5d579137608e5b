// Thumbnails of picture bytes, made while the picture is read: the
// decoder's side, linked with the readers it calls.
#include "app/image/resample.h"

namespace qf::app::image {
namespace {

using detail::resample;
using detail::RowFailed;
using detail::WholeRows;

// The source rows of a DIBV5 bitmap: bottom-up, BGRA.
struct BitmapRows {
  static constexpr bool kBgra = true;
  const std::uint8_t* rows;  // the bitmap's first row: the picture's last
  std::size_t stride;
  std::uint32_t height;
  void keep(std::size_t) {}
  const std::uint8_t* row(std::uint32_t y) const { return rows + stride * (height - 1 - y); }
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

}  // namespace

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
