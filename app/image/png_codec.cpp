// PNG through libpng: decoding to RGBA, reading only the header, and encoding
// with nothing but IHDR, IDAT and IEND; and the chunk filter of PNG bytes
// taken undecoded.
//
// libpng reports errors by longjmp. Each function that calls into libpng
// keeps only trivially destructible locals between its setjmp and the libpng
// calls, so that the jump skips no destructor; the C++ objects it fills live
// in the caller's frame.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "app/image/decoders.h"

namespace qf::app::image {
namespace {

// The PNG format's own limit on a dimension and on a chunk length.
constexpr std::uint32_t kPngMaxDimension = 0x7fffffff;
constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

struct PngIo {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
  Bytes* out = nullptr;  // encoder only
  char message[256] = {};
};

void on_error(png_structp png, png_const_charp msg) {
  auto* io = static_cast<PngIo*>(png_get_error_ptr(png));
  std::snprintf(io->message, sizeof io->message, "%s", msg ? msg : "libpng error");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep dest, png_size_t length) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  if (length > io->size - io->pos) png_error(png, "unexpected end of PNG data");
  std::memcpy(dest, io->data + io->pos, length);
  io->pos += length;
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
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  if (!append_bytes(io->out, data, length)) png_error(png, "out of memory");
}

void on_flush(png_structp) {}

std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Walks the chunks in front of the first IDAT and checks that each one is
// wholly present. libpng allocates a chunk's announced length before reading
// it; this walk makes sure that length is backed by bytes we already hold.
Result<void> check_chunks_before_data(ByteView bytes) {
  if (bytes.size() < sizeof kSignature || std::memcmp(bytes.data(), kSignature, sizeof kSignature) != 0) {
    return Error::corrupt("not a PNG file");
  }
  std::size_t pos = sizeof kSignature;
  while (true) {
    if (bytes.size() - pos < 8) return Error::corrupt("PNG data ends before the image data");
    const std::uint32_t length = read_be32(bytes.data() + pos);
    if (length > kPngMaxDimension) return Error::corrupt("PNG chunk length out of range");
    if (std::memcmp(bytes.data() + pos + 4, "IDAT", 4) == 0) return {};
    if (std::uint64_t{length} + 12 > bytes.size() - pos) return Error::corrupt("truncated PNG chunk");
    pos += std::size_t{length} + 12;
  }
}

enum class Outcome { kOk, kFailed, kTooLarge, kNoMemory, kStopped };

// One read of a PNG through libpng: open() reads the header and sets the
// transforms to 8-bit RGBA (BGRA when asked), then the rows are read whole
// (read_frame) or, for a picture that is not interlaced, one at a time
// (read_row). Each member that calls into libpng sets its own setjmp. After
// a failure nothing more is read. The stop flag is looked at before each
// row: a row costs microseconds, a picture up to seconds.
class PngReader {
 public:
  PngReader(ByteView bytes, const std::atomic<bool>* stop) : stop_(stop) {
    io_.data = bytes.data();
    io_.size = bytes.size();
  }
  ~PngReader() {
    if (png_ != nullptr) png_destroy_read_struct(&png_, &info_, nullptr);
  }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  // Reads the header, and unless header_only checks the pixel cap and sets
  // the transforms.
  Outcome open(bool header_only, bool bgr) {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io_, on_error, on_warning);
    if (png_ == nullptr) return Outcome::kNoMemory;
    info_ = png_create_info_struct(png_);
    if (info_ == nullptr) return Outcome::kNoMemory;
    if (setjmp(png_jmpbuf(png_))) return fail();
    // No limit on width or height beyond the format's own; the pixel cap is
    // ours to apply. Ancillary chunks were checked against the input length.
    png_set_user_limits(png_, kPngMaxDimension, kPngMaxDimension);
    png_set_chunk_malloc_max(png_, kMaxPixelBytes);
    png_set_read_fn(png_, &io_, on_read);
    png_read_info(png_, info_);
    width_ = png_get_image_width(png_, info_);
    height_ = png_get_image_height(png_, info_);
    if (header_only) return Outcome::kOk;
    if (!fits_pixel_cap(width_, height_)) return Outcome::kTooLarge;

