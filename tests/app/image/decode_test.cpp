// Sniffing and decoding of every format from fixtures made by the reference
// encoders, and the PNG sample conversions to 8-bit RGBA.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/image/fixtures.h"
#include "app/image/image.h"

namespace {

using namespace qf::app::image;
using namespace qf::app::image::testing;

// Makes the trace labels of the sniffing cases readable. The comma keeps both steps in the loop's
// body, and two digits with their terminator fit in `buf`.
std::string hex_of(const std::vector<std::uint8_t>& v) {
  std::string s;
  char buf[4];
  for (auto b : v) std::snprintf(buf, sizeof buf, "%02x", b), s += buf;
  return s;
}

TEST(SniffFormat, RecognisesLeadingBytes) {
  struct Case {
    Bytes bytes;
    Format expected;
  };
  const Image tiny = pattern(2, 2, true);
  // The near misses matter as much as the real pictures: six bytes of GIF87a are enough, GIF90a is
  // not, and the RIFF case differs from a WebP only in bytes 8 to 11.
  const Case cases[] = {
      {*encode_png(tiny), Format::kPng},
      {make_jpeg(tiny), Format::kJpeg},
      {make_gif(1, 1, {0, 0, 0}, {0}, -1, false), Format::kGif},
      {Bytes{'G', 'I', 'F', '8', '7', 'a'}, Format::kGif},
      {make_webp(tiny), Format::kWebp},
      {*encode_bmp(tiny), Format::kBmp},
      {Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, Format::kUnknown},  // RIFF but not WebP
      {Bytes{0x89, 'P', 'N', 'G'}, Format::kUnknown},                                // cut signature
      {Bytes{'G', 'I', 'F', '9', '0', 'a'}, Format::kUnknown},
      {Bytes{}, Format::kUnknown},
  };
  for (const auto& c : cases) {
    // Twelve bytes reach the end of the word that tells a WebP from another RIFF file. The minimum
    // keeps the empty and cut inputs from being read past their end.
    SCOPED_TRACE(hex_of(Bytes(c.bytes.begin(), c.bytes.begin() + std::min<std::size_t>(12, c.bytes.size()))));
    EXPECT_EQ(sniff_format(c.bytes), c.expected);
  }
}

TEST(DecodeImageBytes, EveryFormatDecodesItsFixture) {
  const Image rgba = pattern(13, 7, true);
  // JPEG has no alpha channel, so its case needs a picture whose alpha is opaque throughout.
  const Image opaque = pattern(13, 7, false);
  struct Case {
    const char* name;
    Bytes bytes;
    const Image* expected;
    int tolerance;  // per sample; lossy formats only
  };
  const Case cases[] = {
      {"png", *encode_png(rgba), &rgba, 0},
      {"webp lossless", make_webp(rgba), &rgba, 0},
      {"webp animation, first frame", make_animated_webp(make_webp(rgba), 13, 7), &rgba, 0},
      {"bmp (dibv5 in a file)", *encode_bmp(rgba), &rgba, 0},
      {"jpeg", make_jpeg(opaque), &opaque, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_image_bytes(c.bytes);
    ASSERT_TRUE(decoded) << decoded.error().detail();
    ASSERT_EQ(decoded->width, c.expected->width);
    ASSERT_EQ(decoded->height, c.expected->height);
    // The sizes are asserted, not just expected, because the loop below indexes both pixel arrays
    // by the decoded one's length.
    ASSERT_EQ(decoded->pixels.size(), c.expected->pixels.size());
    // The largest difference over all 13 x 7 x 4 = 364 samples is judged once, so a bad decode
    // gives one failure and not hundreds. With a tolerance of 0 this is exact equality.
    int worst = 0;
    for (std::size_t i = 0; i < decoded->pixels.size(); ++i) {
      worst = std::max(worst, std::abs(int(decoded->pixels[i]) - int(c.expected->pixels[i])));
    }
    EXPECT_LE(worst, c.tolerance);
  }
}

TEST(DecodeImageBytes, GifUsesPaletteTransparencyAndInterlace) {
  // 3 × 9 so that all four interlace passes hold rows; row y uses index y % 3,
  // and index 2 is the transparent one.
  const std::vector<std::uint8_t> palette = {255, 0, 0, 0, 255, 0, 9, 9, 9};
  std::vector<std::uint8_t> indices;
  for (int y = 0; y < 9; ++y) indices.insert(indices.end(), 3, static_cast<std::uint8_t>(y % 3));
  // Both orders must give the same picture. An interlaced GIF stores row 8 second: a decoder that
  // took it for row 1 would show index 2, transparent, where index 1, green, belongs.
  for (bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "sequential");
    auto image = decode_image_bytes(make_gif(3, 9, palette, indices, 2, interlaced));
    ASSERT_TRUE(image) << image.error().detail();
    ASSERT_EQ(image->width, 3u);
    ASSERT_EQ(image->height, 9u);
    for (std::uint32_t y = 0; y < 9; ++y) {
      SCOPED_TRACE(y);
      // The transparent index must come out as four zeros; its palette colour, 9, 9, 9, must not
      // show through.
      const std::vector<std::uint8_t> expected[] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 0, 0}};
      EXPECT_EQ(pixel_at(*image, 1, y), expected[y % 3]);
    }
  }
}

