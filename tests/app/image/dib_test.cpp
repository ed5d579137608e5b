// The DIB/BMP codec on hand-built bitmaps: every header size, row order,
// bit depth and compression we accept, the clipboard's alpha and opaque
// rules, the refusals, and the DIBV5 encoder.
#include <gtest/gtest.h>

#include <array>

#include "app/image/fixtures.h"
#include "app/image/image.h"

namespace {

using namespace qf::app::image;
using namespace qf::app::image::testing;
using Px = std::vector<std::uint8_t>;

// A bitmap to build: the header fields, masks, colour table and raw rows.
struct Dib {
  // Selects the layout that build writes: 12 gives the core header with 16-bit sizes, any other
  // value the 40-byte fields, extended up to this length with masks and zeros.
  std::uint32_t header_size = 40;
  std::int32_t width = 2;
  // Positive means the pixel bytes start with the bottom row, negative that they start with the
  // top row.
  std::int32_t height = 2;
  std::uint16_t bpp = 24;
  std::uint32_t compression = 0;
  // 0 leaves the table size to the bit depth: 16 entries at 4 bits, 256 at 8.
  std::uint32_t colors_used = 0;
  std::array<std::uint32_t, 4> masks{};  // in the header when it is 52 bytes or more
  int masks_after = 0;                   // number of masks written behind a 40-byte header
  // Copied as given, 4 bytes per entry or 3 behind a 12-byte header. Its length is not checked
  // here, so a refusal case can pass a table that is too short.
  Bytes palette{};
  Bytes pixels{};
};

// Writes header, trailing masks, colour table and rows in file order. No field is checked against
// another, so a case can describe a contradictory bitmap and leave the verdict to the decoder.
Bytes build(const Dib& d) {
  Bytes out;
  put_le32(out, d.header_size);
  if (d.header_size == 12) {
    // The core header has no compression, image size, colour count or mask fields, so those
    // members have no effect on this branch.
    put_le16(out, static_cast<std::uint16_t>(d.width));
    put_le16(out, static_cast<std::uint16_t>(d.height));
    put_le16(out, 1);
    put_le16(out, d.bpp);
  } else {
    put_le32(out, static_cast<std::uint32_t>(d.width));
    put_le32(out, static_cast<std::uint32_t>(d.height));
    put_le16(out, 1);
    put_le16(out, d.bpp);
    put_le32(out, d.compression);
    // The image size comes from the bytes supplied, not from width × height, so it also fits RLE
    // data, whose length does not follow from the dimensions.
    put_le32(out, static_cast<std::uint32_t>(d.pixels.size()));
    put_le32(out, 0);
    put_le32(out, 0);
    put_le32(out, d.colors_used);
    put_le32(out, 0);
    if (d.header_size >= 52) {
      // The colour masks land at offsets 40, 44 and 48 and the alpha mask at 52, so a 52-byte
      // header ends just before the alpha field.
      for (int i = 0; i < 3; ++i) put_le32(out, d.masks[i]);
    }
    if (d.header_size >= 56) put_le32(out, d.masks[3]);
    // Fills the remaining fields with zeros, bytes 56 to 123 for a V5 header, and changes nothing
    // at 40. It must run before anything is appended, because it sets the length of the whole
    // buffer.
    out.resize(d.header_size, 0);
  }
  // These masks lie outside the declared header size and push the table and the rows back by 4
  // bytes each. The array holds four, so masks_after may be 4 at most.
  for (int i = 0; i < d.masks_after; ++i) put_le32(out, d.masks[i]);
  out.insert(out.end(), d.palette.begin(), d.palette.end());
  out.insert(out.end(), d.pixels.begin(), d.pixels.end());
  return out;
}

const Px kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255}, kWhite{255, 255, 255, 255},
    kBlack{0, 0, 0, 255}, kClear{0, 0, 0, 0};

// 2 × 2, 24 bits: top row red, green; bottom row blue, white. Stored
// bottom-up, each row padded to 8 bytes.
const Bytes kRows24BottomUp = {0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0, 0xFF, 0, 0, 0};
// Each pixel is blue, green, red: 0, 0, 0xFF is the red one. Two pixels take 6 bytes, so 2 bytes
// of padding follow to reach a multiple of 4.
const Bytes kRows24TopDown = {0, 0, 0xFF, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0};
// What both row orders above must decode to: row by row from the top, as RGBA.
const std::vector<Px> kQuad = {kRed, kGreen, kBlue, kWhite};

