// Thumbnail sizes and the resampler's quality properties.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "app/image/fixtures.h"
#include "app/image/image.h"

namespace {

using namespace qf::app::image;
using namespace qf::app::image::testing;

TEST(ThumbnailSize, FitsInto240AndRounds) {
  struct Case {
    std::uint32_t width, height;
    ImageSize expected;
    const char* why;
  };
  const Case cases[] = {
      {100, 50, {240, 120}, "small pictures are enlarged"},
      {1000, 10, {240, 2}, ""},
      {2000, 1, {240, 1}, "0.12 rounds to 0, raised to 1"},
      {10, 1000, {2, 240}, "portrait"},
      {240, 240, {240, 240}, "already fits"},
      {1, 1, {240, 240}, ""},
      {480, 5, {240, 3}, "2.5 rounds half away from zero"},
      {4000, 3000, {240, 180}, ""},
      {0, 7, {0, 0}, "no picture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + c.why);
    EXPECT_EQ(thumbnail_size(c.width, c.height), c.expected);
  }
}

TEST(Resize, UniformPictureStaysUniform) {
  // Weights that do not sum to 1 show up as a changed colour, most of all
  // at the edges.
  struct Case {
    std::uint32_t from_w, from_h, to_w, to_h;
  };
  const Case cases[] = {{7, 5, 240, 171}, {301, 97, 240, 77}, {1, 1, 3, 2}, {2000, 1, 240, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from_w) + "x" + std::to_string(c.from_h));
    Image image{c.from_w, c.from_h, {}};
    for (std::size_t i = 0; i < std::size_t{c.from_w} * c.from_h; ++i) image.pixels.insert(image.pixels.end(), {10, 200, 77, 180});
    auto out = resize(image, c.to_w, c.to_h);
    ASSERT_TRUE(out) << out.error().detail();
    ASSERT_EQ(out->pixels.size(), std::size_t{c.to_w} * c.to_h * 4);
    for (std::size_t i = 0; i < out->pixels.size(); i += 4) {
      ASSERT_EQ(Bytes(out->pixels.begin() + i, out->pixels.begin() + i + 4), (Bytes{10, 200, 77, 180})) << i;
    }
  }
}

TEST(Resize, TransparentPixelsDoNotBleedColour) {
  // Opaque red beside fully transparent green: a blend that ignores alpha
  // turns the edge olive.
  Image image{2, 1, {255, 0, 0, 255, 0, 255, 0, 0}};
  auto out = resize(image, 1, 1);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->pixels[0], 255);
  EXPECT_EQ(out->pixels[1], 0);
  EXPECT_NEAR(out->pixels[3], 128, 1);
}

TEST(Resize, ReductionAveragesEverySourcePixel) {
  // A one-pixel checkerboard reduced 8 times must come out mid-grey;
  // sampling a few pixels would give black or white.
  Image board{64, 64, Bytes(64 * 64 * 4)};
  for (std::uint32_t y = 0; y < 64; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      std::uint8_t* p = board.pixels.data() + (y * 64 + x) * 4;
      p[0] = p[1] = p[2] = ((x + y) % 2) ? 255 : 0;
      p[3] = 255;
    }
  }
  auto out = resize(board, 8, 8);
  ASSERT_TRUE(out);
  for (std::size_t i = 0; i < out->pixels.size(); i += 4) EXPECT_NEAR(out->pixels[i], 128, 8) << i;
}

