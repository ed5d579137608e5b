// Damaged input: truncations and corruptions that must fail cleanly, and
// sweeps over every prefix and every flipped byte of small fixtures that
// must never crash, hang or read out of bounds (the sanitizer build checks
// the last part).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/image/fixtures.h"
#include "app/image/image.h"

namespace {

using namespace qf::app::image;
using namespace qf::app::image::testing;

struct Fixture {
  const char* name;
  Bytes bytes;
  Decoder decode;
};

std::vector<Fixture> fixtures() {
  const Image rgba = pattern(16, 16, true);
  std::vector<std::uint8_t> indices(16 * 16);
  for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::uint8_t>(i % 5);
  const Bytes dib = *encode_dibv5(rgba);
  return {
      {"png", *encode_png(rgba), &decode_image_bytes},
      {"jpeg", make_jpeg(pattern(16, 16, false)), &decode_image_bytes},
      {"gif", make_gif(16, 16, {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9}, indices, 4, true),
       &decode_image_bytes},
      {"webp", make_webp(rgba), &decode_image_bytes},
      {"bmp", *encode_bmp(rgba), &decode_image_bytes},
      {"clipboard dib", dib, &decode_clipboard_dib},
  };
}

Bytes cut(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + std::min(n, b.size())); }

TEST(DamagedInput, TruncationsFailCleanly) {
  for (const auto& f : fixtures()) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(f.decode(f.bytes)) << "the intact fixture must decode";
    // Every cut inside the header or the pixel data loses pixels.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{12}, std::size_t{30}, f.bytes.size() / 2,
                          f.bytes.size() * 3 / 4}) {
      SCOPED_TRACE("first " + std::to_string(n) + " bytes");
      auto image = f.decode(cut(f.bytes, n));
      ASSERT_FALSE(image);
      EXPECT_FALSE(image.error().detail().empty());
    }
  }
}

// A progressive JPEG whose last scan is repeated `copies` times: each scan
// costs a pass over the whole picture, so a small file could keep a decoder
// busy for minutes.
Bytes repeated_scans(std::size_t copies) {
  const Bytes jpeg = make_jpeg(pattern(64, 64, false), true);
  std::size_t last_scan = 0;
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) last_scan = i;
  }
  const std::size_t end = jpeg.size() - 2;  // the end-of-image marker
  Bytes out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(end));
  for (std::size_t n = 0; n < copies; ++n) {
    out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(last_scan),
               jpeg.begin() + static_cast<std::ptrdiff_t>(end));
  }
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

// The scan limit: libjpeg's own progressive script (10 scans) and a file
// at the limit decode; one scan more is refused as undecodable, however
// the scans are reached (decoded whole, or reduced for a preview).
TEST(DamagedInput, JpegScansPastTheLimitAreRefused) {
  constexpr std::size_t kScript = 10;  // scans of the fixture before any repeat
  struct Row {
    std::size_t scans;
    bool decodes;
    const char* why;
  };
  const Row rows[] = {
      {kScript, true, "a real progressive picture"},
      {kMaxJpegScans, true, "at the limit"},
      {kMaxJpegScans + 1, false, "one scan past the limit"},
      {990, false, "a crafted file of near-empty scans, 17 s at the pixel cap when it was allowed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.scans) + " scans: " + row.why);
    const Bytes bytes = repeated_scans(row.scans - kScript);
    auto whole = decode_image_bytes(bytes);
    auto preview = thumbnail_of(bytes, 16);
    EXPECT_EQ(whole.has_value(), row.decodes);
    EXPECT_EQ(preview.has_value(), row.decodes);
    if (!row.decodes && !whole) {
      EXPECT_EQ(whole.error().detail(), "JPEG has too many scans");
    }
    if (!row.decodes && !preview) {
      EXPECT_EQ(preview.error().detail(), "JPEG has too many scans");
    }
  }
}

TEST(DamagedInput, RepeatedJpegScansAreCut) {
  auto few = decode_image_bytes(repeated_scans(10));
  ASSERT_TRUE(few) << few.error().detail();  // repeats alone are tolerated
  auto many = decode_image_bytes(repeated_scans(1200));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().detail(), "JPEG has too many scans");
}

TEST(DamagedInput, CorruptionsFailCleanly) {
  auto with = [](Bytes b, std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    for (std::uint8_t v : bytes) b.at(at++) = v;
    return b;
  };
  const Bytes png = *encode_png(pattern(16, 16, true));
  const Bytes bmp = *encode_bmp(pattern(4, 4, true));
  const Bytes gif = make_gif(2, 2, {0, 0, 0, 255, 255, 255}, {0, 1, 1, 0}, -1, false);
  const Bytes webp = make_webp(pattern(16, 16, true));
  struct Case {
    const char* name;
    Bytes bytes;
    Decoder decode;
  };
  const Case cases[] = {
      {"png: pixel data CRC", with(png, png.size() - 16, {0x00, 0x00}), &decode_png},
      {"png: IHDR bit depth 3 for RGBA", with(png, 24, {3}), &decode_png},
      {"png: first chunk is not IHDR", with(png, 12, {'I', 'D', 'A', 'T'}), &decode_png},
      {"gif: no colour table anywhere", with(gif, 10, {0x00}), &decode_image_bytes},
      {"gif: no image before the trailer", Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'},
       &decode_image_bytes},
      {"webp: bad lossless signature", with(webp, 20, {0x00}), &decode_image_bytes},
      {"bmp: pixel offset inside the header", with(bmp, 10, {20, 0, 0, 0}), &decode_image_bytes},
      {"bmp: header size 0", with(bmp, 14, {0, 0, 0, 0}), &decode_image_bytes},
      {"jpeg: only the start marker", Bytes{0xFF, 0xD8, 0xFF, 0xD9}, &decode_image_bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = c.decode(c.bytes);
    ASSERT_FALSE(image);
    EXPECT_FALSE(image.error().detail().empty());
  }
}

// Every prefix and every single-byte corruption of each fixture. The outcome
// may be either (a flipped colour byte still decodes), but a decoded picture
// must have a consistent buffer, and the sweep must stay quick.
TEST(DamagedInput, SweepsNeverCrash) {
  const auto start = std::chrono::steady_clock::now();
  for (const auto& f : fixtures()) {
    SCOPED_TRACE(f.name);
    auto check = [&](const Bytes& bytes, const std::string& what) {
      auto image = f.decode(bytes);
      if (image) {
        ASSERT_EQ(image->pixels.size(), std::uint64_t{image->width} * image->height * 4) << what;
      } else {
        ASSERT_FALSE(image.error().detail().empty()) << what;
      }
    };
    for (std::size_t n = 0; n < f.bytes.size(); ++n) check(cut(f.bytes, n), "prefix " + std::to_string(n));
    for (std::size_t i = 0; i < f.bytes.size(); ++i) {
      for (std::uint8_t mask : {0x01, 0x80, 0xFF}) {
        Bytes damaged = f.bytes;
        damaged[i] ^= mask;
        check(damaged, "byte " + std::to_string(i) + " ^ " + std::to_string(mask));
      }
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

}  // namespace
