// Internal to app/image: the per-format decoders and shared helpers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/image/image.h"

namespace qf::app::image::detail {

// A JPEG decoded at 1/scale of its size (scale 1, 2, 4 or 8; each side
// rounded up), as libjpeg scales while it decodes: a reduced picture costs
// the memory of its own pixels only. `source`, when given, gets the
// picture's full size.
Result<Image> decode_jpeg(ByteView bytes, const std::atomic<bool>* stop, unsigned scale = 1,
                          ImageSize* source = nullptr);
Result<Image> decode_gif(ByteView bytes, const std::atomic<bool>* stop);
// A WebP decoded whole, or a still one scaled by libwebp to `scaled` while
// it decodes (an animation is always decoded whole: its first frame sits
// somewhere on its canvas).
Result<Image> decode_webp(ByteView bytes, const std::atomic<bool>* stop, std::optional<ImageSize> scaled = {});

// Width and height from the header of a format, without decoding a pixel;
// none when the header does not give them.
std::optional<ImageSize> jpeg_size(ByteView bytes);
std::optional<ImageSize> webp_size(ByteView bytes);
std::optional<ImageSize> bmp_size(ByteView bytes);

// What a decoder allocates besides the picture's pixels, read from the
// header: a JPEG decoded in several scans keeps every coefficient of the
// picture (2 bytes each, 64 a block) until its last scan; a lossless WebP
// is decoded into a whole picture of its own before it is converted; libpng
// keeps two rows (the one read and the one before it, for the filters) at
// the depth its transforms work in, which for a picture of one row is the
// picture twice. 0 for the others, whose working memory is a few rows.
std::uint64_t png_working_bytes(ByteView bytes);
std::uint64_t jpeg_working_bytes(ByteView bytes);
std::uint64_t webp_working_bytes(ByteView bytes);

// The error of a decoding ended by its stop flag.
Error stopped();

// True once the stop flag is set; never for no flag.
inline bool stop_requested(const std::atomic<bool>* stop) {
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

// The error for a picture above the pixel cap, naming its size.
Error too_large(std::uint64_t width, std::uint64_t height);

// A zero-filled RGBA buffer for width × height, or an error when the size is
// empty or above the cap (checked before anything is allocated).
Result<Image> allocate_image(std::uint64_t width, std::uint64_t height);

// Makes `buffer` `size` zero bytes; false when memory runs out. For code
// between a C library's setjmp and longjmp, where no exception may pass.
bool resize_buffer(Bytes* buffer, std::size_t size) noexcept;

// The BITMAPV5HEADER in front of every DIB encode_dibv5 makes, and the
// header itself written at `out` for a width × height picture.
inline constexpr std::size_t kDibV5HeaderBytes = 124;
void put_dibv5_header(std::uint8_t* out, std::uint32_t width, std::uint32_t height);

// The rows of a picture as RGBA, read one at a time, top to bottom.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual ImageSize size() const = 0;
  // Fills `row` (width × 4 bytes) with the next row.
  virtual Result<void> next(std::uint8_t* row) = 0;
};

// A PNG's rows, read as they are asked for: never the whole picture in
// memory. None for an interlaced PNG, whose rows come whole only after the
// last pass. Fails as decode_png does for the header and the pixel cap; a
// row asked for once the stop flag is set fails with stopped().
Result<std::unique_ptr<RowSource>> png_rows(ByteView bytes, const std::atomic<bool>* stop);

}  // namespace qf::app::image::detail