TEST(Resize, EachOutputRowAndColumnComesFromItsOwnBand) {
  // A gradient along one axis, reduced 100 times along it: each output
  // pixel must hold the value at the centre of its band of source pixels.
  // The second pass reads rows the first pass made a while before; a row
  // read from the wrong source band shows as a value far off its band's.
  struct Case {
    std::uint32_t to_w, to_h;
    bool down;  // the gradient runs down (else across)
    const char* why;
  };
  const Case cases[] = {
      {10, 10, true, "across first, many rows read per output row"},
      {10, 100, true, "across first, the gradient reduced less"},
      {100, 10, true, "down first"},
      {10, 10, false, "across first, gradient across"},
      {100, 10, false, "down first, gradient across"},
  };
  constexpr std::uint32_t kSide = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.to_w) + "x" + std::to_string(c.to_h) + " " + c.why);
    Image image{kSide, kSide, Bytes(std::size_t{kSide} * kSide * 4)};
    for (std::uint32_t y = 0; y < kSide; ++y) {
      for (std::uint32_t x = 0; x < kSide; ++x) {
        std::uint8_t* p = image.pixels.data() + (std::size_t{y} * kSide + x) * 4;
        p[0] = p[1] = p[2] = static_cast<std::uint8_t>(std::lround((c.down ? y : x) * 255.0 / (kSide - 1)));
        p[3] = 255;
      }
    }
    auto out = resize(image, c.to_w, c.to_h);
    ASSERT_TRUE(out) << out.error().detail();
    const std::uint32_t steps = c.down ? c.to_h : c.to_w;
    for (std::uint32_t y = 0; y < c.to_h; ++y) {
      for (std::uint32_t x = 0; x < c.to_w; ++x) {
        const std::uint32_t i = c.down ? y : x;
        const double centre = ((i + 0.5) * kSide / steps - 0.5) * 255.0 / (kSide - 1);
        ASSERT_NEAR(out->pixels[(std::size_t{y} * c.to_w + x) * 4], centre, 4.0) << x << "," << y;
      }
    }
  }
}

TEST(Resize, Refusals) {
  const Image good = pattern(4, 4, true);
  EXPECT_FALSE(resize(Image{}, 10, 10));
  EXPECT_FALSE(resize(good, 0, 10));
  EXPECT_FALSE(resize(Image{4, 4, Bytes(63)}, 2, 2));
  EXPECT_FALSE(resize(good, 100000, 100000));
}

TEST(MakeThumbnail, HasTheThumbnailSize) {
  auto thumb = make_thumbnail(pattern(100, 50, true));
  ASSERT_TRUE(thumb) << thumb.error().detail();
  EXPECT_EQ(thumb->width, 240u);
  EXPECT_EQ(thumb->height, 120u);
  EXPECT_EQ(thumb->pixels.size(), 240u * 120 * 4);
}

// A thumbnail made while the picture is read row by row has the pixels of
// the thumbnail of the picture decoded whole: reduced across first and down
// first (a window of rows held), enlarged, at its own size, interlaced
// (decoded whole), and from another format.
TEST(ThumbnailOf, HasThePixelsOfTheThumbnailOfTheDecodedPicture) {
  auto rgb = [](std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> samples;
    for (std::uint32_t i = 0; i < w * h; ++i) {
      for (std::uint32_t c = 0; c < 3; ++c) samples.push_back(static_cast<std::uint8_t>(i * (c + 3) / 7));
    }
    return make_png({w, h, 2, 8, false, samples, {}, {}});
  };
  const std::pair<const char*, Bytes> cases[] = {
      {"wide, reduced across first", *encode_png(pattern(613, 90, true))},
      {"tall, reduced down first", *encode_png(pattern(89, 600, true))},
      {"square rgb", rgb(500, 500)},
      {"small, enlarged", *encode_png(pattern(30, 20, true))},
      {"already thumbnail-sized", *encode_png(pattern(240, 100, true))},
      {"interlaced", make_png({300, 260, 6, 8, true, pattern(300, 260, true).pixels, {}, {}})},
      {"bmp", *encode_bmp(pattern(301, 77, true))},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto decoded = decode_image_bytes(bytes);
    ASSERT_TRUE(decoded) << decoded.error().detail();
    auto whole = make_thumbnail(*decoded);
    ASSERT_TRUE(whole) << whole.error().detail();
    auto streamed = thumbnail_of(bytes);
    ASSERT_TRUE(streamed) << streamed.error().detail();
    EXPECT_EQ(streamed->image.width, whole->width);
    EXPECT_EQ(streamed->image.height, whole->height);
    EXPECT_TRUE(streamed->image.pixels == whole->pixels);
    EXPECT_EQ(streamed->source, (ImageSize{decoded->width, decoded->height}));
  }
}

