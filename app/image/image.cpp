// Format sniffing, the pixel cap and the clipboard's picture rules.
#include "app/image/image.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "app/image/decoders.h"
#include "core/text/unicode.h"

namespace qf::app::image {

Format sniff_format(ByteView b) {
  // The length is tested first, so input shorter than a signature, even empty input, just fails to
  // match and memcmp never reads past the end.
  auto starts = [&](std::size_t at, const char* magic, std::size_t n) {
    return b.size() >= at + n && std::memcmp(b.data() + at, magic, n) == 0;
  };
  if (starts(0, "\x89PNG\r\n\x1a\n", 8)) return Format::kPng;
  if (starts(0, "\xFF\xD8\xFF", 3)) return Format::kJpeg;
  if (starts(0, "GIF87a", 6) || starts(0, "GIF89a", 6)) return Format::kGif;
  // Bytes 4 to 7 hold the RIFF size, which varies from file to file, so they are skipped; "RIFF"
  // alone would also match WAV or AVI.
  if (starts(0, "RIFF", 4) && starts(8, "WEBP", 4)) return Format::kWebp;
  if (starts(0, "BM", 2)) return Format::kBmp;
  return Format::kUnknown;
}

bool fits_pixel_cap(std::uint64_t width, std::uint64_t height) {
  // At the default cap this is 134,217,728 pixels, so a height of 10,000 admits widths up to
  // 13,421.
  constexpr std::uint64_t kMaxPixels = kMaxPixelBytes / 4;
  // Guards the division below; a zero side therefore passes, and allocate_image refuses it
  // separately.
  if (width == 0 || height == 0) return true;
  // width × height ≤ kMaxPixels without forming a product that could wrap.
  return width <= kMaxPixels / height;
}

Format format_of_file_name(std::string_view name) {
  const std::size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  // A leading dot starts a hidden file's name, not an extension: "a/.png" gives kUnknown.
  if (dot == std::string_view::npos || dot == 0) return Format::kUnknown;
  const std::string ext = text::ascii_lower(name.substr(dot + 1));
  if (ext == "png") return Format::kPng;
  if (ext == "jpg" || ext == "jpeg") return Format::kJpeg;
  if (ext == "gif") return Format::kGif;
  if (ext == "webp") return Format::kWebp;
  if (ext == "bmp") return Format::kBmp;
  return Format::kUnknown;
}

bool apply_opaque_rule(Image& image) {
  const std::size_t n = image.pixels.size() / 4 * 4;
  for (std::size_t i = 3; i < n; i += 4) {
    // The scan finishes before the first write, so a picture with any alpha is left wholly
    // untouched.
    if (image.pixels[i] != 0) return false;
  }
  if (n == 0) return false;
  for (std::size_t i = 3; i < n; i += 4) image.pixels[i] = 255;
  return true;
}

Result<PngImage> normalize_to_png(Image image) {
  // Widening the width first keeps the product in 64 bits; in 32 bits, 65536 × 65536 would wrap to
  // 0 and match an empty buffer.
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != std::uint64_t{image.width} * image.height * 4) {
    return Error::corrupt("unexpected image layout");
  }
  apply_opaque_rule(image);
  auto png = encode_png(image);
  if (!png) return Error(png.error().code(), "png encode: " + png.error().detail());
  return PngImage{std::move(*png), image.width, image.height};
}

namespace detail {

Error stopped() { return Error::cancelled("decoding stopped"); }

Error too_large(std::uint64_t width, std::uint64_t height) {
  return Error::invalid_argument("image too large: " + std::to_string(width) + "x" + std::to_string(height) +
                                 " pixels need more than " + std::to_string(kMaxPixelBytes) + " bytes");
}

Result<Image> allocate_image(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return Error::corrupt("image has no pixels");
  // The cap also keeps the byte count below from wrapping, and the UINT32_MAX tests keep the
  // narrowing casts exact.
  if (width > UINT32_MAX || height > UINT32_MAX || !fits_pixel_cap(width, height)) return too_large(width, height);
  Image image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  try {
    // Zero bytes are transparent black, which decode_gif relies on wherever its frame draws
    // nothing.
    image.pixels.assign(static_cast<std::size_t>(width * height * 4), 0);
  } catch (const std::bad_alloc&) {
    return Error::internal("out of memory");
  }
  return image;
}

bool resize_buffer(Bytes* buffer, std::size_t size) noexcept {
  // An exception leaving a noexcept function would end the program, so any failure to allocate
  // becomes false.
  try {
    buffer->assign(size, 0);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace detail
}  // namespace qf::app::image
