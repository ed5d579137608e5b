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

// A JPEG decoded whole or, when `fit` is not 0, at the largest of libjpeg's
// reductions (1/2 to 1/8; each side rounded up) that leaves it at least the
// size of its thumbnail fitted into `fit`, chosen from the size
// jpeg_read_header read in this same decompression: a reduced picture
// costs the memory of its own pixels only. `source`, when given, gets the
// picture's full size.
Result<Image> decode_jpeg(ByteView bytes, const std::atomic<bool>* stop, std::uint32_t fit = 0,
                          ImageSize* source = nullptr);
Result<Image> decode_gif(ByteView bytes, const std::atomic<bool>* stop);
// A WebP decoded whole or, when `fit` is not 0 and the picture is still, scaled
// by libwebp while it decodes to its thumbnail's size fitted into `fit` when
// that is a reduction (an animation is always decoded whole: its first
// frame sits somewhere on its canvas). `source`, when given, gets the
// picture's full size.
Result<Image> decode_webp(ByteView bytes, const std::atomic<bool>* stop, std::uint32_t fit = 0,
                          ImageSize* source = nullptr);

// The header readers behind read_picture_header(), one per format: each
// makes the calls its format's decoder begins with, on the same bytes, and
// refuses what the decoder refuses from them, with the decoder's text.
Result<PictureHeader> read_png_picture(ByteView bytes);
Result<PictureHeader> read_jpeg_picture(ByteView bytes);
Result<PictureHeader> read_gif_picture(ByteView bytes);
Result<PictureHeader> read_webp_picture(ByteView bytes);
Result<PictureHeader> read_bmp_picture(ByteView bytes);

// The reduction (1, 2, 4 or 8) a JPEG of this size is decoded at for its
// thumbnail fitted into `bound`: the largest that leaves it at least the
// thumbnail's size, so that the resampler still has every pixel of the
// thumbnail to make from more than one.
unsigned jpeg_thumbnail_scale(ImageSize source, std::uint32_t bound);

// What each decoder holds at its peak besides the pixels it hands out, from
// the facts of the header (read by its read_*_picture), worked out as the
// library sizes its buffers; `out` is the size it hands out (a JPEG or a
// still WebP reduced while it decodes). Each includes an allowance for the
// library's own state.
std::uint64_t png_working_bytes(const PictureHeader& header);
std::uint64_t jpeg_working_bytes(const PictureHeader& header, ImageSize out);
std::uint64_t gif_working_bytes(const PictureHeader& header);
std::uint64_t webp_working_bytes(const PictureHeader& header, ImageSize out);
std::uint64_t bmp_working_bytes(const PictureHeader& header);

// What resizing a `source` picture to `target` allocates at its peak: the
// filters' spans, weights and scratch rows, the rows of the first pass it
// keeps, the target picture; and when `streamed`, the ring of source rows
// it keeps while it reads the source a row at a time (a source held whole
// is not counted).
std::uint64_t resample_bytes(ImageSize source, ImageSize target, bool streamed);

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
// header itself written at `out` for a width × height picture, all its
// 124 bytes.
inline constexpr std::size_t kDibV5HeaderBytes = 124;
void put_dibv5_header(std::uint8_t* out, std::uint32_t width, std::uint32_t height);

// The size of a bitmap laid out as encode_dibv5 writes it: that header
// (the size it names aside), then exactly its rows; an error for any
// other layout or a size above the pixel cap.
Result<ImageSize> dibv5_size(ByteView dib);

// What a library holds besides the buffers worked out from a header (its
// own structures, zlib's window, Huffman and colour tables) and what malloc
// rounds its large blocks up by: the allowance each *_working_bytes()
// includes.
inline constexpr std::uint64_t kLibraryStateBytes = 1 << 20;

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
