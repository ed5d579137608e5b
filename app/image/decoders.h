// Internal to app/image: the per-format decoders and shared helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/image/image.h"

namespace qf::app::image::detail {

Result<Image> decode_jpeg(ByteView bytes);
Result<Image> decode_gif(ByteView bytes);
Result<Image> decode_webp(ByteView bytes);

// Width and height from the header of a format, without decoding a pixel;
// none when the header does not give them.
std::optional<ImageSize> webp_size(ByteView bytes);
std::optional<ImageSize> bmp_size(ByteView bytes);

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
// last pass. Fails as decode_png does for the header and the pixel cap.
Result<std::unique_ptr<RowSource>> png_rows(ByteView bytes);

}  // namespace qf::app::image::detail