// Rows of 32-bit pixels are multiples of 4 bytes at any width, so the cases need no padding here.
Bytes le32s(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (auto v : values) put_le32(out, v);
  return out;
}

// Adds no row padding. The cases use it at width 2, where a row is exactly 4 bytes.
Bytes le16s(std::initializer_list<std::uint16_t> values) {
  Bytes out;
  for (auto v : values) put_le16(out, v);
  return out;
}

// Colour table entries are blue, green, red, reserved.
const Bytes kPalette4 = {0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0};  // red green blue white

// Compares the whole picture, row by row from the top. The size check pins the height too, since
// the width is already known, and it keeps the loop inside the image. A failed ASSERT leaves just
// this helper, so the caller goes on to its next case.
void expect_pixels(const Image& image, std::uint32_t width, const std::vector<Px>& expected) {
  ASSERT_EQ(image.width, width);
  ASSERT_EQ(std::size_t{image.width} * image.height, expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("pixel " + std::to_string(i));
    // Index 3 at width 2, for example, is column 3 % 2 = 1 of row 3 / 2 = 1.
    EXPECT_EQ(pixel_at(image, static_cast<std::uint32_t>(i % width), static_cast<std::uint32_t>(i / width)),
              expected[i]);
  }
}

// Each case goes through build and decode_dib, and most describe the same four-colour picture, so
// one expected result serves many layouts.
TEST(DecodeDib, AcceptedLayouts) {
  struct Case {
    const char* name;
    Dib dib;
    std::vector<Px> expected;  // row-major, top row first
  };
  // Rows are bottom-up unless the height is negative. In the 4-bit case 0x23 gives indices 2 and
  // 3, blue and white, for the bottom row. In the RLE8 case, 1 2 is one blue pixel, 0 3 1 3 0 a
  // literal run of three with a pad byte, and 0 0 ends the row; 0 2 2 0 then moves two columns
  // right, 2 1 writes two green pixels, and 0 1 ends the bitmap. The two skipped pixels stay
  // transparent.
  const Case cases[] = {
      {"core header (12)", {.header_size = 12, .pixels = kRows24BottomUp}, kQuad},
      {"info header (40)", {.header_size = 40, .pixels = kRows24BottomUp}, kQuad},
      {"v2 header (52)", {.header_size = 52, .pixels = kRows24BottomUp}, kQuad},
      {"v3 header (56)", {.header_size = 56, .pixels = kRows24BottomUp}, kQuad},
      {"v4 header (108)", {.header_size = 108, .pixels = kRows24BottomUp}, kQuad},
      {"v5 header (124)", {.header_size = 124, .pixels = kRows24BottomUp}, kQuad},
      {"negative height is top-down", {.height = -2, .pixels = kRows24TopDown}, kQuad},
      {"v5 top-down", {.header_size = 124, .height = -2, .pixels = kRows24TopDown}, kQuad},
      {"8 bits, short colour table, index past it is black",
       {.bpp = 8, .colors_used = 3, .palette = Bytes(kPalette4.begin(), kPalette4.begin() + 12),
        .pixels = {2, 9, 0, 0, 0, 1, 0, 0}},
       {kRed, kGreen, kBlue, kBlack}},
      {"4 bits, full table implied",
       {.bpp = 4, .palette = [] { Bytes p = kPalette4; p.resize(64); return p; }(),
        .pixels = {0x23, 0, 0, 0, 0x01, 0, 0, 0}},
       kQuad},
      {"2 bits", {.bpp = 2, .palette = kPalette4, .pixels = {0b1011'0000, 0, 0, 0, 0b0001'0000, 0, 0, 0}},
       {kRed, kGreen, kBlue, kWhite}},
      {"1 bit, core header with 3-byte entries",
       {.header_size = 12, .bpp = 1, .palette = {0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
        .pixels = {0b1000'0000, 0, 0, 0, 0b0100'0000, 0, 0, 0}},
       {kRed, kWhite, kWhite, kRed}},
      {"16 bits BI_RGB is 5-5-5", {.bpp = 16, .pixels = le16s({0x001F, 0x7FFF, 0x7C00, 0x03E0})}, kQuad},
      {"16 bits bit fields 5-6-5 behind a 40-byte header",
       {.bpp = 16, .compression = 3, .masks = {0xF800, 0x07E0, 0x001F, 0}, .masks_after = 3,
        .pixels = le16s({0x001F, 0xFFFF, 0xF800, 0x07E0})},
       kQuad},
      {"32 bits BI_RGB ignores the fourth byte",
       {.header_size = 124, .bpp = 32, .masks = {0, 0, 0, 0xFF000000},
        .pixels = le32s({0x000000FF, 0x00FFFFFF, 0x10FF0000, 0x8000FF00})},
       kQuad},
      {"32 bits bit fields with an alpha mask keep alpha",
       {.header_size = 124, .bpp = 32, .compression = 3, .masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000},
        .pixels = le32s({0x400000FF, 0x00FFFFFF, 0x80FF0000, 0xFF00FF00})},
       {{255, 0, 0, 128}, {0, 255, 0, 255}, {0, 0, 255, 64}, {255, 255, 255, 0}}},
      {"32 bits bit fields behind a 40-byte header have no alpha",
       {.bpp = 32, .compression = 3, .masks = {0xFF0000, 0xFF00, 0xFF, 0}, .masks_after = 3,
        .pixels = le32s({0x400000FF, 0x00FFFFFF, 0x80FF0000, 0xFF00FF00})},
       kQuad},
      {"BI_ALPHABITFIELDS behind a 40-byte header",
       {.bpp = 32, .compression = 6, .masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, .masks_after = 4,
        .pixels = le32s({0x400000FF, 0x00FFFFFF, 0x80FF0000, 0xFF00FF00})},
       {{255, 0, 0, 128}, {0, 255, 0, 255}, {0, 0, 255, 64}, {255, 255, 255, 0}}},
      {"bit fields whose masks are all 0 give opaque black",
       {.header_size = 56, .bpp = 32, .compression = 3, .pixels = le32s({0xFFFFFFFF, 1, 2, 3})},
       {kBlack, kBlack, kBlack, kBlack}},
      {"masks in another order are honoured",
       {.header_size = 124, .bpp = 32, .compression = 3, .masks = {0xFF, 0xFF00, 0xFF0000, 0},
        .pixels = le32s({0x00FF0000, 0x00FFFFFF, 0x000000FF, 0x0000FF00})},
       kQuad},
      {"RLE8: runs, literal run, delta, skipped pixels stay clear",
       {.width = 4, .bpp = 8, .compression = 1, .colors_used = 4, .palette = kPalette4,
        .pixels = {1, 2, 0, 3, 1, 3, 0, 0, 0, 0, 0, 2, 2, 0, 2, 1, 0, 1}},
       {kClear, kClear, kGreen, kGreen, kBlue, kGreen, kWhite, kRed}},
      {"RLE4: run, then a literal run of 3",
       {.width = 4, .height = 1, .bpp = 4, .compression = 2, .colors_used = 4, .palette = kPalette4,
        .pixels = {1, 0x00, 0, 3, 0x12, 0x30, 0, 1}},
       {kRed, kGreen, kBlue, kWhite}},
      {"RLE8 run past the right edge is clipped",
       {.width = 2, .height = 1, .bpp = 8, .compression = 1, .colors_used = 4, .palette = kPalette4,
        .pixels = {200, 3, 0, 1}},
       {kWhite, kWhite}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = decode_dib(build(c.dib));
    // A failure here ends the test, so later cases do not run; the trace names the case that
    // stopped it.
    ASSERT_TRUE(image) << image.error().detail();
    expect_pixels(*image, static_cast<std::uint32_t>(c.dib.width), c.expected);
  }
}

// Each case must fail for its own reason. Matching part of the error text keeps a bitmap that is
// refused by some earlier check from passing as the intended refusal.
TEST(DecodeDib, Refusals) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* detail;  // expected part of the error text
  };
  // Builds the bitmap and drops its last bytes, so the header still promises what is no longer
  // there. cut must not exceed the built size, or the subtraction wraps.
  auto truncated = [](Dib d, std::size_t cut) {
    Bytes b = build(d);
    b.resize(b.size() - cut);
    return b;
  };
  // The numbers aim at one check each. The cut header leaves 140 - 80 = 60 of its 124 bytes, and
  // the cut masks leave two of three. At 4 bits the implied table needs 64 bytes but gets 10. The
  // RLE cases carry a full 1024-byte table so that the decoder gets as far as the run data, where
  // a literal run of 8 finds 2 bytes and a delta finds one of its two operands.
  const Case cases[] = {
      {"header size 64", build({.header_size = 64, .pixels = kRows24BottomUp}), "header size 64"},
      {"JPEG inside", build({.bpp = 0, .compression = 4, .pixels = {0xFF, 0xD8}}), "JPEG- or PNG-compressed"},
      {"PNG inside", build({.bpp = 0, .compression = 5, .pixels = {0x89, 'P'}}), "JPEG- or PNG-compressed"},
      {"CMYK", build({.bpp = 32, .compression = 11, .pixels = Bytes(16)}), "CMYK"},
      {"CMYK RLE8", build({.bpp = 8, .compression = 12, .pixels = Bytes(16)}), "CMYK"},
      {"CMYK RLE4", build({.bpp = 4, .compression = 13, .pixels = Bytes(16)}), "CMYK"},
      {"unknown compression", build({.compression = 7, .pixels = kRows24BottomUp}), "compression 7"},
      {"bit fields with 24 bits", build({.compression = 3, .masks_after = 3, .pixels = kRows24BottomUp}),
       "24 bits per pixel"},
      {"RLE8 with 4 bits", build({.bpp = 4, .compression = 1, .pixels = {0, 1}}), "bits per pixel"},
      {"0 bits per pixel", build({.bpp = 0, .pixels = kRows24BottomUp}), "0 bits per pixel"},
      {"width 0", build({.width = 0, .pixels = kRows24BottomUp}), "width"},
      {"negative width", build({.width = -2, .pixels = kRows24BottomUp}), "width"},
      {"height 0", build({.height = 0, .pixels = kRows24BottomUp}), "height"},
      {"pixel rows one byte short", truncated({.pixels = kRows24BottomUp}, 1), "truncated"},
      {"header cut", truncated({.header_size = 124, .pixels = kRows24BottomUp}, 124 + 16 - 60), "header truncated"},
      {"masks cut", truncated({.bpp = 16, .compression = 3, .masks_after = 3}, 4), "masks truncated"},
      {"colour table larger than the depth allows",
       build({.bpp = 8, .colors_used = 300, .palette = Bytes(1200), .pixels = Bytes(8)}), "colour table"},
      {"colour table cut", truncated({.bpp = 4, .palette = Bytes(10)}, 0), "colour table truncated"},
      {"RLE without end of bitmap",
       build({.width = 2, .height = 2, .bpp = 8, .compression = 1, .palette = Bytes(1024), .pixels = {2, 1, 0, 0}}),
       "RLE data truncated"},
      {"RLE literal run past the data",
       build({.width = 8, .height = 1, .bpp = 8, .compression = 1, .palette = Bytes(1024), .pixels = {0, 8, 1, 2}}),
       "RLE data truncated"},
      {"RLE delta cut", build({.width = 8, .height = 1, .bpp = 8, .compression = 1, .palette = Bytes(1024),
                               .pixels = {0, 2, 1}}),
       "RLE data truncated"},
      {"too short for a header size", Bytes{40, 0}, "too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = decode_dib(c.bytes);
    // The error may be read only once the decode is known to have failed.
    ASSERT_FALSE(image);
    EXPECT_NE(image.error().detail().find(c.detail), std::string::npos) << image.error().detail();
  }
}

