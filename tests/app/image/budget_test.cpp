// What handling one picture costs at its peak, counted from every block
// malloc hands out (the libraries' own included): a chat picture's preview
// and an image clip (its bitmap, held while its history thumbnail is made)
// stay within twice the picture's pixels, and a picture decoded whole stays
// within the memory picture_work_cost() gives it, the figure a decoder's
// share and limit are made of. The pictures are the shapes whose decoders once allocated more
// than the pixels: an animation's canvases, the coefficients of a
// progressive JPEG, the resampler's weights for a very tall or very wide
// picture; and the ordinary formats beside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "app/image/alloc_counter.h"
#include "app/image/fixtures.h"
#include "app/image/image.h"

namespace {

using namespace qf::app::image;
using namespace qf::app::image::testing;

// What a picture costs besides its decoding's buffers: library states,
// zlib's windows, the thumbnail and its PNG.
constexpr std::int64_t kSlack = 2 << 20;

// The chat's preview bound.
constexpr std::uint32_t kChatPreview = 360;

enum class Road { kChatPicture, kImageClip, kWhole };

std::string road_name(Road road) {
  switch (road) {
    case Road::kChatPicture: return "chat picture";
    case Road::kImageClip: return "image clip";
    case Road::kWhole: return "decoded whole";
  }
  return "";
}

struct BudgetCase {
  std::string name;
  std::function<Bytes()> make;
  std::uint64_t width;
  std::uint64_t height;
  std::vector<Road> roads;
  std::string why;
};

// The work of one picture on one road, its results held until it ends as
// the callers hold them.
bool handle(Road road, const Bytes& bytes) {
  switch (road) {
    case Road::kChatPicture: {
      auto small = thumbnail_of(bytes, kChatPreview);
      return small && encode_png(small->image).has_value();
    }
    case Road::kImageClip: {
      auto dib = decode_png_to_dibv5(bytes);  // kept by the clipboard
      auto small = thumbnail_of(bytes);
      return dib && small && encode_png(small->image).has_value();
    }
    case Road::kWhole: return decode_image_bytes(bytes).has_value();
  }
  return false;
}

// What decoding the picture whole costs, from its header.
std::uint64_t whole_cost(const Bytes& bytes) {
  auto header = read_picture_header(bytes);
  EXPECT_TRUE(header.has_value());
  return header ? picture_work_cost(*header, PictureWork::kPixels).memory : 0;
}

// A flat grey PNG, written by hand: libpng's writer refuses more than a
// million rows. Its image data is a zlib stream of stored blocks.
Bytes grey_png(std::uint32_t width, std::uint32_t height) {
  Bytes raw;
  raw.reserve((std::size_t{width} + 1) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);  // no filter
    raw.insert(raw.end(), width, 0x80);
  }
  Bytes data{0x78, 0x01};
  constexpr std::size_t kBlock = 65535;
  for (std::size_t at = 0; at < raw.size(); at += kBlock) {
    const auto n = static_cast<std::uint16_t>(std::min(kBlock, raw.size() - at));
    data.push_back(at + n == raw.size() ? 1 : 0);  // the last block, stored
    put_le16(data, n);
    put_le16(data, static_cast<std::uint16_t>(~n));
    data.insert(data.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
                raw.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (std::uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  put_be32(data, (b << 16) | a);
  Bytes ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});  // 8-bit grey, not interlaced
  Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  for (const Bytes& chunk : {png_chunk("IHDR", ihdr), png_chunk("IDAT", data), png_chunk("IEND", {})}) {
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

TEST(PictureBudget, PeakStaysWithinTwiceThePixelsOrTheReservedBound) {
  const std::vector<Road> all = {Road::kChatPicture, Road::kWhole};
  const BudgetCase cases[] = {
      {"animated WebP, 2048 x 2048 canvas, 64 frames of 1 x 1", [] { return make_sparse_animation(2048, 2048, 64); },
       2048, 2048, all, "the animation decoder kept two canvases of its own beside ours: 3x"},
      {"PNG 1 x 4,000,000", [] { return grey_png(1, 4'000'000); }, 1, 4'000'000,
       {Road::kChatPicture, Road::kImageClip, Road::kWhole},
       "the resampler's weights for so tall a picture took twice its pixels, on top of the picture"},
      {"PNG 4,000,000 x 1", [] { return grey_png(4'000'000, 1); }, 4'000'000, 1, {Road::kWhole},
       "libpng's two working rows are the picture twice: in the reserved bound"},
      {"progressive JPEG 2048 x 2048, no subsampling", [] { return make_jpeg(pattern(2048, 2048, false), true); },
       2048, 2048, all, "its coefficients (1.5x) came on top of the whole picture's pixels"},
      {"PNG 2048 x 2048", [] { return *encode_png(pattern(2048, 2048, true)); }, 2048, 2048,
       {Road::kChatPicture, Road::kImageClip, Road::kWhole}, "an ordinary picture, read by rows for thumbnails"},
      {"interlaced PNG 1024 x 1024",
       [] { return make_png({1024, 1024, 6, 8, true, pattern(1024, 1024, true).pixels, {}, {}}); }, 1024, 1024,
       {Road::kChatPicture, Road::kImageClip}, "decoded whole for its thumbnail: its rows come only after the last pass"},
      {"baseline JPEG 2048 x 2048", [] { return make_jpeg(pattern(2048, 2048, false)); }, 2048, 2048, all,
       "an ordinary picture, reduced by libjpeg for its preview"},
      {"GIF 2048 x 2048",
       [] {
         std::vector<std::uint8_t> indices(2048 * 2048);
         for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::uint8_t>(i % 3);
         return make_gif(2048, 2048, {255, 0, 0, 0, 255, 0, 0, 0, 255}, indices, -1, false);
       },
       2048, 2048, all, "an ordinary picture, decoded whole"},
      {"lossless WebP 1024 x 1024", [] { return make_webp(pattern(1024, 1024, true)); }, 1024, 1024, all,
       "libwebp decodes it into a whole picture of its own first"},
      {"BMP 2048 x 2048", [] { return *encode_bmp(pattern(2048, 2048, true)); }, 2048, 2048, all,
       "an ordinary picture, decoded whole"},
  };
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.why);
    const Bytes bytes = c.make();
    const auto pixels = static_cast<std::int64_t>(c.width * c.height * 4);
    for (Road road : c.roads) {
      SCOPED_TRACE(road_name(road));
      const std::int64_t bound =
          road == Road::kWhole ? static_cast<std::int64_t>(whole_cost(bytes)) : 2 * pixels;
      const std::int64_t before = restart_peak();
      ASSERT_TRUE(handle(road, bytes));
      const std::int64_t peak = peak_bytes() - before;
      EXPECT_LE(peak, bound + kSlack) << "peak " << static_cast<double>(peak) / static_cast<double>(pixels)
                                      << "x the pixels, bound " << bound;
      EXPECT_LE(held_bytes() - before, kSlack) << "what the picture's work left allocated";
    }
  }
}

}  // namespace
