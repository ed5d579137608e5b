// The PNG encoder's chunk set, the clipboard's re-encode, and the header
// reader used for received pictures.
#include <gtest/gtest.h>

#include "app/image/fixtures.h"
#include "app/image/image.h"

namespace {

using namespace qf::app::image;
using namespace qf::app::image::testing;

Bytes prefix(Bytes a, std::size_t n) {
  a.resize(n);
  return a;
}

Bytes append(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(EncodePng, WritesOnlyIhdrIdatIend) {
  // The larger picture needs several IDAT chunks; noise keeps zlib from
  // shrinking it into one.
  const Image noisy_pixels{300, 200, Bytes(300 * 200 * 4)};
  std::uint32_t seed = 12345;
  Image noisy = noisy_pixels;
  for (auto& b : noisy.pixels) b = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
  const Image single{1, 1, {1, 2, 3, 4}};
  const Image* const images[] = {&noisy, &single};
  for (const Image* image : images) {
    SCOPED_TRACE(image->width);
    auto png = encode_png(*image);
    ASSERT_TRUE(png) << png.error().detail();
    const auto types = png_chunk_types(*png);
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types.front(), "IHDR");
    EXPECT_EQ(types.back(), "IEND");
    for (std::size_t i = 1; i + 1 < types.size(); ++i) EXPECT_EQ(types[i], "IDAT") << i;
    // IHDR: bit depth 8, colour type 6, no interlace.
    EXPECT_EQ((*png)[24], 8);
    EXPECT_EQ((*png)[25], 6);
    EXPECT_EQ((*png)[28], 0);
    auto back = decode_png(*png);
    ASSERT_TRUE(back) << back.error().detail();
    EXPECT_EQ(back->pixels, image->pixels);
  }
  EXPECT_GT(png_chunk_types(*encode_png(noisy)).size(), 3u);
}

TEST(EncodePng, RefusesPicturesWithoutMatchingPixels) {
  EXPECT_FALSE(encode_png(Image{0, 5, {}}));
  EXPECT_FALSE(encode_png(Image{5, 0, {}}));
  EXPECT_FALSE(encode_png(Image{2, 2, Bytes(15)}));
}

TEST(NormalizeToPng, LayoutCheckOpaqueRuleAndEncoding) {
  struct Case {
    const char* name;
    Image image;
    const char* error;         // nullptr when it must succeed
    std::uint8_t first_alpha;  // alpha of the first pixel after the round trip
  };
  const Case cases[] = {
      {"width 0", Image{0, 1, {}}, "unexpected image layout", 0},
      {"height 0", Image{1, 0, {}}, "unexpected image layout", 0},
      {"buffer one byte short", Image{2, 1, Bytes(7)}, "unexpected image layout", 0},
      {"buffer one byte long", Image{2, 1, Bytes(9)}, "unexpected image layout", 0},
      {"all alpha zero becomes opaque", Image{2, 1, {9, 9, 9, 0, 8, 8, 8, 0}}, nullptr, 255},
      {"one alpha set keeps the rest", Image{2, 1, {9, 9, 9, 0, 8, 8, 8, 1}}, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto png = normalize_to_png(c.image);
    if (c.error != nullptr) {
      ASSERT_FALSE(png);
      EXPECT_EQ(png.error().detail(), c.error);
      continue;
    }
    ASSERT_TRUE(png) << png.error().detail();
    EXPECT_EQ(png->width, c.image.width);
    EXPECT_EQ(png->height, c.image.height);
    EXPECT_EQ(png_chunk_types(png->png), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    auto back = decode_png(png->png);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pixels[3], c.first_alpha);
    EXPECT_EQ(back->pixels[0], 9);
  }
}

TEST(ReadPngHeader, ReadsSizeWithoutDecodingPixels) {
  const Bytes good = *encode_png(pattern(17, 5, true));
  Bytes damaged_pixels = good;
  damaged_pixels[damaged_pixels.size() - 20] ^= 0xFF;  // inside IDAT
  ASSERT_FALSE(decode_png(damaged_pixels));

  struct Case {
    const char* name;
    Bytes bytes;
    ImageSize expected;
  };
  const Case cases[] = {
      {"encoded picture", good, {17, 5}},
      {"damaged pixel data", damaged_pixels, {17, 5}},
      // No width or height limit here: the clipboard write refuses it later.
      {"100000 x 100000 header", append(png_head(100000, 100000), png_chunk("IDAT", {1, 2, 3})), {100000, 100000}},
      {"ancillary chunk before the data",
       append(append(png_head(3, 4), png_chunk("tEXt", {'k', 0, 'v'})), png_chunk("IDAT", {})), {3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto size = read_png_header(c.bytes);
    ASSERT_TRUE(size) << size.error().detail();
    EXPECT_EQ(*size, c.expected);
  }
}

TEST(ReadPngHeader, Refusals) {
  Bytes bad_crc = append(png_head(3, 4), png_chunk("IDAT", {}));
  bad_crc[29] ^= 0x01;  // last byte of the IHDR CRC
  // A chunk that announces 100 MB but brings 3 bytes: refused from the
  // bytes we hold, before libpng would allocate its announced length.
  Bytes huge_chunk = png_head(3, 4);
  huge_chunk.insert(huge_chunk.end(), {0x06, 0x00, 0x00, 0x00, 'z', 'T', 'X', 't', 1, 2, 3});
  struct Case {
    const char* name;
    Bytes bytes;
    const char* detail;
  };
  const Case cases[] = {
      {"JPEG bytes", make_jpeg(pattern(2, 2, false)), "not a PNG file"},
      {"empty", {}, "not a PNG file"},
      {"signature only", prefix(png_head(1, 1), 8), "ends before the image data"},
      {"no image data", png_head(3, 4), "ends before the image data"},
      {"IHDR cut", prefix(png_head(3, 4), 20), "truncated PNG chunk"},
      {"announced chunk longer than the data", huge_chunk, "truncated PNG chunk"},
      {"IHDR CRC", bad_crc, "CRC"},
      {"width 0", append(png_head(0, 4), png_chunk("IDAT", {})), "IHDR"},
      {"width past the format's limit", append(png_head(0x80000000u, 4), png_chunk("IDAT", {})), "out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto size = read_png_header(c.bytes);
    ASSERT_FALSE(size);
    EXPECT_NE(size.error().detail().find(c.detail), std::string::npos) << size.error().detail();
  }
}

}  // namespace
