// WebP through libwebp: still pictures directly, animations by their first
// frame, decoded straight into its place on a transparent canvas.
//
// libwebp's animation decoder is not used: it keeps two canvases of its own
// besides ours (three times the pixels at the peak), and its demuxer walks
// every frame of the file first, holding a record for each. Here the RIFF
// chunks are walked only up to the first frame (no allocation, time in
// proportion to the bytes before it) and that frame alone is decoded: the
// frames after it are never read, so an animation of any length costs
// what its first frame costs, and no bound on the number of frames is
// needed. The first frame of an animation is a key frame drawn on a
// transparent canvas, so what the animation decoder would show first is
// exactly its pixels in their place.
#include <webp/decode.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "app/image/decoders.h"

namespace qf::app::image::detail {
namespace {

std::string status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "suspended";
    case VP8_STATUS_USER_ABORT: return "aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
    default: return "does not decode";
  }
}

std::uint32_t read_le24(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
}

std::uint32_t read_le32(const std::uint8_t* p) { return read_le24(p) | (std::uint32_t{p[3]} << 24); }

constexpr std::size_t kFileHeader = 12;  // "RIFF", size, "WEBP"
constexpr std::size_t kChunkHeader = 8;

// How a lossy picture's alpha is stored: as libwebp finds it, the last ALPH
// chunk in front of the image chunk ("VP8 " or "VP8L") of `chunks`, a
// series of chunks, and the coding its first byte names (0: raw bytes; the
// others are taken for the lossless one, the costlier).
WebpAlpha alpha_coding(ByteView chunks) {
  WebpAlpha alpha = WebpAlpha::kNone;
  std::size_t at = 0;
  // A chunk's padding byte may take `at` past the end.
  while (chunks.size() >= at + kChunkHeader) {
    const std::uint8_t* head = chunks.data() + at;
    if (std::memcmp(head, "VP8 ", 4) == 0 || std::memcmp(head, "VP8L", 4) == 0) break;
    const std::uint64_t size = read_le32(head + 4);
    if (size > chunks.size() - at - kChunkHeader) break;
    if (std::memcmp(head, "ALPH", 4) == 0 && size > 0) {
      alpha = (head[kChunkHeader] & 0x03) == 0 ? WebpAlpha::kRaw : WebpAlpha::kLossless;
    }
    at += kChunkHeader + static_cast<std::size_t>(size) + (size & 1);
  }
  return alpha;
}

// The first frame of an animation: its place on the canvas and its
// bitstream (an optional ALPH chunk, then VP8 or VP8L).
struct FirstFrame {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ByteView data;
};

// The chunks after "RIFF", size and "WEBP", up to the first ANMF chunk.
Result<FirstFrame> find_first_frame(ByteView bytes) {
  constexpr std::size_t kAnmfHeader = 16;  // x/2, y/2, width-1, height-1 (3 bytes each), duration (3), flags (1)
  std::size_t at = kFileHeader;
  while (bytes.size() >= at + kChunkHeader) {
    const std::uint8_t* head = bytes.data() + at;
    const std::uint64_t size = read_le32(head + 4);
    if (size > bytes.size() - at - kChunkHeader) return Error::corrupt("WebP: truncated chunk");
    if (std::memcmp(head, "ANMF", 4) == 0) {
      if (size < kAnmfHeader) return Error::corrupt("WebP: frame header cut short");
      const std::uint8_t* anmf = head + kChunkHeader;
      FirstFrame frame;
      frame.x = 2 * read_le24(anmf);
      frame.y = 2 * read_le24(anmf + 3);
      frame.width = 1 + read_le24(anmf + 6);
      frame.height = 1 + read_le24(anmf + 9);
      frame.data = bytes.subspan(at + kChunkHeader + kAnmfHeader, static_cast<std::size_t>(size) - kAnmfHeader);
      return frame;
    }
    at += kChunkHeader + static_cast<std::size_t>(size) + (size & 1);  // chunks are padded to even sizes
  }
  return Error::corrupt("WebP: animation holds no frame");
}

// The first frame of an animation on a canvas of this size, and its
// features as libwebp reads them: what the header reader and the decoder
// both go on from.
Result<FirstFrame> open_first_frame(ByteView bytes, std::uint64_t canvas_w, std::uint64_t canvas_h,
                                    WebPBitstreamFeatures* features) {
  auto frame = find_first_frame(bytes);
  if (!frame) return frame.error();
  if (std::uint64_t{frame->x} + frame->width > canvas_w || std::uint64_t{frame->y} + frame->height > canvas_h) {
    return Error::corrupt("WebP: frame outside the canvas");
  }
  if (WebPGetFeatures(frame->data.data(), frame->data.size(), features) != VP8_STATUS_OK ||
      features->width != static_cast<int>(frame->width) || features->height != static_cast<int>(frame->height)) {
    return Error::corrupt("WebP: first frame does not decode");
  }
  return frame;
}

// The features of a WebP file as libwebp reads them, checked as the
// decoder checks them before it allocates.
Result<void> read_features(ByteView bytes, WebPBitstreamFeatures* features) {
  const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), features);
  if (status != VP8_STATUS_OK) return Error::corrupt("WebP: " + status_text(status));
  if (features->width <= 0 || features->height <= 0) return Error::corrupt("WebP: no pixels");
  // For an animation these are the canvas dimensions.
  const auto width = static_cast<std::uint64_t>(features->width);
  const auto height = static_cast<std::uint64_t>(features->height);
  if (!fits_pixel_cap(width, height)) return too_large(width, height);
  return {};
}

