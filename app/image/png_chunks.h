// Internal to app/image: the chunk layout of PNG bytes, shared by their
// reading through libpng (png_read.cpp, the decoder's side) and by what the
// program itself does with PNG bytes without decoding them: checking their
// header, filtering their chunks (png_write.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/image/image.h"

namespace qf::app::image::detail {

// The PNG format's own limit on a dimension and on a chunk length.
inline constexpr std::uint32_t kPngMaxDimension = 0x7fffffff;
inline constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

inline std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

inline bool has_png_signature(ByteView png) {
  return png.size() >= sizeof kPngSignature && std::memcmp(png.data(), kPngSignature, sizeof kPngSignature) == 0;
}

// The chunks that decide how the picture looks: the critical ones and the
// ancillary ones a decoder uses for transparency, colour and pixel shape.
inline bool is_look_chunk(const std::uint8_t* type, bool keep_iccp) {
  static constexpr const char* kLook[] = {"IHDR", "PLTE", "tRNS", "gAMA", "cHRM", "sRGB",
                                          "iCCP", "sBIT", "pHYs", "IDAT", "IEND"};
  for (const char* look : kLook) {
    if (std::memcmp(type, look, 4) == 0) return keep_iccp || std::memcmp(type, "iCCP", 4) != 0;
  }
  return false;
}

// Whether the filter keeps a chunk of this type. An ancillary chunk has a
// lowercase first letter; an unknown critical one is kept, since a decoder
// must see it to refuse the picture.
inline bool kept_chunk(const std::uint8_t* type, bool keep_iccp) {
  const bool ancillary = (type[0] & 0x20) != 0;
  return !ancillary || is_look_chunk(type, keep_iccp);
}

// Walks the chunks in front of the first IDAT and checks that each one is
// wholly present: libpng may allocate a chunk's announced length before
// reading it, and the decoder's view passes over a chunk only when it is
// whole.
inline Result<void> check_chunks_before_data(ByteView bytes) {
  if (!has_png_signature(bytes)) return Error::corrupt("not a PNG file");
  std::size_t pos = sizeof kPngSignature;
  while (true) {
    if (bytes.size() - pos < 8) return Error::corrupt("PNG data ends before the image data");
    const std::uint32_t length = read_be32(bytes.data() + pos);
    if (length > kPngMaxDimension) return Error::corrupt("PNG chunk length out of range");
    if (std::memcmp(bytes.data() + pos + 4, "IDAT", 4) == 0) return {};
    if (std::uint64_t{length} + 12 > bytes.size() - pos) return Error::corrupt("truncated PNG chunk");
    pos += std::size_t{length} + 12;
  }
}

}  // namespace qf::app::image::detail
