// PNG as the program itself handles it, without decoding a pixel: encoding
// with nothing but IHDR, IDAT and IEND (libpng's writing side), checking
// the header of PNG bytes it takes as they are, and filtering their chunks.
// Reading PNG through libpng is the decoder's (png_read.cpp): none of that
// is linked into the program.
//
// libpng reports errors by longjmp. The encoder keeps only trivially
// destructible locals between its setjmp and the libpng calls, so that the
// jump skips no destructor.
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/image/decoders.h"
#include "app/image/png_chunks.h"

namespace qf::app::image {
namespace {

using detail::check_chunks_before_data;
using detail::has_png_signature;
using detail::kept_chunk;
using detail::kPngMaxDimension;
using detail::kPngSignature;
using detail::read_be32;

struct PngOut {
  Bytes* out = nullptr;
  char message[256] = {};
};

void on_write_error(png_structp png, png_const_charp msg) {
  auto* io = static_cast<PngOut*>(png_get_error_ptr(png));
  std::snprintf(io->message, sizeof io->message, "%s", msg ? msg : "libpng error");
  png_longjmp(png, 1);
}

bool append_bytes(Bytes* out, const std::uint8_t* data, std::size_t length) noexcept {
  try {
    out->insert(out->end(), data, data + length);
    return true;
  } catch (...) {
    return false;
  }
}

void on_write(png_structp png, png_bytep data, png_size_t length) {
  auto* io = static_cast<PngOut*>(png_get_io_ptr(png));
  if (!append_bytes(io->out, data, length)) png_error(png, "out of memory");
}

void on_flush(png_structp) {}

bool run_png_write(PngOut* io, const Image* image) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, io, on_write_error, nullptr);
  if (png == nullptr) {
    std::snprintf(io->message, sizeof io->message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(io->message, sizeof io->message, "out of memory");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, io, on_write, on_flush);
  // Only IHDR is set on the info struct, so only IHDR, IDAT and IEND are
  // written: no gAMA, sRGB, pHYs, tIME or text chunks.
  png_set_IHDR(png, info, image->width, image->height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t stride = std::size_t{image->width} * 4;
  for (std::uint32_t y = 0; y < image->height; ++y) {
    png_write_row(png, image->pixels.data() + stride * y);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// The checks libpng makes of IHDR before any pixel, as the decoders show
// it the chunks (those the filter keeps): IHDR the first of them, of 13
// bytes, its CRC, each field within what the format allows; with libpng's
// texts. Nothing else is read: the pixel data and the chunks after IHDR
// are the decoders' to judge.
Result<ImageSize> read_ihdr(ByteView png) {
  if (auto walked = check_chunks_before_data(png); !walked) return walked.error();
  std::size_t at = sizeof kPngSignature;
  while (!kept_chunk(png.data() + at + 4, /*keep_iccp=*/true)) at += std::size_t{read_be32(png.data() + at)} + 12;
  const std::uint8_t* chunk = png.data() + at;
  const std::string type(reinterpret_cast<const char*>(chunk + 4), 4);
  if (type == "IDAT") return Error::corrupt("IDAT: Missing IHDR before IDAT");
  if (type != "IHDR") return Error::corrupt(type + ": missing IHDR");
  if (read_be32(chunk) != 13) return Error::corrupt("IHDR: invalid");
  const std::uint8_t* data = chunk + 8;
  const auto crc = static_cast<std::uint32_t>(::crc32(0L, chunk + 4, 4 + 13));
  if (read_be32(data + 13) != crc) return Error::corrupt("IHDR: CRC error");
  const std::uint32_t width = read_be32(data);
  const std::uint32_t height = read_be32(data + 4);
  if (width > kPngMaxDimension || height > kPngMaxDimension) {
    return Error::corrupt("PNG unsigned integer out of range");
  }
  const int depth = data[8];
  const int colour = data[9];
  const bool depth_known = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
  const bool colour_known = colour == 0 || colour == 2 || colour == 3 || colour == 4 || colour == 6;
  const bool combination = !(colour == 3 && depth > 8) && !((colour == 2 || colour == 4 || colour == 6) && depth < 8);
  if (width == 0 || height == 0 || !depth_known || !colour_known || !combination || data[10] != 0 || data[11] != 0 ||
      data[12] > 1) {
    return Error::corrupt("Invalid IHDR data");
  }
  return ImageSize{width, height};
}

// The filter's walk over PNG bytes (with their signature): `keep(offset,
// length)` for each chunk it keeps, in order; the answer is where the
// filtered PNG ends, past which nothing is kept: at IEND, or where a chunk
// is cut short (what follows is no chunk).
template <class Keep>
std::size_t walk_kept_chunks(ByteView png, bool keep_iccp, Keep&& keep) {
  std::size_t read = sizeof kPngSignature;
  while (png.size() - read >= 12) {
    const std::uint64_t whole = std::uint64_t{read_be32(png.data() + read)} + 12;
    if (whole > png.size() - read) break;  // cut short: what follows is no chunk
    const std::uint8_t* type = png.data() + read + 4;
    if (kept_chunk(type, keep_iccp)) keep(read, static_cast<std::size_t>(whole));
    read += static_cast<std::size_t>(whole);
    if (std::memcmp(type, "IEND", 4) == 0) break;
  }
  return read;
}

}  // namespace

Bytes filter_png_chunks(Bytes png, bool keep_iccp) {
  if (!has_png_signature(png)) return png;
  // Chunks move down over the ones dropped, within the same buffer: a large
  // picture is never copied, and one without private chunks never moves.
  std::size_t write = sizeof kPngSignature;
  walk_kept_chunks(png, keep_iccp, [&](std::size_t at, std::size_t length) {
    if (write != at) std::memmove(png.data() + write, png.data() + at, length);
    write += length;
  });
  png.resize(write);
  return png;
}

std::size_t filtered_png_size(ByteView png, bool keep_iccp) {
  if (!has_png_signature(png)) return png.size();
  std::size_t size = sizeof kPngSignature;
  walk_kept_chunks(png, keep_iccp, [&](std::size_t, std::size_t length) { size += length; });
  return size;
}

void filter_png_chunks_into(ByteView png, bool keep_iccp, std::span<std::uint8_t> out) {
  if (!has_png_signature(png)) {
    std::memcpy(out.data(), png.data(), png.size());
    return;
  }
  std::memcpy(out.data(), png.data(), sizeof kPngSignature);
  std::size_t write = sizeof kPngSignature;
  walk_kept_chunks(png, keep_iccp, [&](std::size_t at, std::size_t length) {
    std::memcpy(out.data() + write, png.data() + at, length);
    write += length;
  });
}

Result<Bytes> encode_png(const Image& image) {
  if (image.width == 0 || image.height == 0) return Error::invalid_argument("image has no pixels");
  if (image.width > kPngMaxDimension || image.height > kPngMaxDimension) {
    return Error::invalid_argument("image too large for PNG");
  }
  if (image.pixels.size() != std::uint64_t{image.width} * image.height * 4) {
    return Error::invalid_argument("pixel buffer does not match the image size");
  }
  Bytes out;
  PngOut io;
  io.out = &out;
  if (!run_png_write(&io, &image)) return Error::internal(io.message[0] != '\0' ? io.message : "libpng failed");
  return out;
}

Result<PngImage> accept_png(Bytes bytes) {
  auto size = read_ihdr(bytes);
  if (!size) return size.error();
  if (!fits_pixel_cap(size->width, size->height)) return detail::too_large(size->width, size->height);
  return PngImage{filter_png_chunks(std::move(bytes)), size->width, size->height};
}

}  // namespace qf::app::image