Result<Image> decode_first_frame(ByteView bytes, Image image, const std::atomic<bool>* stop) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return Error::internal("libwebp version mismatch");
  auto frame = open_first_frame(bytes, image.width, image.height, &config.input);
  if (!frame) return frame.error();
  if (stop_requested(stop)) return stopped();
  const std::size_t stride = std::size_t{image.width} * 4;
  config.output.colorspace = MODE_RGBA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = image.pixels.data() + stride * frame->y + std::size_t{frame->x} * 4;
  config.output.u.RGBA.stride = static_cast<int>(stride);
  config.output.u.RGBA.size = stride * (frame->height - 1) + std::size_t{frame->width} * 4;
  const VP8StatusCode status = WebPDecode(frame->data.data(), frame->data.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return Error::corrupt("WebP: first frame does not decode");
  return image;
}

}  // namespace

Result<PictureHeader> read_webp_picture(ByteView bytes) {
  WebPBitstreamFeatures features;
  if (auto read = read_features(bytes, &features); !read) return read.error();
  PictureHeader header;
  header.format = Format::kWebp;
  header.size = ImageSize{static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height)};
  header.animated = features.has_animation != 0;
  ByteView picture = bytes.subspan(std::min(bytes.size(), kFileHeader));
  header.frame = FrameRect{0, 0, header.size.width, header.size.height};
  if (header.animated) {
    auto frame = open_first_frame(bytes, header.size.width, header.size.height, &features);
    if (!frame) return frame.error();
    header.frame = FrameRect{frame->x, frame->y, frame->width, frame->height};
    picture = frame->data;
  }
  // format: 0 mixed (an animation), 1 lossy, 2 lossless.
  header.lossless = features.format == 2;
  if (!header.lossless) header.alpha = alpha_coding(picture);
  return header;
}

namespace {

std::uint64_t blocks_of_4(const FrameRect& frame) {
  return (std::uint64_t{frame.width} + 3) / 4 * ((std::uint64_t{frame.height} + 3) / 4);
}

// libwebp's lossless decoder of a width × height picture (a whole picture,
// or the alpha plane of a lossy one): the picture as 32-bit pixels and 17
// rows more (the top row and the rows it converts at a time), at most
// three sub-pictures of a pixel per 4 × 4 block (the predictor and colour
// transforms, the Huffman groups' map), and the Huffman tables of its
// groups: at most one per block, and at most 2600 (the most libwebp's own
// encoder writes), each at most 5004 entries of 4 bytes (the largest colour
// cache) and 568 bytes of its own.
std::uint64_t lossless_bytes(const FrameRect& frame) {
  constexpr std::uint64_t kMaxGroups = 2600;
  constexpr std::uint64_t kGroupBytes = 5004 * 4 + 568;
  const std::uint64_t w = frame.width;
  const std::uint64_t h = frame.height;
  const std::uint64_t blocks = blocks_of_4(frame);
  return w * (h + 17) * 4 + 3 * blocks * 4 + std::min(blocks, kMaxGroups) * kGroupBytes;
}

}  // namespace

std::uint64_t webp_working_bytes(const PictureHeader& header, ImageSize out) {
  const FrameRect& frame = header.frame;
  std::uint64_t total = 0;
  if (header.lossless) {
    total += lossless_bytes(frame);
  } else {
    // The lossy decoder's rows: about 2 KB a macroblock column (its
    // coefficients, predictions, filter strengths and a cache of 36 rows of
    // samples), counted as 4 KB.
    total += (std::uint64_t{frame.width} + 15) / 16 * 4096;
    // Its alpha: a plane in its frame memory and another the alpha decoder
    // writes, and for lossless-coded alpha a lossless picture as well.
    const std::uint64_t plane = std::uint64_t{frame.width} * frame.height;
    if (header.alpha != WebpAlpha::kNone) total += 2 * plane;
    if (header.alpha == WebpAlpha::kLossless) total += lossless_bytes(frame);
  }
  // The rows it converts to RGBA through, or scales through.
  total += std::uint64_t{std::max(out.width, frame.width)} * 48;
  return total + kLibraryStateBytes;
}

Result<Image> decode_webp(ByteView bytes, const std::atomic<bool>* stop, std::uint32_t fit, ImageSize* source) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return Error::internal("libwebp version mismatch");
  if (auto read = read_features(bytes, &config.input); !read) return read.error();
  const WebPBitstreamFeatures& features = config.input;
  const auto width = static_cast<std::uint32_t>(features.width);
  const auto height = static_cast<std::uint32_t>(features.height);
  if (source != nullptr) *source = ImageSize{width, height};
  // A still picture is scaled by libwebp while it decodes, straight to its
  // thumbnail's size when that is a reduction.
  const ImageSize fitted = thumbnail_size(width, height, fit);
  const bool scale = fit != 0 && !features.has_animation && fitted.width <= width && fitted.height <= height;
  auto image = scale ? allocate_image(fitted.width, fitted.height) : allocate_image(width, height);
  if (!image) return image.error();
  if (features.has_animation) return decode_first_frame(bytes, std::move(*image), stop);
  if (stop_requested(stop)) return stopped();
  config.output.colorspace = MODE_RGBA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = image->pixels.data();
  config.output.u.RGBA.stride = static_cast<int>(std::size_t{image->width} * 4);
  config.output.u.RGBA.size = image->pixels.size();
  if (scale) {
    config.options.use_scaling = 1;
    config.options.scaled_width = static_cast<int>(image->width);
    config.options.scaled_height = static_cast<int>(image->height);
  }
  const VP8StatusCode decoded = WebPDecode(bytes.data(), bytes.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (decoded != VP8_STATUS_OK) return Error::corrupt("WebP: does not decode");
  return image;
}

}  // namespace qf::app::image::detail
