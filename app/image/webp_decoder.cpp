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
  constexpr std::size_t kFileHeader = 12;
  constexpr std::size_t kChunkHeader = 8;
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

Result<Image> decode_first_frame(ByteView bytes, Image image, const std::atomic<bool>* stop) {
  auto frame = find_first_frame(bytes);
  if (!frame) return frame.error();
  if (std::uint64_t{frame->x} + frame->width > image.width || std::uint64_t{frame->y} + frame->height > image.height) {
    return Error::corrupt("WebP: frame outside the canvas");
  }
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return Error::internal("libwebp version mismatch");
  if (WebPGetFeatures(frame->data.data(), frame->data.size(), &config.input) != VP8_STATUS_OK ||
      config.input.width != static_cast<int>(frame->width) || config.input.height != static_cast<int>(frame->height)) {
    return Error::corrupt("WebP: first frame does not decode");
  }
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

std::optional<ImageSize> webp_size(ByteView bytes) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return std::nullopt;
  if (features.width <= 0 || features.height <= 0) return std::nullopt;
  return ImageSize{static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height)};
}

std::uint64_t webp_working_bytes(ByteView bytes) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return 0;
  // The lossless decoder holds the whole picture as 32-bit pixels, and a
  // few rows more, before it converts them; an animation's frame size is
  // not read here, so its canvas stands for it.
  constexpr std::uint64_t kCacheRows = 17;
  if (features.format != 2 && !features.has_animation) return 0;
  const auto w = static_cast<std::uint64_t>(features.width);
  const auto h = static_cast<std::uint64_t>(features.height);
  return w * (h + kCacheRows) * 4;
}

Result<Image> decode_webp(ByteView bytes, const std::atomic<bool>* stop, std::optional<ImageSize> scaled) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return Error::internal("libwebp version mismatch");
  const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &config.input);
  if (status != VP8_STATUS_OK) return Error::corrupt("WebP: " + status_text(status));
  const WebPBitstreamFeatures& features = config.input;
  if (features.width <= 0 || features.height <= 0) return Error::corrupt("WebP: no pixels");
  // For an animation these are the canvas dimensions; the cap is checked
  // on them before the scaled size is taken.
  if (!fits_pixel_cap(static_cast<std::uint64_t>(features.width), static_cast<std::uint64_t>(features.height))) {
    return too_large(static_cast<std::uint64_t>(features.width), static_cast<std::uint64_t>(features.height));
  }
  const bool scale = scaled && !features.has_animation;
  auto image = scale ? allocate_image(scaled->width, scaled->height)
                     : allocate_image(static_cast<std::uint64_t>(features.width),
                                      static_cast<std::uint64_t>(features.height));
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
