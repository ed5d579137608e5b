// libFuzzer target for the picture readers behind format sniffing: PNG,
// JPEG, GIF, WebP and BMP files, their header reading and the costs read
// from it, and a PNG decoded into a bitmap. This build caps pictures at
// 1 MiB of pixels and the runs refuse any allocation above 16 MiB, so a
// header that announces more than the cap must be refused before its
// pixels exist. Properties beyond "no crash, no sanitizer report":
//  - bytes of no known format are refused; a refusal has a text;
//  - a decoded picture has a size within the cap and exactly 4 bytes a pixel;
//  - a decoded picture survives the PNG encoder and decoder unchanged;
//  - bytes that decode have a header that reads as the same format and
//    size, and PNG bytes a PNG header of that size;
//  - the cost of each work holds at least what the work hands out (the
//    pixels, the thumbnail, the bitmap), and its work at least the pixels;
//  - a PNG that decodes decodes into a bitmap of dibv5_bytes() as
//    decode_png_to_dibv5 makes it, and that bitmap's thumbnail is the
//    PNG's thumbnail;
//  - decode_png and decode_bmp agree with the sniffing entry on their format;
//  - a thumbnail (a PNG read by rows, a JPEG reduced by libjpeg, a still
//    WebP scaled by libwebp) has the thumbnail size of its source, and the
//    source size of a picture that decodes is its decoded size;
//  - a decoding asked to stop from the start never ends with a picture
//    (BMP takes no stop flag).
#include <atomic>
#include <cstdint>
#include <vector>

#include "app/image/image.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qf::app::image;
using qf::Result;
using qf::fuzz::check;

// Pictures above this many pixels skip the PNG round trip: it would spend the
// run on zlib instead of on the decoders.
constexpr std::uint64_t kRoundTripPixels = 1u << 16;

// Thumbnails are fitted into this: small, so that most fixtures are reduced.
constexpr std::uint32_t kThumbBound = 16;

bool same(const Result<Image>& a, const Result<Image>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->width == b->width && a->height == b->height && a->pixels == b->pixels);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView bytes(data, size);
  const Format format = sniff_format(bytes);
  auto decoded = decode_image_bytes(bytes);

  if (format == Format::kPng) check(same(decode_png(bytes), decoded), "decode_png agrees with the sniffing entry");
  if (format == Format::kBmp) check(same(decode_bmp(bytes), decoded), "decode_bmp agrees with the sniffing entry");
  if (format == Format::kPng) (void)read_png_header(bytes);
  auto header = read_picture_header(bytes);
  if (header) {
    const PictureCost pixels = picture_work_cost(*header, PictureWork::kPixels);
    const ImageSize thumb_size = thumbnail_size(header->size.width, header->size.height, kThumbBound);
    check(pixels.memory >= std::uint64_t{header->size.width} * header->size.height * 4,
          "decoding whole costs at least the pixels");
    check(pixels.work >= std::uint64_t{header->size.width} * header->size.height * 4, "the work covers every pixel");
    check(picture_work_cost(*header, PictureWork::kThumbnail, kThumbBound).memory >=
              std::uint64_t{thumb_size.width} * thumb_size.height * 4,
          "a thumbnail costs at least its pixels");
    check(picture_work_cost(*header, PictureWork::kDibV5, kThumbBound).memory >= dibv5_bytes(header->size),
          "a bitmap costs at least its bytes");
  }

  auto thumb = thumbnail_of(bytes, kThumbBound);
  if (thumb) {
    const ImageSize size = thumbnail_size(thumb->source.width, thumb->source.height, kThumbBound);
    check(thumb->image.width == size.width && thumb->image.height == size.height, "a thumbnail has its size");
    check(thumb->image.pixels.size() == std::uint64_t{size.width} * size.height * 4, "a thumbnail has 4 bytes a pixel");
    if (decoded) {
      check(thumb->source == (ImageSize{decoded->width, decoded->height}),
            "a thumbnail's source is the decoded picture's size");
    }
  }
  if (decoded && format != Format::kBmp) {
    const std::atomic<bool> stop{true};
    check(!decode_image_bytes(bytes, &stop).has_value(), "a decoding asked to stop does not end with a picture");
  }

  if (!decoded) {
    check(!decoded.error().detail().empty(), "a refusal has a text");
    return 0;
  }
  check(format != Format::kUnknown, "bytes of no known format are refused");
  const Image& image = *decoded;
  check(image.width > 0 && image.height > 0 && fits_pixel_cap(image.width, image.height),
        "a decoded picture is not empty and within the cap");
  check(image.pixels.size() == std::uint64_t{image.width} * image.height * 4, "4 bytes a pixel");
  check(header.has_value() && header->format == format && header->size == (ImageSize{image.width, image.height}),
        "the header of decodable bytes reads as their format and size");

  if (format == Format::kPng) {
    std::vector<std::uint8_t> bitmap(dibv5_bytes(header->size));
    check(decode_png_into_dibv5(bytes, bitmap).has_value(), "a PNG that decodes decodes into its bitmap");
    auto made = decode_png_to_dibv5(bytes);
    check(made.has_value() && *made == bitmap, "the bitmap held by the caller is the one decoded for it");
    auto from_bitmap = thumbnail_of_dibv5(bitmap, kThumbBound);
    check(from_bitmap.has_value() && thumb.has_value() && from_bitmap->source == thumb->source &&
              from_bitmap->image.pixels == thumb->image.pixels,
          "a bitmap's thumbnail is the PNG's thumbnail");
    const std::atomic<bool> stop{true};
    check(!decode_png_into_dibv5(bytes, bitmap, &stop).has_value(), "a bitmap asked to stop is not decoded");
  }

  if (format == Format::kPng) {
    auto header = read_png_header(bytes);
    check(header.has_value() && *header == (ImageSize{image.width, image.height}),
          "the header of decodable PNG bytes reads as their size");
  }
  if (std::uint64_t{image.width} * image.height <= kRoundTripPixels) {
    auto png = encode_png(image);
    check(png.has_value(), "a decoded picture encodes as PNG");
    check(same(decode_png(*png), decoded), "the PNG of a decoded picture decodes to it");
  }
  return 0;
}