    const int color_type = png_get_color_type(png_, info_);
    const int bit_depth = png_get_bit_depth(png_, info_);
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png_);
    if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png_);
    const bool has_trns = png_get_valid(png_, info_, PNG_INFO_tRNS) != 0;
    if (has_trns) png_set_tRNS_to_alpha(png_);
    if (bit_depth == 16) png_set_scale_16(png_);
    if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png_);
    if ((color_type & PNG_COLOR_MASK_ALPHA) == 0 && !has_trns) png_set_add_alpha(png_, 0xff, PNG_FILLER_AFTER);
    if (bgr) png_set_bgr(png_);
    passes_ = png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);
    if (png_get_rowbytes(png_, info_) != stride()) {
      std::snprintf(io_.message, sizeof io_.message, "unexpected PNG row layout");
      return fail();
    }
    return Outcome::kOk;
  }

  // Every row, row y at `top + step * y`, through every interlace pass.
  Outcome read_frame(std::uint8_t* top, std::ptrdiff_t step) {
    if (failed_) return Outcome::kFailed;
    if (setjmp(png_jmpbuf(png_))) return fail();
    for (int pass = 0; pass < passes_; ++pass) {
      for (png_uint_32 y = 0; y < height_; ++y) {
        if (detail::stop_requested(stop_)) return stop();
        png_read_row(png_, top + step * static_cast<std::ptrdiff_t>(y), nullptr);
      }
    }
    return Outcome::kOk;
  }

  // The next row, top to bottom; for a picture that is not interlaced.
  Outcome read_row(std::uint8_t* row) {
    if (failed_ || passes_ != 1) return Outcome::kFailed;
    if (detail::stop_requested(stop_)) return stop();
    if (setjmp(png_jmpbuf(png_))) return fail();
    png_read_row(png_, row, nullptr);
    return Outcome::kOk;
  }

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::size_t stride() const { return std::size_t{width_} * 4; }
  bool interlaced() const { return passes_ != 1; }
  const PngIo& io() const { return io_; }

 private:
  Outcome fail() {
    failed_ = true;
    return Outcome::kFailed;
  }

  Outcome stop() {
    failed_ = true;
    return Outcome::kStopped;
  }

  const std::atomic<bool>* stop_;
  PngIo io_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  png_uint_32 width_ = 0;
  png_uint_32 height_ = 0;
  int passes_ = 1;
  bool failed_ = false;
};

bool run_png_write(PngIo* io, const Image* image) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, io, on_error, on_warning);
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

Error read_error(Outcome outcome, const PngIo& io, std::uint32_t width, std::uint32_t height) {
  switch (outcome) {
    case Outcome::kTooLarge: return detail::too_large(width, height);
    case Outcome::kNoMemory: return Error::internal("out of memory");
    case Outcome::kStopped: return detail::stopped();
    default: return Error::corrupt(io.message[0] != '\0' ? io.message : "PNG does not decode");
  }
}

// The picture's size, and its pixels into `pixels` unless that is null (the
// header alone is read then).
Result<ImageSize> read_png(ByteView bytes, Bytes* pixels, const std::atomic<bool>* stop) {
  if (auto walked = check_chunks_before_data(bytes); !walked) return walked.error();
  PngReader reader(bytes, stop);
  Outcome outcome = reader.open(pixels == nullptr, /*bgr=*/false);
  if (outcome == Outcome::kOk && pixels != nullptr) {
    outcome = detail::resize_buffer(pixels, reader.stride() * reader.height())
                  ? reader.read_frame(pixels->data(), static_cast<std::ptrdiff_t>(reader.stride()))
                  : Outcome::kNoMemory;
  }
  // The chunks after the image data are of no interest; not reading them
  // also means a damaged tail cannot fail an intact picture.
  if (outcome != Outcome::kOk) return read_error(outcome, reader.io(), reader.width(), reader.height());
  return ImageSize{reader.width(), reader.height()};
}

}  // namespace

std::uint64_t detail::png_working_bytes(ByteView bytes) {
  // IHDR comes first: width at byte 16, the bit depth at byte 24.
  if (bytes.size() < 25) return 0;
  const std::uint64_t width = read_be32(bytes.data() + 16);
  const std::uint64_t pixel = bytes[24] == 16 ? 8 : 4;
  constexpr std::uint64_t kRowExtra = 64;  // the filter byte, alignment
  return 2 * (width * pixel + kRowExtra);
}

Result<Image> decode_png(ByteView bytes) { return decode_png(bytes, nullptr); }

Result<Image> decode_png(ByteView bytes, const std::atomic<bool>* stop) {
  Image image;
  auto size = read_png(bytes, &image.pixels, stop);
  if (!size) return size.error();
  image.width = size->width;
  image.height = size->height;
  return image;
}

Result<ImageSize> read_png_header(ByteView bytes) { return read_png(bytes, nullptr, nullptr); }

Result<Bytes> decode_png_to_dibv5(ByteView bytes) { return decode_png_to_dibv5(bytes, nullptr); }

