// JPEG through libjpeg-turbo, straight to RGBA (CMYK converted by hand).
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
#include <vector>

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

// The picture at 1/scale into `pixels` (its output size into `out_width`
// and `out_height`), the full size into `width` and `height`.
Outcome run_jpeg_decode(const std::uint8_t* data, std::size_t size, unsigned scale, JpegErrors* errors,
                        JpegProgress* progress, std::uint32_t* width, std::uint32_t* height,
                        std::uint32_t* out_width, std::uint32_t* out_height, Bytes* pixels, Bytes* row) {
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&errors->mgr);
  errors->mgr.error_exit = on_error_exit;
  errors->mgr.emit_message = on_emit_message;
  if (setjmp(errors->jump)) {
    jpeg_destroy_decompress(&cinfo);
    return progress->stopped ? Outcome::kStopped : Outcome::kFailed;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = kMaxWorkingMemory;
  progress->mgr.progress_monitor = on_progress;
  cinfo.progress = &progress->mgr;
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
  cinfo.scale_num = 1;
  cinfo.scale_denom = scale;
  jpeg_start_decompress(&cinfo);
  *out_width = cinfo.output_width;
  *out_height = cinfo.output_height;
  const std::size_t stride = std::size_t{cinfo.output_width} * 4;
  const auto scaled = [scale](std::uint32_t side) { return (side + scale - 1) / scale; };
  if (cinfo.output_width != scaled(*width) || cinfo.output_height != scaled(*height) ||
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

// What a JPEG's headers say about its decoding: the frame (size,
// components and their sampling) and whether it comes in several scans.
struct JpegFrame {
  ImageSize size;
  struct Component {
    std::uint32_t h = 1;
    std::uint32_t v = 1;
  };
  std::vector<Component> components;
  bool several_scans = false;
};

// Walks the segments from the start of the file to the first scan header:
// the frame header (SOF0 to SOF15 but the DHT, JPG and DAC markers), then
// the first scan's component count. A file cut before its first scan is
// taken as one of several scans, the costlier kind.
std::optional<JpegFrame> read_jpeg_frame(ByteView b) {
  std::optional<JpegFrame> frame;
  std::size_t at = 2;  // after SOI
  while (at + 4 <= b.size()) {
    if (b[at] != 0xFF) break;
    const std::uint8_t marker = b[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    const std::size_t length = (std::size_t{b[at + 2]} << 8) | b[at + 3];
    if (length < 2) break;
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof && !frame) {
      if (at + 10 > b.size() || length < 8) break;
      JpegFrame f;
      f.size.height = (std::uint32_t{b[at + 5]} << 8) | b[at + 6];
      f.size.width = (std::uint32_t{b[at + 7]} << 8) | b[at + 8];
      const std::size_t count = b[at + 9];
      // SOF2, SOF6, SOF10 and SOF14 are the progressive ones.
      f.several_scans = (marker & 0x03) == 0x02;
      const std::size_t end = std::min(b.size(), at + 2 + length);
      for (std::size_t i = 0; i < count && at + 12 + 3 * i < end; ++i) {
        const std::uint8_t sampling = b[at + 11 + 3 * i];
        f.components.push_back({std::max<std::uint32_t>(sampling >> 4, 1), std::max<std::uint32_t>(sampling & 15, 1)});
      }
      frame = std::move(f);
    } else if (marker == 0xDA) {
      if (frame && at + 4 < b.size() && b[at + 4] < frame->components.size()) frame->several_scans = true;
      return frame;
    }
    at += 2 + length;
  }
  if (frame) frame->several_scans = true;
  return frame;
}

}  // namespace

std::optional<ImageSize> jpeg_size(ByteView bytes) {
  auto frame = read_jpeg_frame(bytes);
  if (!frame) return std::nullopt;
  return frame->size;
}

std::uint64_t jpeg_working_bytes(ByteView bytes) {
  auto frame = read_jpeg_frame(bytes);
  if (!frame || !frame->several_scans) return 0;
  std::uint32_t h_max = 1;
  std::uint32_t v_max = 1;
  for (const auto& c : frame->components) {
    h_max = std::max(h_max, c.h);
    v_max = std::max(v_max, c.v);
  }
  // As libjpeg sizes its coefficient arrays: each component's blocks, the
  // rows and columns rounded up to whole units of its sampling.
  const auto blocks = [](std::uint64_t side, std::uint32_t samp, std::uint32_t max) {
    const std::uint64_t n = (side * samp + 8 * max - 1) / (8 * max);
    return (n + samp - 1) / samp * samp;
  };
  std::uint64_t total = 0;
  for (const auto& c : frame->components) {
    total += blocks(frame->size.width, c.h, h_max) * blocks(frame->size.height, c.v, v_max) * 64 * sizeof(JCOEF);
  }
  return total;
}

Result<Image> decode_jpeg(ByteView bytes, const std::atomic<bool>* stop, unsigned scale, ImageSize* source) {
  JpegErrors errors{};
  JpegProgress progress{};
  progress.stop = stop;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Image image;
  Bytes row;
  const Outcome outcome = run_jpeg_decode(bytes.data(), bytes.size(), scale, &errors, &progress, &width, &height,
                                          &image.width, &image.height, &image.pixels, &row);
  if (source != nullptr) *source = ImageSize{width, height};
  switch (outcome) {
    case Outcome::kOk: return image;
    case Outcome::kTooLarge: return too_large(width, height);
    case Outcome::kNoMemory: return Error::internal("out of memory");
    case Outcome::kStopped: return stopped();
    case Outcome::kFailed: break;
  }
  return Error::corrupt(errors.message[0] != '\0' ? errors.message : "JPEG does not decode");
}

}  // namespace qf::app::image::detail