TEST(DecodeImageBytes, JpegColourSpacesBecomeRgba) {
  // Repeats one pixel over 8 x 8, the size of a JPEG block. A flat block loses almost nothing in
  // compression, so the colour conversion is what the test measures.
  auto solid = [](std::initializer_list<std::uint8_t> sample) {
    Bytes samples;
    for (int i = 0; i < 8 * 8; ++i) samples.insert(samples.end(), sample);
    return samples;
  };
  struct Case {
    const char* name;
    Bytes jpeg;
    std::vector<std::uint8_t> expected;
  };
  // In the inverted form each colour is scaled by the black sample: 255 with black at 128 gives
  // 255 x 128 / 255 = 128. Ink amounts are the complement, so 0, 255, 255, 0 means the same red as
  // 255, 0, 0, 255 with the marker.
  const Case cases[] = {
      {"grey", make_jpeg_samples(8, 8, 1, solid({90}), false), {90, 90, 90, 255}},
      {"rgb", make_jpeg_samples(8, 8, 3, solid({200, 40, 10}), false), {200, 40, 10, 255}},
      // Adobe's CMYK is stored inverted: 255 means no ink. Red is full
      // magenta and yellow.
      {"cmyk with the Adobe marker", make_jpeg_samples(8, 8, 4, solid({255, 0, 0, 255}), true), {255, 0, 0, 255}},
      {"cmyk without it holds ink amounts", make_jpeg_samples(8, 8, 4, solid({0, 255, 255, 0}), false),
       {255, 0, 0, 255}},
      {"cmyk half black", make_jpeg_samples(8, 8, 4, solid({255, 255, 255, 128}), true), {128, 128, 128, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = decode_image_bytes(c.jpeg);
    ASSERT_TRUE(image) << image.error().detail();
    const auto px = pixel_at(*image, 4, 4);
    // The encoding is lossy, so each sample may be off by up to 3.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(px[i], c.expected[i], 3) << i;
  }
}

TEST(DecodeImageBytes, RefusesUnknownAndEmptyInput) {
  // The 64 zeros are longer than any signature looked for, so that input is refused for its
  // content and not for being short.
  for (const Bytes& bytes : {Bytes{}, Bytes{'h', 'e', 'l', 'l', 'o'}, Bytes(64, 0)}) {
    auto result = decode_image_bytes(bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().detail(), "unknown image format");
  }
}

// One picture of each PNG colour type and depth, with the RGBA pixels it
// decodes to, row-major.
struct ColourTypeCase {
  const char* name;
  PngSpec spec;
  std::vector<std::vector<std::uint8_t>> pixels;
};

std::vector<ColourTypeCase> colour_type_cases() {
  // Samples are packed from the top bit: 1010 gives white, black, white, black, and the low four
  // bits are padding. A grey key is a 16-bit value, so 0, 7 makes grey 7 transparent. The
  // palette's tRNS lists two alphas, and the third entry, having none, is opaque. A 16-bit sample
  // is narrowed to 8 bits: 0x1234 becomes 18.
  return {
      {"grey 1 bit", {4, 1, 0, 1, false, {0b1010'0000}, {}, {}},
       {{255, 255, 255, 255}, {0, 0, 0, 255}, {255, 255, 255, 255}, {0, 0, 0, 255}}},
      {"grey 8 bit with a transparent key", {2, 1, 0, 8, false, {7, 200}, {}, {0, 7}},
       {{7, 7, 7, 0}, {200, 200, 200, 255}}},
      {"grey+alpha 16 bit narrowed", {1, 1, 4, 16, false, {0x80, 0x00, 0xFF, 0xFF}, {}, {}},
       {{128, 128, 128, 255}}},
      {"rgb 8 bit gets opaque alpha", {2, 1, 2, 8, false, {1, 2, 3, 4, 5, 6}, {}, {}},
       {{1, 2, 3, 255}, {4, 5, 6, 255}}},
      {"palette 2 bit with tRNS", {3, 1, 3, 2, false, {0b00'01'10'00}, {10, 20, 30, 40, 50, 60, 70, 80, 90}, {0, 128}},
       {{10, 20, 30, 0}, {40, 50, 60, 128}, {70, 80, 90, 255}}},
      {"rgba 16 bit", {1, 1, 6, 16, false, {0xFF, 0xFF, 0x00, 0x00, 0x12, 0x34, 0x80, 0x00}, {}, {}},
       {{255, 0, 18, 128}}},
  };
}

TEST(DecodePng, ConvertsEveryColourTypeToRgba) {
  const auto cases = colour_type_cases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = decode_png(make_png(c.spec));
    ASSERT_TRUE(image) << image.error().detail();
    // Guards the lookups below: the expected list decides how far the loop goes, so the picture
    // must hold exactly that many pixels.
    ASSERT_EQ(image->width * image->height, c.pixels.size());
    for (std::uint32_t i = 0; i < c.pixels.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(pixel_at(*image, i % image->width, i / image->width), c.pixels[i]);
    }
  }
}

TEST(DecodePng, InterlacedPictureMatchesSequentialOne) {
  // At 11 x 9 each of PNG's seven interlace passes holds at least one pixel, which a picture four
  // pixels wide or high would not give.
  const Image expected = pattern(11, 9, true);
  PngSpec spec{11, 9, 6, 8, true, expected.pixels, {}, {}};
  auto image = decode_png(make_png(spec));
  ASSERT_TRUE(image) << image.error().detail();
  EXPECT_EQ(image->pixels, expected.pixels);
}

// Decoding straight into the clipboard's bitmap, one it allocates or one
// the caller holds, gives the bitmap made from the decoded pixels, byte for
// byte: the channel order, the rows bottom-up, every colour type,
// interlacing and odd sizes.
TEST(DecodePngToDibv5, IsTheBitmapOfTheDecodedPixels) {
  std::vector<std::pair<std::string, Bytes>> cases;
  // Reuses the table of the RGBA test, so a colour type added there is checked on the bitmap road
  // too.
  for (const auto& c : colour_type_cases()) cases.emplace_back(c.name, make_png(c.spec));
  const Image odd = pattern(11, 9, true);
  cases.emplace_back("rgba 11 x 9", *encode_png(odd));
  cases.emplace_back("rgba 11 x 9 interlaced", make_png({11, 9, 6, 8, true, odd.pixels, {}, {}}));
  // With a single row, the first and the last row of the bottom-up bitmap are the same one.
  cases.emplace_back("one row", *encode_png(pattern(7, 1, false)));
  for (const auto& [name, png] : cases) {
    SCOPED_TRACE(name);
    auto decoded = decode_png(png);
    ASSERT_TRUE(decoded) << decoded.error().detail();
    auto dib = decode_png_to_dibv5(png);
    ASSERT_TRUE(dib) << dib.error().detail();
    EXPECT_EQ(*dib, *encode_dibv5(*decoded));
    // The buffer must be exactly the bitmap's size. It is filled with 0xAB so that a byte the
    // decoder leaves unwritten, in the header or in a row, shows up in the comparison.
    Bytes held(dibv5_bytes({decoded->width, decoded->height}), 0xAB);
    auto into = decode_png_into_dibv5(png, held);
    ASSERT_TRUE(into) << into.error().detail();
    EXPECT_EQ(held, *encode_dibv5(*decoded));
  }
}

// A buffer of any other size than the picture's bitmap is refused before
// a row is decoded, and left as it was.
TEST(DecodePngIntoDibv5, RefusesABufferOfAnotherSize) {
  const Bytes png = *encode_png(pattern(5, 3, true));
  const std::uint64_t right = dibv5_bytes({5, 3});
  // A 124-byte header and 5 x 3 pixels of 4 bytes make 184, so the sizes tried below are 0, 183,
  // 185 and 368.
  ASSERT_EQ(right, 124u + 5 * 3 * 4);
  for (std::uint64_t size : {std::uint64_t{0}, right - 1, right + 1, right * 2}) {
    SCOPED_TRACE(size);
    Bytes held(size, 0xAB);
    auto into = decode_png_into_dibv5(png, held);
    ASSERT_FALSE(into);
    // The refusal has to name the picture's dimensions.
    EXPECT_NE(into.error().detail().find("5x3"), std::string::npos) << into.error().detail();
    EXPECT_EQ(held, Bytes(size, 0xAB));
  }
}

// Bytes that do not decode are refused with decode_png's own reason.
TEST(DecodePngToDibv5, RefusesWhatDecodePngRefuses) {
  const Bytes good = *encode_png(pattern(40, 30, true));
  Bytes cut_in_data(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  Bytes damaged = good;
  // Flipping every bit of one byte in the middle keeps the length and the signature, unlike the
  // cut copy above.
  damaged[damaged.size() / 2] ^= 0xFF;
  // The header declares 100000 x 100000, which would be 40,000,000,000 bytes of RGBA, while the
  // image data that follows is three bytes long.
  Bytes huge = png_head(100000, 100000);
  const Bytes data = png_chunk("IDAT", {1, 2, 3});
  huge.insert(huge.end(), data.begin(), data.end());
  const std::pair<const char*, Bytes> cases[] = {
      {"not a PNG", Bytes{1, 2, 3}},
      {"cut in its image data", cut_in_data},
      {"damaged image data", damaged},
      {"above the pixel cap", huge},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto decoded = decode_png(bytes);
    auto dib = decode_png_to_dibv5(bytes);
    ASSERT_FALSE(decoded);
    ASSERT_FALSE(dib);
    EXPECT_EQ(dib.error().detail(), decoded.error().detail());
    // Sized for the 40 x 30 picture, so the cut and damaged copies are not refused for their
    // buffer. For the other two cases it does not fit a picture of theirs, and decode_png's reason
    // must still be the one reported.
    Bytes held(dibv5_bytes({40, 30}));
    auto into = decode_png_into_dibv5(bytes, held);
    ASSERT_FALSE(into);
    EXPECT_EQ(into.error().detail(), decoded.error().detail());
  }
}

}  // namespace
