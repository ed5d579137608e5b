// A picture's header as its decoding library reads it: the same size the
// decoder then decodes, the decoder's own refusals, and a PNG's chunks:
// texts never read, a profile inflated only up to its limit, and what the
// filter passes on.
#include <gtest/gtest.h>

#include <string>

#include "app/image/alloc_counter.h"
#include "app/image/fixtures.h"
#include "app/image/image.h"

namespace {

using namespace qf::app::image;
using namespace qf::app::image::testing;

Bytes after_ihdr(const Bytes& png, std::initializer_list<Bytes> chunks) {
  Bytes out = png;
  for (const Bytes& chunk : chunks) out = with_chunk_after(out, "IHDR", chunk);
  return out;
}

// A zTXt or iTXt chunk whose text inflates to `inflated` bytes.
Bytes compressed_text(const char* type, std::uint64_t inflated) {
  Bytes data{'C', 'o', 'm', 'm', 'e', 'n', 't', 0};
  if (std::string(type) == "iTXt") {
    data.insert(data.end(), {1, 0, 0, 0});  // compressed with deflate, no language, no translated keyword
  } else {
    data.push_back(0);  // deflate
  }
  const Bytes stream = zlib_stream({}, inflated);
  data.insert(data.end(), stream.begin(), stream.end());
  return png_chunk(type, data);
}

// An iCCP chunk whose profile states `stated` bytes and inflates to
// `inflated`.
Bytes profile_chunk(std::uint32_t stated, std::uint64_t inflated) {
  Bytes data{'i', 'c', 'c', 0, 0};
  const Bytes stream = zlib_stream(icc_header(stated), inflated - 132);
  data.insert(data.end(), stream.begin(), stream.end());
  return png_chunk("iCCP", data);
}

// Whatever the bytes, the header reading and the decoder agree: a picture
// that decodes has the header's size, and bytes refused from their header
// are refused by both with the same text.
TEST(ReadPictureHeader, AgreesWithTheDecoder) {
  const Bytes png = *encode_png(pattern(5, 3, true));
  Bytes png_bad_crc = png;
  png_bad_crc[29] ^= 1;
  Bytes webp_bad = make_webp(pattern(4, 4, true));
  webp_bad[20] = 0;  // the lossless signature
  struct Case {
    const char* why;
    Bytes bytes;
    const char* refusal;  // nullptr: both read it; else a part of the shared text
  };
  const Case cases[] = {
      {"PNG", png, nullptr},
      {"JPEG", make_jpeg(pattern(9, 7, false)), nullptr},
      {"progressive JPEG", make_jpeg(pattern(9, 7, false), true), nullptr},
      {"JPEG behind a restart marker and a comment with a 1 x 1 frame",
       jpeg_behind_restart_prefix(make_jpeg(pattern(40, 24, false))), nullptr},
      {"JPEG with TEM and stray bytes", jpeg_with_tem(make_jpeg(pattern(40, 24, false))), nullptr},
      {"GIF", make_gif(3, 2, {0, 0, 0, 9, 9, 9}, {0, 1, 0, 1, 0, 1}, -1, false), nullptr},
      {"GIF frame past its screen", make_gif_frame(2, 2, 30, 40), nullptr},
      {"lossless WebP", make_webp(pattern(6, 5, true)), nullptr},
      {"lossy WebP with alpha", make_lossy_webp(pattern(6, 5, true), 80), nullptr},
      {"animated WebP", make_sparse_animation(9, 9, 3), nullptr},
      {"BMP", *encode_bmp(pattern(3, 3, true)), nullptr},
      {"unknown", Bytes{'h', 'e', 'l', 'l', 'o'}, "unknown image format"},
      {"PNG IHDR CRC", png_bad_crc, "CRC"},
      {"PNG over the pixel cap", [] {
         Bytes b = png_head(100000, 100000);
         const Bytes data = png_chunk("IDAT", {1, 2, 3});
         b.insert(b.end(), data.begin(), data.end());
         return b;
       }(), "image too large"},
      {"PNG cut in a chunk before its data", Bytes(png.begin(), png.begin() + 20), "truncated PNG chunk"},
      {"JPEG over the pixel cap", jpeg_claiming(60000, 60000), "image too large"},
      {"JPEG of its start marker only", Bytes{0xFF, 0xD8, 0xFF, 0xD9}, "JPEG"},
      {"GIF without a colour table", gif_claiming(2, 2, 2, 2, /*colours=*/false), "GIF frame has no colour table"},
      {"GIF frame over the pixel cap", gif_claiming(2, 2, 65535, 65535), "image too large"},
      {"GIF frame of no pixels", gif_claiming(2, 2, 0, 2), "GIF frame has no pixels"},
      {"GIF of no image", Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'}, "GIF holds no image"},
      {"WebP with a bad signature", webp_bad, "WebP"},
      {"WebP animation over the pixel cap", make_animated_webp(make_webp(pattern(4, 4, true)), 16384, 16384),
       "image too large"},
      {"BMP header of size 0", [] {
         Bytes b = *encode_bmp(pattern(2, 2, true));
         b[14] = b[15] = b[16] = b[17] = 0;
         return b;
       }(), "unsupported bitmap header size 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto header = read_picture_header(c.bytes);
    auto decoded = decode_image_bytes(c.bytes);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(header) << header.error().detail();
      ASSERT_TRUE(decoded) << decoded.error().detail();
      EXPECT_EQ(header->format, sniff_format(c.bytes));
      EXPECT_EQ(header->size, (ImageSize{decoded->width, decoded->height}));
      continue;
    }
    ASSERT_FALSE(header);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(header.error().detail(), decoded.error().detail());
    EXPECT_EQ(header.error().code(), decoded.error().code());
    EXPECT_NE(header.error().detail().find(c.refusal), std::string::npos) << header.error().detail();
  }
}

// libwebp gives the size of a picture with an extended header even when
// the chunks after it are cut short; its alpha is then looked for in
// chunks that end early, one of them in its padding byte: nothing past the
// bytes is read (the sanitizer build checks), and the picture, which does
// not decode, reads as its size.
TEST(ReadPictureHeader, WebpChunksCutInTheirPadding) {
  Bytes body{'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
  put_le32(body, 10);
  body.insert(body.end(), {0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // alpha, 1 x 1
  body.insert(body.end(), {'A', 'L', 'P', 'H'});
  put_le32(body, 9);
  body.insert(body.end(), 9, 0);  // and no padding byte
  Bytes webp{'R', 'I', 'F', 'F'};
  put_le32(webp, static_cast<std::uint32_t>(body.size() + 64));  // a file cut short
  webp.insert(webp.end(), body.begin(), body.end());
  auto header = read_picture_header(webp);
  ASSERT_TRUE(header) << header.error().detail();
  EXPECT_EQ(header->size, (ImageSize{1, 1}));
  EXPECT_FALSE(decode_image_bytes(webp));
}

// A text chunk, however far it would inflate, is passed over unread: no
// read of the PNG holds even one such chunk's compressed bytes, let alone
// what they inflate to. A profile is inflated only up to its limit.
TEST(PngChunks, TextIsNeverReadAndTheProfileIsBounded) {
  constexpr std::uint64_t k400MB = 400'000'000;
  const Bytes base = *encode_png(pattern(2, 2, true));
  struct Case {
    const char* why;
    Bytes png;
    std::int64_t below;  // every read's peak is under this
  };
  const Bytes ztxt = compressed_text("zTXt", k400MB);
  const Case cases[] = {
      {"3 zTXt of 400 MB each", after_ihdr(base, {ztxt, ztxt, ztxt}), static_cast<std::int64_t>(ztxt.size())},
      {"an iTXt of 400 MB", after_ihdr(base, {compressed_text("iTXt", k400MB)}), static_cast<std::int64_t>(ztxt.size())},
      {"a zTXt after the image data", with_chunk_after(base, "IDAT", ztxt), static_cast<std::int64_t>(ztxt.size())},
      {"a profile stating 400 MB", after_ihdr(base, {profile_chunk(k400MB, k400MB)}), 1 << 20},
      {"a profile stating 2 KB and inflating to 400 MB", after_ihdr(base, {profile_chunk(2048, k400MB)}), 1 << 20},
  };
  auto decoded = decode_png(base);
  ASSERT_TRUE(decoded);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto peak_of = [](auto&& read) {
      const std::int64_t before = restart_peak();
      EXPECT_TRUE(read());
      return peak_bytes() - before;
    };
    EXPECT_LT(peak_of([&] { return read_picture_header(c.png).has_value(); }), c.below) << "header";
    EXPECT_LT(peak_of([&] { return decode_png(c.png).has_value(); }), c.below) << "whole";
    EXPECT_LT(peak_of([&] { return thumbnail_of(c.png, 1).has_value(); }), c.below) << "rows";
    EXPECT_LT(peak_of([&] { return decode_png_to_dibv5(c.png).has_value(); }), c.below) << "bitmap";
    auto again = decode_png(c.png);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->pixels, decoded->pixels);
  }
}

// Profiles up to the limit are kept whatever their size, and cost what
// libpng holds of them; one past it, or one whose data goes on past the
// length it states, is ignored (the picture decodes the same) and marked
// for the filter to drop. Big chunks that are not shown to libpng do not
// stop a picture: libpng's chunk limit concerns only the profile.
TEST(PngChunks, ProfileSizesAndLargeChunks) {
  const Bytes base = *encode_png(pattern(7, 5, true));
  Bytes big_text{'k', 0};
  big_text.resize(20'000'000, 'x');
  struct Case {
    const char* why;
    Bytes png;
    bool too_large;
    std::uint64_t profile_bytes;
  };
  const std::uint32_t at_limit = static_cast<std::uint32_t>(kMaxIccProfileBytes);
  const Case cases[] = {
      {"no profile", base, false, 0},
      {"a real-sized profile", after_ihdr(base, {profile_chunk(3000, 3000)}), false, 3000},
      {"a profile at the limit", after_ihdr(base, {profile_chunk(at_limit, at_limit)}), false, at_limit},
      {"a profile one byte past the limit", after_ihdr(base, {profile_chunk(at_limit + 4, at_limit + 4)}), true, 0},
      {"a profile whose data goes on past its length", after_ihdr(base, {profile_chunk(3000, 10'000'000)}), true, 3000},
      // libpng reads a profile's data a KB at a time and looks for more only
      // past what it read: a few bytes over, harmless, pass.
      {"a profile whose data ends a little past its length", after_ihdr(base, {profile_chunk(3000, 5000)}), false,
       3000},
      {"a damaged profile", after_ihdr(base, {png_chunk("iCCP", {'i', 'c', 'c', 0, 0, 0x78, 0x01, 1, 2, 3, 4, 5, 6,
                                                                 7, 8, 9})}),
       false, kMaxIccProfileBytes},
      {"20 MB of text, a program's 20 MB chunk and 9 MB of Exif",
       after_ihdr(base, {png_chunk("tEXt", big_text), png_chunk("prVt", Bytes(20'000'000, 1)),
                         png_chunk("eXIf", Bytes(9'000'000, 0))}),
       false, 0},
  };
  auto expected = decode_png(base);
  ASSERT_TRUE(expected);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto header = read_picture_header(c.png);
    ASSERT_TRUE(header) << header.error().detail();
    EXPECT_EQ(header->iccp_too_large, c.too_large);
    EXPECT_EQ(header->iccp_bytes, c.profile_bytes);
    auto decoded = decode_png(c.png);
    ASSERT_TRUE(decoded) << decoded.error().detail();
    EXPECT_EQ(decoded->pixels, expected->pixels);
    const std::int64_t before = restart_peak();
    ASSERT_TRUE(decode_png(c.png));
    EXPECT_LE(peak_bytes() - before, static_cast<std::int64_t>(picture_work_cost(*header, PictureWork::kPixels).memory));
  }
}

// Without the profile, the filter keeps everything else it keeps, and the
// picture decodes the same.
TEST(PngChunks, FilterDropsTheProfileOnlyWhenAsked) {
  const Bytes base = *encode_png(pattern(7, 5, true));
  const Bytes profile = profile_chunk(3000, 3000);
  const Bytes gama = png_chunk("gAMA", {0, 0, 0xB1, 0x8F});
  const Bytes with = after_ihdr(base, {profile, gama, png_chunk("tEXt", {'k', 0, 'v'})});
  EXPECT_EQ(png_chunk_types(filter_png_chunks(with)),
            (std::vector<std::string>{"IHDR", "gAMA", "iCCP", "IDAT", "IEND"}));
  const Bytes without = filter_png_chunks(with, /*keep_iccp=*/false);
  EXPECT_EQ(without, after_ihdr(base, {gama}));
  auto header = read_picture_header(without);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->iccp_bytes, 0u);
  EXPECT_EQ(decode_png(without)->pixels, decode_png(base)->pixels);
}

}  // namespace
