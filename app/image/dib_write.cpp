// Our own writing of Windows device-independent bitmaps and BMP files
// (layout in dib_layout.h): the DIBV5 bitmap that keeps alpha, bare or
// inside a BMP file. Reading them is the decoder's (dib_read.cpp).
#include <climits>
#include <cstring>

#include "app/image/decoders.h"
#include "app/image/dib_layout.h"

namespace qf::app::image {

using namespace dib;  // NOLINT: the layout's names

static_assert(kV5HeaderSize == detail::kDibV5HeaderBytes);

void detail::put_dibv5_header(std::uint8_t* h, std::uint32_t width, std::uint32_t height) {
  const std::size_t pixel_bytes = std::size_t{width} * height * 4;
  // Every field not set below is 0, whatever the buffer held (a caller's
  // shared memory, say).
  std::memset(h, 0, kV5HeaderSize);
  put32(h, kV5HeaderSize);
  put32(h + 4, width);
  put32(h + 8, height);  // positive: rows bottom-up, which every reader handles
  put16(h + 12, 1);      // planes
  put16(h + kOffBitCount, 32);
  put32(h + kOffCompression, kBiBitfields);
  put32(h + 20, static_cast<std::uint32_t>(pixel_bytes));
  put32(h + kOffRedMask, kRedMask);
  put32(h + kOffRedMask + 4, kGreenMask);
  put32(h + kOffRedMask + 8, kBlueMask);
  put32(h + kOffAlphaMask, kAlphaMask);
  put32(h + 56, 0x73524742);  // colour space 'sRGB'
  put32(h + 108, 4);          // rendering intent: LCS_GM_IMAGES
}

std::uint64_t dibv5_bytes(ImageSize size) { return kV5HeaderSize + std::uint64_t{size.width} * size.height * 4; }

void write_dibv5_header(std::span<std::uint8_t> dib, ImageSize size) {
  if (dib.size() < kV5HeaderSize) return;
  detail::put_dibv5_header(dib.data(), size.width, size.height);
}

Result<Bytes> encode_dibv5(const Image& image) {
  if (image.width == 0 || image.height == 0) return Error::invalid_argument("image has no pixels");
  if (image.width > INT32_MAX || image.height > INT32_MAX || !fits_pixel_cap(image.width, image.height)) {
    return detail::too_large(image.width, image.height);
  }
  const std::size_t pixel_bytes = std::size_t{image.width} * image.height * 4;
  if (image.pixels.size() != pixel_bytes) return Error::invalid_argument("pixel buffer does not match the image size");
  Bytes out(kV5HeaderSize + pixel_bytes, 0);
  detail::put_dibv5_header(out.data(), image.width, image.height);
  const std::size_t stride = std::size_t{image.width} * 4;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* src = image.pixels.data() + stride * y;
    std::uint8_t* dst = out.data() + kV5HeaderSize + stride * (image.height - 1 - y);
    for (std::uint32_t x = 0; x < image.width; ++x, src += 4, dst += 4) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
      dst[3] = src[3];
    }
  }
  return out;
}

Result<Bytes> encode_bmp(const Image& image) {
  auto dib = encode_dibv5(image);
  if (!dib) return dib.error();
  Bytes out(kFileHeaderSize + dib->size());
  out[0] = 'B';
  out[1] = 'M';
  put32(out.data() + 2, static_cast<std::uint32_t>(out.size()));
  put32(out.data() + 10, static_cast<std::uint32_t>(kFileHeaderSize + kV5HeaderSize));
  std::memcpy(out.data() + kFileHeaderSize, dib->data(), dib->size());
  return out;
}

}  // namespace qf::app::image
