// JPEG through libjpeg-turbo, straight to RGBA (CMYK converted by hand), or
// reduced while it decodes for a thumbnail; and its header as libjpeg reads
// it, with the working memory that follows from it.
//
// libjpeg reports errors by longjmp; as with PNG, the frame holding the
// setjmp keeps only trivially destructible locals.
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>

#include "app/image/decoders.h"

namespace qf::app::image::detail {
namespace {

// A real progressive JPEG has about ten scans (libjpeg's own script writes
// 10 for a colour picture, 6 for a grey one); encoders with scripts of
// their own stay within a few dozen. Each scan walks the coefficients of
// every block its components have, however few bits it carries: at the
// pixel cap some 6 million blocks, about 17 ms a scan on one core here. So
// a crafted file of a hundred near-empty scans costs under 2 s more than a
// real one, where the 1000 allowed before let 990 scans take 17 s.
constexpr int kMaxScans = kMaxJpegScans;

// libjpeg's own working memory (coefficient buffers of progressive images)
// besides our pixel buffer; past it libjpeg fails instead of allocating.
constexpr long kMaxWorkingMemory = static_cast<long>(kMaxWorkingBytes);

struct JpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

struct JpegProgress {
  jpeg_progress_mgr mgr;
  const std::atomic<bool>* stop;
  bool stopped;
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

// libjpeg calls this before each row of blocks it takes in (a scan of a
// progressive picture is taken in a row at a time) and before each row it
// hands out: often enough to stop within milliseconds.
void on_progress(j_common_ptr cinfo) {
  auto* progress = reinterpret_cast<JpegProgress*>(cinfo->progress);
  if (stop_requested(progress->stop)) {
    progress->stopped = true;
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    std::snprintf(errors->message, sizeof errors->message, "decoding stopped");
    std::longjmp(errors->jump, 1);
  }
  if (cinfo->is_decompressor) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kMaxScans) {
      auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
      std::snprintf(errors->message, sizeof errors->message, "JPEG has too many scans");
      std::longjmp(errors->jump, 1);
    }
  }
}

enum class Outcome { kOk, kFailed, kTooLarge, kNoMemory, kStopped };

// The first steps of every reading of a JPEG here, header and decoders
// alike, split around the caller's setjmp: our error manager (before it),
// then the decompression, its memory limit and progress monitor, the
// source, and jpeg_read_header (after it).
void prepare_errors(jpeg_decompress_struct* cinfo, JpegErrors* errors) {
  cinfo->err = jpeg_std_error(&errors->mgr);
  errors->mgr.error_exit = on_error_exit;
  errors->mgr.emit_message = on_emit_message;
}

void read_header(jpeg_decompress_struct* cinfo, JpegProgress* progress, const std::uint8_t* data, std::size_t size) {
  jpeg_create_decompress(cinfo);
  cinfo->mem->max_memory_to_use = kMaxWorkingMemory;
  progress->mgr.progress_monitor = on_progress;
  cinfo->progress = &progress->mgr;
  jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(cinfo, TRUE);
}

bool is_cmyk(const jpeg_decompress_struct& cinfo) {
  return cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
}

// What jpeg_read_header set up, into `header` (its components reserved
// beforehand, so that nothing here allocates).
void take_header(jpeg_decompress_struct* cinfo, PictureHeader* header) {
  header->format = Format::kJpeg;
  header->size = ImageSize{cinfo->image_width, cinfo->image_height};
  header->progressive = cinfo->progressive_mode != 0;
  header->multi_scan = jpeg_has_multiple_scans(cinfo) != 0;
  header->cmyk = is_cmyk(*cinfo);
  for (int ci = 0; ci < cinfo->num_components && header->components.size() < header->components.capacity(); ++ci) {
    const jpeg_component_info& c = cinfo->comp_info[ci];
    header->components.push_back({static_cast<std::uint32_t>(c.h_samp_factor), static_cast<std::uint32_t>(c.v_samp_factor),
                                  c.width_in_blocks, c.height_in_blocks});
  }
}

// The header into `header` (its components reserved beforehand, so that
// nothing between setjmp and longjmp allocates), then, unless `pixels` is
// null, the picture into `pixels`, whole or reduced for a thumbnail fitted
// into `fit` (its output size into `out_width` and `out_height`). The
// header reader and the decoders are this one function: what the header
// says is what the decoder decodes.
Outcome run_jpeg(const std::uint8_t* data, std::size_t size, std::uint32_t fit, JpegErrors* errors,
                 JpegProgress* progress, PictureHeader* header, std::uint32_t* out_width, std::uint32_t* out_height,
                 Bytes* pixels, Bytes* row) {
  jpeg_decompress_struct cinfo;
  prepare_errors(&cinfo, errors);
  if (setjmp(errors->jump)) {
    jpeg_destroy_decompress(&cinfo);
    return progress->stopped ? Outcome::kStopped : Outcome::kFailed;
  }
  read_header(&cinfo, progress, data, size);
  take_header(&cinfo, header);
  const std::uint32_t width = cinfo.image_width;
  const std::uint32_t height = cinfo.image_height;
  if (!fits_pixel_cap(width, height) || pixels == nullptr) {
    jpeg_destroy_decompress(&cinfo);
    return fits_pixel_cap(width, height) ? Outcome::kOk : Outcome::kTooLarge;
  }
  const bool cmyk = is_cmyk(cinfo);
  // The reduction comes from the size this decompression read: bytes that
  // told another reading a smaller size cannot make it decode at full size.
  const unsigned scale = fit == 0 ? 1 : jpeg_thumbnail_scale(ImageSize{width, height}, fit);
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  cinfo.scale_num = 1;
  cinfo.scale_denom = scale;
  jpeg_start_decompress(&cinfo);
  *out_width = cinfo.output_width;
  *out_height = cinfo.output_height;
  const std::size_t stride = std::size_t{cinfo.output_width} * 4;
  const auto scaled = [scale](std::uint32_t side) { return (side + scale - 1) / scale; };
  if (cinfo.output_width != scaled(width) || cinfo.output_height != scaled(height) ||
      cinfo.output_components != 4) {
    std::snprintf(errors->message, sizeof errors->message, "unexpected JPEG output layout");
    jpeg_destroy_decompress(&cinfo);
    return Outcome::kFailed;
  }
  if (!resize_buffer(pixels, stride * *out_height) || (cmyk && !resize_buffer(row, stride))) {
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
      for (std::uint32_t x = 0; x < *out_width; ++x) {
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

Error jpeg_error(Outcome outcome, const JpegErrors& errors, std::uint32_t width, std::uint32_t height) {
  switch (outcome) {
    case Outcome::kTooLarge: return too_large(width, height);
    case Outcome::kNoMemory: return Error::internal("out of memory");
    case Outcome::kStopped: return stopped();
    case Outcome::kOk:
    case Outcome::kFailed: break;
  }
  return Error::corrupt(errors.message[0] != '\0' ? errors.message : "JPEG does not decode");
}

std::uint64_t round_up(std::uint64_t n, std::uint64_t unit) { return (n + unit - 1) / unit * unit; }

}  // namespace

unsigned jpeg_thumbnail_scale(ImageSize source, std::uint32_t bound) {
  const ImageSize size = thumbnail_size(source.width, source.height, bound);
  for (unsigned scale : {8u, 4u, 2u}) {
    if ((source.width + scale - 1) / scale >= size.width && (source.height + scale - 1) / scale >= size.height) {
      return scale;
    }
  }
  return 1;
}

Result<PictureHeader> read_jpeg_picture(ByteView bytes) {
  JpegErrors errors{};
  JpegProgress progress{};
  PictureHeader header;
  header.components.reserve(MAX_COMPONENTS);
  std::uint32_t out_width = 0;
  std::uint32_t out_height = 0;
  const Outcome outcome = run_jpeg(bytes.data(), bytes.size(), 0, &errors, &progress, &header, &out_width,
                                   &out_height, nullptr, nullptr);
  if (outcome != Outcome::kOk) return jpeg_error(outcome, errors, header.size.width, header.size.height);
  return header;
}

std::uint64_t jpeg_working_bytes(const PictureHeader& header, ImageSize out) {
  std::uint64_t max_h = 1;
  std::uint64_t max_v = 1;
  for (const JpegComponent& c : header.components) {
    max_h = std::max<std::uint64_t>(max_h, c.h_samp);
    max_v = std::max<std::uint64_t>(max_v, c.v_samp);
  }
  std::uint64_t total = 0;
  for (const JpegComponent& c : header.components) {
    // A JPEG of several scans keeps every coefficient of the picture until
    // its last scan, whatever its output's size: each component's blocks,
    // rounded up to whole units of its sampling, 64 coefficients of 2 bytes
    // each, and a pointer a row of blocks (jdcoefct.c).
    if (header.multi_scan) {
      const std::uint64_t rows = round_up(c.height_in_blocks, c.v_samp);
      total += round_up(c.width_in_blocks, c.h_samp) * rows * 64 * sizeof(JCOEF) + rows * sizeof(void*);
    }
    // The rows of samples between the inverse DCT and the upsampler: each
    // component's blocks across, at most 8 samples a block, in a group of
    // rows at most 3 × 8 samples tall a sampling unit (jdmainct.c).
    total += std::uint64_t{c.width_in_blocks} * 8 * c.v_samp * 8 * 3;
    // The upsampler's rows of the output's width (jdsample.c).
    total += round_up(out.width, max_h) * max_v;
  }
  // A CMYK picture is converted by us a row at a time.
  if (header.cmyk) total += std::uint64_t{out.width} * 4;
  return total + kLibraryStateBytes;
}

Result<Image> decode_jpeg(ByteView bytes, const std::atomic<bool>* stop, std::uint32_t fit, ImageSize* source) {
  JpegErrors errors{};
  JpegProgress progress{};
  progress.stop = stop;
  PictureHeader header;
  header.components.reserve(MAX_COMPONENTS);
  Image image;
  Bytes row;
  const Outcome outcome = run_jpeg(bytes.data(), bytes.size(), fit, &errors, &progress, &header, &image.width,
                                   &image.height, &image.pixels, &row);
  if (source != nullptr) *source = header.size;
  if (outcome != Outcome::kOk) return jpeg_error(outcome, errors, header.size.width, header.size.height);
  return image;
}

}  // namespace qf::app::image::detail
