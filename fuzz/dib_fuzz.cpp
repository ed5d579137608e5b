// libFuzzer target for our own bitmap codec: device-independent bitmaps of
// every header size, bit depth and compression (RLE8 and RLE4 included), and
// the clipboard's bitmap rules. This build caps pictures at 1 MiB of pixels
// and the runs refuse any allocation above 16 MiB. Properties beyond "no
// crash, no sanitizer report":
//  - a refusal has a text; a decoded picture has a size within the cap and
//    exactly 4 bytes a pixel;
//  - the alpha rule is idempotent: after one application, the second changes
//    nothing;
//  - a decoded picture written as DIBV5 and as a BMP file decodes to the same
//    pixels;
//  - a picture the clipboard accepts passes its PNG normalisation;
//  - a thumbnail made from the rows of a bitmap has its thumbnail size, and
//    is made only of a bitmap that decodes to a picture of its size.
#include <cstdint>
#include <vector>

#include "app/image/image.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qf::app::image;
using qf::Result;
using qf::fuzz::check;

constexpr std::uint64_t kRoundTripPixels = 1u << 16;

void check_picture(const Result<Image>& decoded) {
  if (!decoded) {
    check(!decoded.error().detail().empty(), "a refusal has a text");
    return;
  }
  const Image& image = *decoded;
  check(image.width > 0 && image.height > 0 && fits_pixel_cap(image.width, image.height),
        "a decoded picture is not empty and within the cap");
  check(image.pixels.size() == std::uint64_t{image.width} * image.height * 4, "4 bytes a pixel");
  if (std::uint64_t{image.width} * image.height > kRoundTripPixels) return;
  for (auto encoded : {encode_dibv5(image), encode_bmp(image)}) {
    check(encoded.has_value(), "a decoded picture encodes as a bitmap");
    auto back = encoded->size() > 2 && (*encoded)[0] == 'B' && (*encoded)[1] == 'M' ? decode_bmp(*encoded)
                                                                                     : decode_dib(*encoded);
    check(back.has_value() && back->width == image.width && back->height == image.height &&
              back->pixels == image.pixels,
          "the bitmap of a decoded picture decodes to it");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView bytes(data, size);
  check_picture(decode_dib(bytes));

  std::vector<std::uint8_t> header(bytes.begin(), bytes.end());
  apply_dib_alpha_rule(header);
  check(!apply_dib_alpha_rule(header), "the alpha rule changes nothing the second time");

  auto small = thumbnail_of_dibv5(bytes, 16);
  if (small) {
    const ImageSize size = thumbnail_size(small->source.width, small->source.height, 16);
    check(small->image.width == size.width && small->image.height == size.height &&
              small->image.pixels.size() == std::uint64_t{size.width} * size.height * 4,
          "a bitmap's thumbnail has its size");
    auto whole = decode_dib(bytes);
    check(whole.has_value() && whole->width == small->source.width && whole->height == small->source.height,
          "a bitmap with a thumbnail decodes to its size");
  }

  auto clipboard = decode_clipboard_dib(bytes);
  check_picture(clipboard);
  if (clipboard && std::uint64_t{clipboard->width} * clipboard->height <= kRoundTripPixels) {
    auto png = normalize_to_png(std::move(*clipboard));
    check(png.has_value(), "a clipboard picture passes its PNG normalisation");
  }
  return 0;
}