// The thumbnail of a PNG's bitmap, made from the bitmap's own rows, is the
// thumbnail of the PNG, pixel for pixel: reduced across first and down
// first, enlarged, already of its thumbnail's size, interlaced, of other
// colour types, for another bound.
TEST(ThumbnailOfDibv5, HasThePixelsOfThePngsThumbnail) {
  const std::vector<std::uint8_t> palette = {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9};
  Bytes deep(37 * 29 * 8);
  for (std::size_t i = 0; i < deep.size(); ++i) deep[i] = static_cast<std::uint8_t>(i * 37 + 5);
  struct Case {
    const char* why;
    Bytes png;
    std::uint32_t bound;
  };
  const Case cases[] = {
      {"wide, reduced across first", *encode_png(pattern(613, 90, true)), 240},
      {"tall, reduced down first", *encode_png(pattern(89, 600, true)), 240},
      {"small, enlarged", *encode_png(pattern(30, 20, true)), 240},
      {"already thumbnail-sized", *encode_png(pattern(240, 100, true)), 240},
      {"interlaced", make_png({300, 260, 6, 8, true, pattern(300, 260, true).pixels, {}, {}}), 240},
      {"16-bit RGBA", make_png({37, 29, 6, 16, false, deep, {}, {}}), 16},
      {"palette with transparency", make_png({64, 48, 3, 2, false, Bytes(16 * 48, 0x1B), palette, {0, 128}}), 240},
      {"the chat's bound", *encode_png(pattern(1000, 700, true)), 360},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto dib = decode_png_to_dibv5(c.png);
    ASSERT_TRUE(dib) << dib.error().detail();
    auto from_dib = thumbnail_of_dibv5(*dib, c.bound);
    ASSERT_TRUE(from_dib) << from_dib.error().detail();
    auto from_png = thumbnail_of(c.png, c.bound);
    ASSERT_TRUE(from_png) << from_png.error().detail();
    EXPECT_EQ(from_dib->source, from_png->source);
    EXPECT_EQ(from_dib->image.width, from_png->image.width);
    EXPECT_EQ(from_dib->image.height, from_png->image.height);
    EXPECT_TRUE(from_dib->image.pixels == from_png->image.pixels);
  }
}

// Only the layout the bitmap decoder writes is read.
TEST(ThumbnailOfDibv5, RefusesOtherLayouts) {
  const Bytes dib = *encode_dibv5(pattern(6, 4, true));
  auto changed = [&dib](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    Bytes out = dib;
    for (std::uint8_t b : bytes) out[at++] = b;
    return out;
  };
  Bytes longer = dib;
  longer.push_back(0);
  const std::pair<const char*, Bytes> cases[] = {
      {"a BMP file", *encode_bmp(pattern(6, 4, true))},
      {"shorter than its header", Bytes(dib.begin(), dib.begin() + 100)},
      {"a row short", Bytes(dib.begin(), dib.end() - 24)},
      {"a byte more", longer},
      {"rows top-down", changed(8, {0xFC, 0xFF, 0xFF, 0xFF})},
      {"24 bits a pixel", changed(14, {24, 0})},
      {"no bit fields", changed(16, {0, 0, 0, 0})},
      {"alpha in another place", changed(52, {0xFF, 0, 0, 0})},
      {"a 40-byte header", changed(0, {40, 0, 0, 0})},
      {"a colour table announced", changed(32, {0, 0, 0x33, 0})},
      {"another colour space", changed(56, {0, 0, 0, 0})},
  };
  for (const auto& [why, bytes] : cases) {
    SCOPED_TRACE(why);
    auto thumb = thumbnail_of_dibv5(bytes);
    ASSERT_FALSE(thumb);
    EXPECT_EQ(thumb.error().detail(), "unexpected bitmap layout");
  }
  EXPECT_TRUE(thumbnail_of_dibv5(dib));
}

// A picture whose rows stop decoding part-way fails, with decoding's reason;
// one that does not decode at all too.
TEST(ThumbnailOf, FailsAsDecodingFails) {
  const Bytes good = *encode_png(pattern(600, 400, true));
  Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() * 2 / 3));
  Bytes damaged = good;
  damaged[damaged.size() * 2 / 3] ^= 0xFF;
  const std::pair<const char*, Bytes> cases[] = {
      {"cut in its image data", cut},
      {"damaged image data", damaged},
      {"not a picture", Bytes{1, 2, 3, 4}},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto decoded = decode_image_bytes(bytes);
    auto thumb = thumbnail_of(bytes);
    ASSERT_FALSE(decoded);
    ASSERT_FALSE(thumb);
    EXPECT_EQ(thumb.error().detail(), decoded.error().detail());
  }
}

}  // namespace