TEST(DecodeBmp, UsesTheFileHeaderDataOffset) {
  // A 1 × 1 8-bit bitmap whose writer stored only one colour table entry and
  // then a gap before the pixels: only the file header says where they are.
  Bytes dib = build({.width = 1, .height = 1, .bpp = 8, .palette = {0, 0xFF, 0, 0}});
  Bytes file = {'B', 'M'};
  // The file size and the reserved field are both 0, and the decode below must still succeed.
  put_le32(file, 0);
  put_le32(file, 0);
  // The offset counts from the start of the file: 14 + 44 + 4 = 62, the first byte after the gap.
  put_le32(file, static_cast<std::uint32_t>(14 + dib.size() + 4));
  file.insert(file.end(), dib.begin(), dib.end());
  file.insert(file.end(), {0xEE, 0xEE, 0xEE, 0xEE, 0, 0, 0, 0});  // gap, then index 0 and padding
  auto image = decode_bmp(file);
  ASSERT_TRUE(image) << image.error().detail();
  EXPECT_EQ(pixel_at(*image, 0, 0), kGreen);

  put_le32(file, 0);
  file[10] = 0xFF;  // offset past the end
  file[11] = 0xFF;
  EXPECT_FALSE(decode_bmp(file));
  // Four bytes hold the signature but not the 14-byte file header, so there is no offset to read.
  EXPECT_FALSE(decode_bmp(Bytes{'B', 'M', 0, 0}));
}