Result<Bytes> decode_png_to_dibv5(ByteView bytes, const std::atomic<bool>* stop) {
  if (auto walked = check_chunks_before_data(bytes); !walked) return walked.error();
  PngReader reader(bytes, stop);
  Bytes out;
  Outcome outcome = reader.open(/*header_only=*/false, /*bgr=*/true);
  if (outcome == Outcome::kOk) {
    // Bottom-up: the picture's first row is the bitmap's last.
    const std::size_t stride = reader.stride();
    outcome = detail::resize_buffer(&out, detail::kDibV5HeaderBytes + stride * reader.height())
                  ? reader.read_frame(out.data() + detail::kDibV5HeaderBytes + stride * (reader.height() - 1),
                                      -static_cast<std::ptrdiff_t>(stride))
                  : Outcome::kNoMemory;
  }
  if (outcome != Outcome::kOk) return read_error(outcome, reader.io(), reader.width(), reader.height());
  detail::put_dibv5_header(out.data(), reader.width(), reader.height());
  return out;
}

namespace {

class PngRows final : public detail::RowSource {
 public:
  PngRows(ByteView bytes, const std::atomic<bool>* stop) : reader_(bytes, stop) {}
  PngReader& reader() { return reader_; }
  ImageSize size() const override { return {reader_.width(), reader_.height()}; }
  Result<void> next(std::uint8_t* row) override {
    const Outcome outcome = reader_.read_row(row);
    if (outcome != Outcome::kOk) return read_error(outcome, reader_.io(), reader_.width(), reader_.height());
    return {};
  }

 private:
  PngReader reader_;
};

// The rows of a PNG that is not interlaced; none for one that is.
Result<std::unique_ptr<detail::RowSource>> open_png_rows(ByteView bytes, const std::atomic<bool>* stop) {
  if (auto walked = check_chunks_before_data(bytes); !walked) return walked.error();
  auto rows = std::make_unique<PngRows>(bytes, stop);
  const Outcome outcome = rows->reader().open(/*header_only=*/false, /*bgr=*/false);
  if (outcome != Outcome::kOk) {
    return read_error(outcome, rows->reader().io(), rows->reader().width(), rows->reader().height());
  }
  if (rows->reader().interlaced()) return std::unique_ptr<detail::RowSource>();
  return std::unique_ptr<detail::RowSource>(std::move(rows));
}

}  // namespace

Result<std::unique_ptr<detail::RowSource>> detail::png_rows(ByteView bytes, const std::atomic<bool>* stop) {
  return open_png_rows(bytes, stop);
}

Result<PngImage> accept_png(Bytes bytes) {
  auto size = read_png_header(bytes);
  if (!size) return size.error();
  if (!fits_pixel_cap(size->width, size->height)) return detail::too_large(size->width, size->height);
  return PngImage{filter_png_chunks(std::move(bytes)), size->width, size->height};
}

namespace {

// The chunks that decide how the picture looks: the critical ones and the
// ancillary ones a decoder uses for transparency, colour and pixel shape.
bool is_look_chunk(const std::uint8_t* type) {
  static constexpr const char* kLook[] = {"IHDR", "PLTE", "tRNS", "gAMA", "cHRM", "sRGB",
                                          "iCCP", "sBIT", "pHYs", "IDAT", "IEND"};
  for (const char* look : kLook) {
    if (std::memcmp(type, look, 4) == 0) return true;
  }
  return false;
}

}  // namespace

Bytes filter_png_chunks(Bytes png) {
  if (png.size() < sizeof kSignature || std::memcmp(png.data(), kSignature, sizeof kSignature) != 0) return png;
  // Chunks move down over the ones dropped, within the same buffer: a large
  // picture is never copied, and one without private chunks never moves.
  std::size_t read = sizeof kSignature;
  std::size_t write = read;
  while (png.size() - read >= 12) {
    const std::uint64_t whole = std::uint64_t{read_be32(png.data() + read)} + 12;
    if (whole > png.size() - read) break;  // cut short: what follows is no chunk
    const std::uint8_t* type = png.data() + read + 4;
    // An ancillary chunk has a lowercase first letter; an unknown critical
    // one is kept, since a decoder must see it to refuse the picture.
    const bool ancillary = (type[0] & 0x20) != 0;
    const bool end = std::memcmp(type, "IEND", 4) == 0;
    if (!ancillary || is_look_chunk(type)) {
      if (write != read) std::memmove(png.data() + write, png.data() + read, static_cast<std::size_t>(whole));
      write += static_cast<std::size_t>(whole);
    }
    read += static_cast<std::size_t>(whole);
    if (end) break;
  }
  png.resize(write);
  return png;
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
  PngIo io;
  io.out = &out;
  if (!run_png_write(&io, &image)) return Error::internal(io.message[0] != '\0' ? io.message : "libpng failed");
  return out;
}

}  // namespace qf::app::image
