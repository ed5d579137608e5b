// Internal to app/image: the per-format decoders and shared helpers.
#pragma once

#include <cstdint>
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

}  // namespace qf::app::image::detail
