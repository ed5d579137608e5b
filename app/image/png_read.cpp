// PNG read through libpng: decoding to RGBA (or into a bitmap) and reading
// only the header. This is the decoder's side of the PNG codec: the program
// itself links none of it (png_write.cpp is its side).
//
// libpng reads the bytes through a view that shows it only the chunks the
// filter keeps (the profile included): a text chunk, however far it would
// inflate, and a program's own chunks, however long, are passed over
// unread, so libpng never decompresses or allocates for them. The one chunk
// it is shown whose size is not fixed, the iCCP profile, it inflates at
// most to kMaxIccProfileBytes, its chunk limit.
//
// libpng reports errors by longjmp. Each function that calls into libpng
// keeps only trivially destructible locals between its setjmp and the libpng
// calls, so that the jump skips no destructor; the C++ objects it fills live
// in the caller's frame.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>

#include "app/image/decoders.h"
#include "app/image/png_chunks.h"

namespace qf::app::image {
namespace {

using detail::check_chunks_before_data;
using detail::kept_chunk;
using detail::kPngMaxDimension;
using detail::kPngSignature;
using detail::read_be32;

struct PngIo {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
  // Where what libpng reads now ends (the signature, then each chunk it is
  // shown). A read that reaches it passes over the chunks libpng is not
  // shown first.
  std::size_t chunk_end = 0;
  bool iccp_shown = false;      // libpng was shown an iCCP chunk
  bool iccp_too_large = false;  // and ignored it, or read it short, for its size
  char message[256] = {};
};

void on_error(png_structp png, png_const_charp msg) {
  auto* io = static_cast<PngIo*>(png_get_error_ptr(png));
  std::snprintf(io->message, sizeof io->message, "%s", msg ? msg : "libpng error");
  png_longjmp(png, 1);
}

// libpng names the chunk in front of a warning. Of its warnings on a
// profile, these two mean its size: the length it states is past the chunk
// limit (libpng stopped after its first 132 bytes), or compressed data is
// left past that length once libpng has read it (libpng stopped at the
// length, and passed over the rest uninflated).
void on_warning(png_structp png, png_const_charp msg) {
  auto* io = static_cast<PngIo*>(png_get_error_ptr(png));
  if (msg == nullptr || std::strncmp(msg, "iCCP", 4) != 0) return;
  if (std::strstr(msg, "exceeds application limits") != nullptr || std::strstr(msg, "extra compressed data") != nullptr) {
    io->iccp_too_large = true;
  }
}

// At the start of a chunk: passes over the whole chunks libpng is not
// shown, and marks where the next one ends. A chunk cut short is shown as
// it is, for libpng to refuse.
void begin_chunk(PngIo* io) {
  while (io->size - io->pos >= 8) {
    const std::uint64_t whole = std::uint64_t{read_be32(io->data + io->pos)} + 12;
    const std::uint8_t* type = io->data + io->pos + 4;
    const bool shown = kept_chunk(type, /*keep_iccp=*/true);
    if (shown || whole > io->size - io->pos) {
      if (shown && std::memcmp(type, "iCCP", 4) == 0) io->iccp_shown = true;
      io->chunk_end = io->pos + static_cast<std::size_t>(std::min<std::uint64_t>(whole, io->size - io->pos));
      return;
    }
    io->pos += static_cast<std::size_t>(whole);
  }
  io->chunk_end = io->size;
}

// libpng reads a chunk's header, data and CRC in calls of their own, so a
// read never spans two chunks; one that would is served in parts.
void on_read(png_structp png, png_bytep dest, png_size_t length) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  while (length > 0) {
    if (io->pos == io->chunk_end) begin_chunk(io);
    const std::size_t n = std::min<std::size_t>(length, io->chunk_end - io->pos);
    if (n == 0) png_error(png, "unexpected end of PNG data");
    std::memcpy(dest, io->data + io->pos, n);
    io->pos += n;
    dest += n;
    length -= n;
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
    io_.chunk_end = std::min(bytes.size(), sizeof kPngSignature);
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
    // ours to apply. The chunk limit bounds the profile.
    png_set_user_limits(png_, kPngMaxDimension, kPngMaxDimension);
    png_set_chunk_malloc_max(png_, kMaxIccProfileBytes);
    png_set_read_fn(png_, &io_, on_read);
    png_read_info(png_, info_);
    width_ = png_get_image_width(png_, info_);
    height_ = png_get_image_height(png_, info_);
    bit_depth_ = static_cast<std::uint8_t>(png_get_bit_depth(png_, info_));
    adam7_ = png_get_interlace_type(png_, info_) != PNG_INTERLACE_NONE;
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 profile_length = 0;
    if (png_get_iCCP(png_, info_, &name, &compression, &profile, &profile_length) == PNG_INFO_iCCP) {
      profile_bytes_ = profile_length;
    } else if (io_.iccp_shown && !io_.iccp_too_large) {
      // A profile refused after libpng allocated it stays in its read
      // buffer, at most the chunk limit.
      profile_bytes_ = kMaxIccProfileBytes;
    }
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

  // What the header said, once open() has read it.
  PictureHeader header() const {
    PictureHeader header;
    header.format = Format::kPng;
    header.size = {width_, height_};
    header.bit_depth = bit_depth_;
    header.interlaced = adam7_;
    header.iccp_too_large = io_.iccp_too_large;
    header.iccp_bytes = profile_bytes_;
    return header;
  }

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
  std::uint8_t bit_depth_ = 0;
  bool adam7_ = false;
  std::uint64_t profile_bytes_ = 0;
  int passes_ = 1;
  bool failed_ = false;
};

Error read_error(Outcome outcome, const PngIo& io, std::uint32_t width, std::uint32_t height) {
  switch (outcome) {
    case Outcome::kTooLarge: return detail::too_large(width, height);
    case Outcome::kNoMemory: return Error::internal("out of memory");
    case Outcome::kStopped: return detail::stopped();
    default: return Error::corrupt(io.message[0] != '\0' ? io.message : "PNG does not decode");
  }
}

// The picture's size, and its pixels into `pixels` unless that is null (the
// header alone is read then, into `header` when given).
Result<ImageSize> read_png(ByteView bytes, Bytes* pixels, const std::atomic<bool>* stop,
                           PictureHeader* header = nullptr) {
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
  if (header != nullptr) *header = reader.header();
  return ImageSize{reader.width(), reader.height()};
}

// The PNG decoded bottom-up as BGRA into the bitmap that `provide` gives for
// its size (a span of dibv5_bytes(), or an error), the bitmap's header
// written in front of the rows.
template <class Provide>
Result<void> read_png_dib(ByteView bytes, const std::atomic<bool>* stop, Provide provide) {
  if (auto walked = check_chunks_before_data(bytes); !walked) return walked.error();
  PngReader reader(bytes, stop);
  Outcome outcome = reader.open(/*header_only=*/false, /*bgr=*/true);
  if (outcome != Outcome::kOk) return read_error(outcome, reader.io(), reader.width(), reader.height());
  Result<std::span<std::uint8_t>> out = provide(ImageSize{reader.width(), reader.height()});
  if (!out) return out.error();
  // Bottom-up: the picture's first row is the bitmap's last.
  const std::size_t stride = reader.stride();
  std::uint8_t* rows = out->data() + detail::kDibV5HeaderBytes;
  outcome = reader.read_frame(rows + stride * (reader.height() - 1), -static_cast<std::ptrdiff_t>(stride));
  if (outcome != Outcome::kOk) return read_error(outcome, reader.io(), reader.width(), reader.height());
  detail::put_dibv5_header(out->data(), reader.width(), reader.height());
  return {};
}

}  // namespace

Result<PictureHeader> detail::read_png_picture(ByteView bytes) {
  PictureHeader header;
  auto size = read_png(bytes, nullptr, nullptr, &header);
  if (!size) return size.error();
  if (!fits_pixel_cap(size->width, size->height)) return too_large(size->width, size->height);
  return header;
}

std::uint64_t detail::png_working_bytes(const PictureHeader& header) {
  // libpng's row and the row before it (for the filters), each as wide as
  // the picture rounded up to 8 pixels at the depth its transforms work in
  // (8 bytes a pixel for 16-bit samples, 4 for the others once expanded to
  // RGBA), a byte and a pixel more, and 48 bytes of its own; and the
  // profile it keeps.
  const std::uint64_t pixel = header.bit_depth == 16 ? 8 : 4;
  const std::uint64_t row = ((std::uint64_t{header.size.width} + 7) & ~std::uint64_t{7}) * pixel + 1 + pixel + 48;
  return 2 * row + header.iccp_bytes + kLibraryStateBytes;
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
  Bytes out;
  auto decoded = read_png_dib(bytes, stop, [&out](ImageSize size) -> Result<std::span<std::uint8_t>> {
    if (!detail::resize_buffer(&out, static_cast<std::size_t>(dibv5_bytes(size)))) {
      return Error::internal("out of memory");
    }
    return std::span<std::uint8_t>(out);
  });
  if (!decoded) return decoded.error();
  return out;
}

Result<void> decode_png_into_dibv5(ByteView png, std::span<std::uint8_t> out, const std::atomic<bool>* stop) {
  return read_png_dib(png, stop, [out](ImageSize size) -> Result<std::span<std::uint8_t>> {
    const std::uint64_t needed = dibv5_bytes(size);
    if (out.size() != needed) {
      return Error::invalid_argument("a bitmap of " + std::to_string(out.size()) + " bytes for a " +
                                     std::to_string(size.width) + "x" + std::to_string(size.height) +
                                     " picture, which needs " + std::to_string(needed));
    }
    return out;
  });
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

}  // namespace qf::app::image