// The clipboard's bitmap source: the 124-byte minimum and the alpha rule.
TEST(DecodeClipboardDib, AlphaRule) {
  // The fourth bytes 0x40, 0x00, 0x80 and 0xFF all differ, so kept alpha cannot be mistaken for
  // opaque output. The first two values are the bottom row.
  const Bytes bgra = le32s({0x400000FF, 0x00FFFFFF, 0x80FF0000, 0xFF00FF00});
  struct Case {
    const char* name;
    Dib dib;
    std::vector<Px> expected;
  };
  // The cases vary the depth and the masks while the compression stays 0. In the second one red is
  // the low byte, so 0x80FF0000 reads as blue with alpha 128 instead of red.
  const Case cases[] = {
      {"BI_RGB with alpha mask and zero colour masks keeps alpha",
       {.header_size = 124, .bpp = 32, .masks = {0, 0, 0, 0xFF000000}, .pixels = bgra},
       {{255, 0, 0, 128}, {0, 255, 0, 255}, {0, 0, 255, 64}, {255, 255, 255, 0}}},
      {"BI_RGB with alpha mask keeps its own colour masks",
       {.header_size = 124, .bpp = 32, .masks = {0xFF, 0xFF00, 0xFF0000, 0xFF000000}, .pixels = bgra},
       {{0, 0, 255, 128}, {0, 255, 0, 255}, {255, 0, 0, 64}, {255, 255, 255, 0}}},
      {"BI_RGB without alpha mask stays opaque",
       {.header_size = 124, .bpp = 32, .masks = {0, 0, 0, 0}, .pixels = bgra}, kQuad},
      {"BI_RGB with another alpha mask stays opaque",
       {.header_size = 124, .bpp = 32, .masks = {0, 0, 0, 0x000000FF}, .pixels = bgra}, kQuad},
      {"24 bits with an alpha mask is untouched",
       {.header_size = 124, .masks = {0, 0, 0, 0xFF000000}, .pixels = kRows24BottomUp}, kQuad},
      // A 40-byte header has no alpha mask field: offset 52 is pixel data.
      // The fourth pixel there reads 0xFF000000 and must not switch the
      // decoder to bit fields (which would take pixels for masks).
      {"40-byte header is never rewritten",
       {.width = 4, .height = 6, .bpp = 32,
        .pixels = [] {
          Bytes p;
          // 24 pixels make 40 + 96 = 136 bytes, enough to pass the 124-byte minimum, and pixel 3
          // starts at 40 + 3 × 4 = 52.
          for (int i = 0; i < 24; ++i) put_le32(p, i == 3 ? 0xFF000000 : 0x000000FF);
          return p;
        }()},
       [] {
         std::vector<Px> e(24, kBlue);
         // The bottom one of six rows starts at 5 × 4 = 20. Without its fourth byte 0xFF000000 is
         // plain black, and the result is opaque.
         e[20 + 3] = kBlack;  // file pixel 3 is in the bottom row
         return e;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes block = build(c.dib);
    // A shorter block would be refused for its length and say nothing about the alpha rule.
    ASSERT_GE(block.size(), 124u);
    auto image = decode_clipboard_dib(block);
    ASSERT_TRUE(image) << image.error().detail();
    expect_pixels(*image, static_cast<std::uint32_t>(c.dib.width), c.expected);
  }
}

// The rule works in place and returns whether it changed the header. A second call finds
// compression 3 instead of 0 and reports false, so applying it twice is harmless.
TEST(DecodeClipboardDib, RewritesOnlyAMarkedHeader) {
  Bytes block = build({.header_size = 124, .bpp = 32, .masks = {0, 0, 0, 0xFF000000}, .pixels = Bytes(16)});
  const Bytes before = block;
  ASSERT_TRUE(apply_dib_alpha_rule(block));
  EXPECT_EQ(block[16], 3);  // BI_BITFIELDS
  EXPECT_EQ(Bytes(block.begin() + 40, block.begin() + 56),
            le32s({0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}));
  // From the alpha mask onwards the block must be identical to the copy taken before the call,
  // pixels included.
  EXPECT_EQ(Bytes(block.begin() + 56, block.end()), Bytes(before.begin() + 56, before.end()));
  EXPECT_FALSE(apply_dib_alpha_rule(block));  // already bit fields
}

TEST(DecodeClipboardDib, RefusesBlocksShorterThanTheV5Header) {
  // A valid 40-byte-header bitmap of 100 bytes is still too short here.
  Bytes block = build({.width = 5, .height = 2, .bpp = 24, .pixels = Bytes(32)});
  // The bitmap itself takes 40 + 2 × 16 = 72 bytes; the zeros behind it bring the block to 100.
  block.resize(100, 0);
  // Shows that the block is valid and that trailing bytes are accepted, so the refusal below can
  // come only from the clipboard's length check.
  ASSERT_TRUE(decode_dib(block));
  auto image = decode_clipboard_dib(block);
  ASSERT_FALSE(image);
  EXPECT_NE(image.error().detail().find("shorter than its header"), std::string::npos);
}

// The rule looks at the whole image before changing it: a single alpha of 1 is enough to leave the
// other pixel's 0 alone. Colour bytes stay as they are in each case.
TEST(ApplyOpaqueRule, OnlyWhenEveryAlphaIsZero) {
  struct Case {
    const char* name;
    Bytes pixels;
    Bytes expected;
  };
  const Case cases[] = {
      {"all zero alpha becomes opaque", {1, 2, 3, 0, 4, 5, 6, 0}, {1, 2, 3, 255, 4, 5, 6, 255}},
      {"one alpha of 1 keeps everything", {1, 2, 3, 0, 4, 5, 6, 1}, {1, 2, 3, 0, 4, 5, 6, 1}},
      {"already opaque", {1, 2, 3, 255, 4, 5, 6, 255}, {1, 2, 3, 255, 4, 5, 6, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image image{2, 1, c.pixels};
    apply_opaque_rule(image);
    EXPECT_EQ(image.pixels, c.expected);
  }
}

TEST(EncodeDibv5, HeaderAndRoundTripKeepAlpha) {
  const Image image = pattern(5, 3, true);
  auto dib = encode_dibv5(image);
  ASSERT_TRUE(dib) << dib.error().detail();
  // 32-bit rows need no padding even at the odd width 5, so the file is 124 + 60 = 184 bytes.
  ASSERT_EQ(dib->size(), 124u + 5 * 3 * 4);
  const Bytes& d = *dib;
  // Reads a little-endian field. Each byte is widened before the shift, since shifting a promoted
  // int by 24 could reach the sign bit.
  auto u32 = [&](std::size_t at) {
    return std::uint32_t{d[at]} | (std::uint32_t{d[at + 1]} << 8) | (std::uint32_t{d[at + 2]} << 16) |
           (std::uint32_t{d[at + 3]} << 24);
  };
  EXPECT_EQ(u32(0), 124u);
  EXPECT_EQ(u32(4), 5u);
  // A positive height announces bottom-up rows, so the encoder has to flip the image and the
  // decoders below flip it back.
  EXPECT_EQ(u32(8), 3u);
  EXPECT_EQ(d[14], 32);
  EXPECT_EQ(u32(16), 3u);  // BI_BITFIELDS
  EXPECT_EQ(u32(40), 0x00FF0000u);
  EXPECT_EQ(u32(44), 0x0000FF00u);
  EXPECT_EQ(u32(48), 0x000000FFu);
  EXPECT_EQ(u32(52), 0xFF000000u);

  // Both decoders must agree. The header already says bit fields, so the clipboard's alpha rule
  // has nothing to rewrite.
  for (auto* decode : {&decode_dib, &decode_clipboard_dib}) {
    auto back = decode(*dib);
    ASSERT_TRUE(back) << back.error().detail();
    EXPECT_EQ(back->pixels, image.pixels);
  }
  auto bmp = encode_bmp(image);
  ASSERT_TRUE(bmp);
  // This decoder receives just the bytes, so it has to recognise the BMP by itself.
  auto back = decode_image_bytes(*bmp);
  ASSERT_TRUE(back) << back.error().detail();
  EXPECT_EQ(back->pixels, image.pixels);
}

// A zero width, a buffer one byte short of 2 × 2 × 4 = 16, and dimensions that need 40,000,000,000
// bytes, more than a 32-bit size field can hold. The last image carries no pixels, so the test
// itself allocates nothing large.
TEST(EncodeDibv5, RefusesBadImages) {
  EXPECT_FALSE(encode_dibv5(Image{0, 1, {}}));
  EXPECT_FALSE(encode_dibv5(Image{2, 2, Bytes(15)}));
  EXPECT_FALSE(encode_dibv5(Image{100000, 100000, {}}));
}

}  // namespace
