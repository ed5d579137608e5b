// JPEG through libjpeg-turbo, straight to RGBA (CMYK converted by hand).
//
// libjpeg reports errors by longjmp; as with PNG, the frame holding the
// setjmp keeps only trivially destructible locals.
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

#include <csetjmp>
#include <cstring>

#include "app/image/decoders.h"

namespace qf::app::image::detail {
namespace {

// A real progressive JPEG has around ten scans. Each scan walks the whole
// coefficient buffer, so thousands of tiny scans would make a small file
// take minutes to decode.
constexpr int kMaxScans = 1000;

// libjpeg's own working memory (coefficient buffers of progressive images)
// besides our pixel buffer; past it libjpeg fails instead of allocating.
constexpr long kMaxWorkingMemory = 1L << 30;

struct JpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

struct JpegProgress {
  jpeg_progress_mgr mgr;
  j_decompress_ptr cinfo;
};

void on_error_exit(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

void on_emit_message(j_common_ptr cinfo, int level) {
  // Level -1 is a warning about damaged data. Running out of data is the one
  // we refuse: libjpeg would otherwise pad the picture with grey and call it
  // a success.
  if (level == -1 && cinfo->err->msg_code == JWRN_JPEG_EOF) on_error_exit(cinfo);
}

void on_progress(j_common_ptr cinfo) {
  if (cinfo->is_decompressor) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kMaxScans) {
      auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
      std::snprintf(errors->message, sizeof errors->message, "JPEG has too many scans");
      std::longjmp(errors->jump, 1);
    }
  }
}

enum class Outcome { kOk, kFailed, kTooLarge, kNoMemory };

Outcome run_jpeg_decode(const std::uint8_t* data, std::size_t size, JpegErrors* errors,
                        std::uint32_t* width, std::uint32_t* height, Bytes* pixels, Bytes* row) {
  jpeg_decompress_struct cinfo;
  JpegProgress progress;
  cinfo.err = jpeg_std_error(&errors->mgr);
  errors->mgr.error_exit = on_error_exit;
  errors->mgr.emit_message = on_emit_message;
  if (setjmp(errors->jump)) {
    jpeg_destroy_decompress(&cinfo);
    return Outcome::kFailed;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = kMaxWorkingMemory;
  progress.mgr.progress_monitor = on_progress;
  progress.cinfo = &cinfo;
  cinfo.progress = &progress.mgr;
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  *width = cinfo.image_width;
  *height = cinfo.image_height;
  if (!fits_pixel_cap(*width, *height)) {
    jpeg_destroy_decompress(&cinfo);
    return Outcome::kTooLarge;
  }
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  const std::size_t stride = std::size_t{cinfo.output_width} * 4;
  if (cinfo.output_width != *width || cinfo.output_height != *height || cinfo.output_components != 4) {
    std::snprintf(errors->message, sizeof errors->message, "unexpected JPEG output layout");
    jpeg_destroy_decompress(&cinfo);
    return Outcome::kFailed;
  }
  if (!resize_buffer(pixels, stride * *height) || (cmyk && !resize_buffer(row, stride))) {
    jpeg_destroy_decompress(&cinfo);
    return Outcome::kNoMemory;
  }
  // Adobe writes CMYK inverted (0 = full ink) and marks it with its APP14
  // segment; without that marker the values are taken as plain ink amounts.
  const bool inverted = cinfo.saw_Adobe_marker;
  while (cinfo.output_scanline < cinfo.output_height) {
    std::uint8_t* out = pixels->data() + stride * cinfo.output_scanline;
    JSAMPROW target = cmyk ? row->data() : out;
    if (jpeg_read_scanlines(&cinfo, &target, 1) != 1) {  // only a suspending source does this
      std::snprintf(errors->message, sizeof errors->message, "JPEG decoding stalled");
      jpeg_destroy_decompress(&cinfo);
      return Outcome::kFailed;
    }
    if (cmyk) {
      for (std::uint32_t x = 0; x < *width; ++x) {
        const std::uint8_t* s = row->data() + 4 * x;
        unsigned c = s[0], m = s[1], yl = s[2], k = s[3];
        if (!inverted) c = 255 - c, m = 255 - m, yl = 255 - yl, k = 255 - k;
        out[4 * x + 0] = static_cast<std::uint8_t>((c * k + 127) / 255);
        out[4 * x + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
        out[4 * x + 2] = static_cast<std::uint8_t>((yl * k + 127) / 255);
        out[4 * x + 3] = 255;
      }
    }
  }
  // The rest of the stream (trailing markers) is not needed; destroying
  // without jpeg_finish_decompress skips reading it.
  jpeg_destroy_decompress(&cinfo);
  return Outcome::kOk;
}

}  // namespace

Result<Image> decode_jpeg(ByteView bytes) {
  JpegErrors errors{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Image image;
  Bytes row;
  switch (run_jpeg_decode(bytes.data(), bytes.size(), &errors, &width, &height, &image.pixels, &row)) {
    case Outcome::kOk:
      image.width = width;
      image.height = height;
      return image;
    case Outcome::kTooLarge: return too_large(width, height);
    case Outcome::kNoMemory: return Error::internal("out of memory");
    case Outcome::kFailed: break;
  }
  return Error::corrupt(errors.message[0] != '\0' ? errors.message : "JPEG does not decode");
}

}  // namespace qf::app::image::detail
