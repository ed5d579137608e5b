// WebP through libwebp: still pictures directly, animations by their first
// frame (composed on the canvas by libwebp's animation decoder).
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>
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

struct AnimDecoderDeleter {
  void operator()(WebPAnimDecoder* dec) const { WebPAnimDecoderDelete(dec); }
};

Result<Image> decode_first_frame(ByteView bytes, Image image) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return Error::internal("libwebp version mismatch");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  const WebPData data{bytes.data(), bytes.size()};
  std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter> dec(WebPAnimDecoderNew(&data, &options));
  if (!dec) return Error::corrupt("WebP: animation does not decode");
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(dec.get(), &info) || info.canvas_width != image.width ||
      info.canvas_height != image.height) {
    return Error::corrupt("WebP: inconsistent canvas size");
  }
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(dec.get(), &frame, &timestamp) || frame == nullptr) {
    return Error::corrupt("WebP: first frame does not decode");
  }
  std::memcpy(image.pixels.data(), frame, image.pixels.size());
  return image;
}

}  // namespace

std::optional<ImageSize> webp_size(ByteView bytes) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return std::nullopt;
  if (features.width <= 0 || features.height <= 0) return std::nullopt;
  return ImageSize{static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height)};
}

Result<Image> decode_webp(ByteView bytes) {
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
  if (status != VP8_STATUS_OK) return Error::corrupt("WebP: " + status_text(status));
  if (features.width <= 0 || features.height <= 0) return Error::corrupt("WebP: no pixels");
  // For an animation these are the canvas dimensions.
  auto image = allocate_image(static_cast<std::uint64_t>(features.width),
                              static_cast<std::uint64_t>(features.height));
  if (!image) return image.error();
  if (features.has_animation) return decode_first_frame(bytes, std::move(*image));
  const std::size_t stride = std::size_t{image->width} * 4;
  if (WebPDecodeRGBAInto(bytes.data(), bytes.size(), image->pixels.data(), image->pixels.size(),
                         static_cast<int>(stride)) == nullptr) {
    return Error::corrupt("WebP: does not decode");
  }
  return image;
}

}  // namespace qf::app::image::detail
