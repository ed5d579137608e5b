// The PNG encoder's chunk set, the clipboard's re-encode, the header reader
// used for received pictures, and PNG bytes taken unchanged after the
// header's checks.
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

// A 3 × 4 header whose IHDR fails its CRC.
Bytes bad_ihdr_crc() {
  Bytes bytes = append(png_head(3, 4), png_chunk("IDAT", {}));
  bytes[29] ^= 0x01;  // last byte of the IHDR CRC
  return bytes;
}

// A chunk that announces 100 MB but brings 3 bytes: refused from the bytes
// we hold, before libpng would allocate its announced length.
Bytes overlong_chunk() {
  Bytes bytes = png_head(3, 4);
  bytes.insert(bytes.end(), {0x06, 0x00, 0x00, 0x00, 'z', 'T', 'X', 't', 1, 2, 3});
  return bytes;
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
      {"announced chunk longer than the data", overlong_chunk(), "truncated PNG chunk"},
      {"IHDR CRC", bad_ihdr_crc(), "CRC"},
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

TEST(AcceptPng, KeepsTheBytesOfAPngWhoseHeaderPasses) {
  const Bytes encoded = *encode_png(pattern(17, 5, true));
  // Another program's PNG: colours the encoder here would never write
  // (colour type 2, no alpha), and a chunk that says how it looks.
  const Bytes foreign = make_png({3, 2, 2, 8, false, Bytes(3 * 2 * 3, 7), {}, {}});
  const Bytes with_gamma = with_chunk_after(encoded, "IHDR", png_chunk("gAMA", {0, 0, 0xB1, 0x8F}));
  struct Case {
    const char* why;
    Bytes bytes;
    ImageSize size;
  };
  const Case cases[] = {
    {"our own encoding", encoded, {17, 5}},
    {"RGB without alpha", foreign, {3, 2}},
    {"a look chunk before the data", with_gamma, {17, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(decode_png(c.bytes)) << "the fixture decodes";
    auto accepted = accept_png(c.bytes);
    ASSERT_TRUE(accepted) << accepted.error().detail();
    EXPECT_EQ(accepted->png, c.bytes) << "not one byte changed";
    EXPECT_EQ(accepted->width, c.size.width);
    EXPECT_EQ(accepted->height, c.size.height);
  }
}

// What leaves this device of a PNG taken undecoded: the chunks that decide
// how it looks, byte for byte, and nothing after IEND; the pixels decode
// the same.
TEST(AcceptPng, KeepsOnlyTheChunksThatDecideHowThePictureLooks) {
  for (const auto& c : qf::test::png_chunk_cases()) {
    SCOPED_TRACE(c.why);
    auto accepted = accept_png(c.png);
    ASSERT_TRUE(accepted) << accepted.error().detail();
    EXPECT_EQ(accepted->png, c.kept) << "chunks " << ::testing::PrintToString(png_chunk_types(accepted->png));
    EXPECT_EQ(filter_png_chunks(c.png), c.kept) << "the filter alone does the same";
    EXPECT_EQ(filtered_png_size(c.png), c.kept.size());
    Bytes into(c.kept.size());
    filter_png_chunks_into(c.png, true, into);
    EXPECT_EQ(into, c.kept) << "and so does the filter into a place of the filtered size";
    auto before = decode_png(c.png);
    auto after = decode_png(accepted->png);
    ASSERT_TRUE(before) << before.error().detail();
    ASSERT_TRUE(after) << after.error().detail();
    EXPECT_EQ(after->width, before->width);
    EXPECT_EQ(after->height, before->height);
    EXPECT_EQ(after->pixels, before->pixels) << "the pixels decode the same";
  }
  EXPECT_EQ(filter_png_chunks(Bytes{'n', 'o', 't'}), (Bytes{'n', 'o', 't'})) << "no PNG: left alone";
  EXPECT_EQ(filtered_png_size(Bytes{'n', 'o', 't'}), 3u);
}

TEST(AcceptPng, RefusesWhatTheDecoderRefusesFromTheHeader) {
  // Just over the cap: the decoder refuses before any pixel exists, and so
  // must the header check, with the same words.
  const std::uint32_t over_cap_height = static_cast<std::uint32_t>(kMaxPixelBytes / 4 / 16384 + 1);
  struct Case {
    const char* why;
    Bytes bytes;
    const char* detail;  // a part of the refusal's text
  };
  const Case cases[] = {
      {"over the pixel cap", append(png_head(16384, over_cap_height), png_chunk("IDAT", {1, 2, 3})), "image too large"},
      {"100000 x 100000", append(png_head(100000, 100000), png_chunk("IDAT", {1, 2, 3})), "image too large"},
      {"width 0", append(png_head(0, 4), png_chunk("IDAT", {})), "IHDR"},
      {"height 0", append(png_head(4, 0), png_chunk("IDAT", {})), "IHDR"},
      {"width past the format's limit", append(png_head(0x80000000u, 4), png_chunk("IDAT", {})), "out of range"},
      {"IHDR CRC", bad_ihdr_crc(), "CRC"},
      {"announced chunk longer than the data", overlong_chunk(), "truncated PNG chunk"},
      {"no image data", png_head(3, 4), "ends before the image data"},
      {"JPEG bytes", make_jpeg(pattern(2, 2, false)), "not a PNG file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto decoded = decode_png(c.bytes);
    ASSERT_FALSE(decoded);
    auto accepted = accept_png(c.bytes);
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error().detail(), decoded.error().detail());
    EXPECT_EQ(accepted.error().code(), decoded.error().code());
    EXPECT_NE(accepted.error().detail().find(c.detail), std::string::npos) << accepted.error().detail();
  }
  // The check is the header's: damaged pixel data behind a sound header
  // passes, where decoding would fail.
  Bytes damaged_pixels = *encode_png(pattern(17, 5, true));
  damaged_pixels[damaged_pixels.size() - 20] ^= 0xFF;
  ASSERT_FALSE(decode_png(damaged_pixels));
  EXPECT_TRUE(accept_png(damaged_pixels));
}

}  // namespace
