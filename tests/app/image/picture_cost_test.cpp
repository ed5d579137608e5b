// What a picture's work costs, read from its header: for a table of
// pictures (the hostile shapes whose headers once told our own walks less
// than the decoders did, and ordinary pictures of every format), the header
// the decoding library reads, the lane its cost puts it in, and for each
// work the peak it allocates, counted from every block malloc hands out
// (the libraries' own included): never above the cost, and not far below it
// either, since the cost is what a lane reserves and the decoder's memory
// limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/image/alloc_counter.h"
#include "app/image/fixtures.h"
#include "app/image/image.h"

namespace {

using namespace qf::app::image;
using namespace qf::app::image::testing;

// A picture goes to the small lane when both its memory and its work are
// at most this.
constexpr std::uint64_t kSmallLane = 16 << 20;

// How far above the measured peak a cost may be: the allowance for the
// libraries' state, and a margin in proportion.
constexpr double kOverRatio = 1.5;
// The flat part matters for small peaks, where a ratio alone would leave almost no room: a peak of
// 100 KB lets the cost reach 150 KB plus these 2 MiB.
constexpr std::int64_t kOverBytes = 2 << 20;

// The chat's preview bound.
constexpr std::uint32_t kPreview = 360;

// The test works out the lane itself from a PictureCost and kSmallLane, then compares it with the
// one the row expects.
enum class Lane { kSmall, kLarge };

// The switch has no default, so a compiler that checks enum switches can point out a new work that
// lacks a name. The names fill a printed column of 9 characters, exactly the length of
// "thumbnail".
const char* work_name(PictureWork work) {
  switch (work) {
    case PictureWork::kThumbnail: return "thumbnail";
    case PictureWork::kPixels: return "pixels";
    case PictureWork::kDibV5: return "bitmap";
  }
  return "";
}

// A work to run on a picture and the lane its cost must fall in. The same picture may have its
// thumbnail in the small lane and its pixels in the large one.
struct Work {
  PictureWork work;
  Lane lane;
};

// A row holds a recipe and what to expect of it. Only the works it lists are run, so kDibV5
// appears in PNG rows alone: do_work decodes it with a PNG decoder.
struct PictureRow {
  std::string name;
  // Called when the row's turn comes, so the table does not hold every encoded picture at once.
  std::function<Bytes()> make;
  ImageSize size;
  std::function<void(const PictureHeader&)> facts;  // the format's own facts
  std::vector<Work> works;
  std::string why;
  // Why the cost may be far above this picture's peak: what its header
  // cannot rule out. Empty: it may not.
  std::string loose = {};
};

// One work on the picture, its results held until it ends as a caller
// holds them; false when it fails.
bool do_work(PictureWork work, const Bytes& bytes, ImageSize size) {
  switch (work) {
    case PictureWork::kThumbnail: return thumbnail_of(bytes, kPreview).has_value();
    case PictureWork::kPixels: return decode_image_bytes(bytes).has_value();
    case PictureWork::kDibV5: {
      // Allocated here, inside the measured stretch, so the peak includes the whole bitmap. The
      // size is the one read from the header.
      Bytes bitmap(dibv5_bytes(size));  // the shared memory it is written to
      auto decoded = decode_png_into_dibv5(bytes, bitmap);
      // The thumbnail is made while the full bitmap is still held, so its own allocations count on
      // top of the bitmap's.
      auto small = thumbnail_of_dibv5(bitmap, kPreview);
      return decoded && small;
    }
  }
  return false;
}

// Encoded once, at the first call, and kept for the rest of the run because two rows start from
// it. That first call comes from a row's make, before the peak is restarted, so the encoding is
// not charged to a work.
const Bytes& progressive_2048() {
  static const Bytes jpeg = make_jpeg(pattern(2048, 2048, false), true);
  return jpeg;
}

// Each chunk goes directly after IHDR, ahead of those inserted before it, so they end up in
// reverse order: {a, b} gives IHDR, b, a. All of them precede the image data, as a colour profile
// must.
Bytes png_with(const Bytes& png, std::initializer_list<Bytes> chunks) {
  Bytes out = png;
  for (const Bytes& chunk : chunks) out = with_chunk_after(out, "IHDR", chunk);
  return out;
}

Bytes ztxt(std::uint64_t inflated) {
  // The keyword, the zero that ends it, and compression method 0, which is deflate.
  Bytes data{'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
  const Bytes stream = zlib_stream({}, inflated);
  data.insert(data.end(), stream.begin(), stream.end());
  return png_chunk("zTXt", data);
}

// An iCCP chunk whose profile states `stated` bytes and inflates to
// `inflated`.
Bytes iccp(std::uint32_t stated, std::uint64_t inflated) {
  // The profile's name, the zero that ends it, and compression method 0.
  Bytes data{'i', 'c', 'c', 0, 0};
  // The header counts towards the inflated length, so `inflated` must be at least 132 or the
  // unsigned subtraction wraps. With 2048 stated and 400 MB inflated, the header claims 2048 bytes
  // while 399,999,868 zeros follow it.
  const Bytes stream = zlib_stream(icc_header(stated), inflated - 132);
  data.insert(data.end(), stream.begin(), stream.end());
  return png_chunk("iCCP", data);
}

// Alpha that does not compress, so that libwebp stores it raw; the row using it checks for
// WebpAlpha::kRaw.
Image noisy_alpha(std::uint32_t width, std::uint32_t height) {
  Image image = pattern(width, height, false);
  std::uint32_t seed = 7;
  // A linear congruential generator with a fixed seed gives the same picture on every run. Its
  // unsigned arithmetic wraps by design, and bits 16 to 23 are taken because the low bits repeat
  // after short periods. The first alpha byte is 108.
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
  return image;
}

// Alpha in gradual slopes, which pays to compress, so libwebp writes it the lossless way; the
// counterpart of noisy_alpha.
Image smooth_alpha(std::uint32_t width, std::uint32_t height) {
  Image image = pattern(width, height, false);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // The products are widened to 64 bits before multiplying. The cast keeps the low 8 bits, so
      // the slope starts again past 255: in a picture 1024 wide, x = 512 and y = 100 give 50,
      // while x = y = 1023 gives 1022, stored as 254.
      image.pixels[(std::size_t{y} * width + x) * 4 + 3] = static_cast<std::uint8_t>(std::uint64_t{x} * y / width);
    }
  }
  return image;
}

// Indices 0, 1, 2 over and over, so the palette needs at least three colours. At a width of 2048,
// which is not a multiple of 3, the rows are shifted against each other: the first starts at 0,
// the second at 2, the third at 1.
std::vector<std::uint8_t> thirds(std::size_t n) {
  std::vector<std::uint8_t> indices(n);
  for (std::size_t i = 0; i < n; ++i) indices[i] = static_cast<std::uint8_t>(i % 3);
  return indices;
}

// Decimal megabytes, about 381 MiB. The value also fits the 32 bits of a profile's stated length.
constexpr std::uint64_t k400MB = 400'000'000;

// The one thing a WebP's header cannot tell.
const char* const kHuffmanGroups =
    "a lossless bitstream's Huffman groups are known only once its transforms are decoded: the cost counts the "
    "most libwebp's encoder writes, 2600 (a group per 4 x 4 block at most), of 20 KB each";

std::vector<PictureRow> picture_rows() {
  // For rows with no format facts to check; the test compares size and format for every row
  // anyway.
  const auto any = [](const PictureHeader&) {};
  const Work thumb_small{PictureWork::kThumbnail, Lane::kSmall};
  const Work thumb_large{PictureWork::kThumbnail, Lane::kLarge};
  const Work pixels_small{PictureWork::kPixels, Lane::kSmall};
  const Work pixels_large{PictureWork::kPixels, Lane::kLarge};
  const Work bitmap_small{PictureWork::kDibV5, Lane::kSmall};
  const Work bitmap_large{PictureWork::kDibV5, Lane::kLarge};
  return {
      {"progressive JPEG 2048 x 2048 behind FF D0 00 06 and a comment holding a 1 x 1 frame",
       [] { return jpeg_behind_restart_prefix(progressive_2048()); }, {2048, 2048},
       [](const PictureHeader& h) {
         // These facts belong to the real 2048 x 2048 frame. Several scans mean that libjpeg must
         // keep the whole picture's coefficients, which is what the cost has to cover.
         EXPECT_TRUE(h.multi_scan);
         EXPECT_TRUE(h.progressive);
         EXPECT_EQ(h.components.size(), 3u);
       },
       {thumb_large, pixels_large},
       "a walk of our own read the 1 x 1: a bound of 4 bytes, and a preview decoded at full scale"},
      {"progressive JPEG 2048 x 2048 with TEM and two stray bytes after its start",
       [] { return jpeg_with_tem(progressive_2048()); }, {2048, 2048},
       [](const PictureHeader& h) { EXPECT_TRUE(h.multi_scan); }, {thumb_large, pixels_large},
       "a walk of our own found no frame: the fallback reserved, the preview decoded at full scale"},
      {"PNG 1 x 1 with 3 zTXt chunks each inflating to 400 MB",
       [] { return png_with(*encode_png(pattern(1, 1, true)), {ztxt(k400MB), ztxt(k400MB), ztxt(k400MB)}); },
       {1, 1}, [](const PictureHeader& h) { EXPECT_FALSE(h.iccp_too_large); },
       {thumb_small, pixels_small, bitmap_small}, "libpng inflated each text chunk at every read: 381 MiB each"},
      {"PNG 1 x 1 with an iCCP profile stating and inflating to 400 MB",
       [] { return png_with(*encode_png(pattern(1, 1, true)), {iccp(k400MB, k400MB)}); }, {1, 1},
       [](const PictureHeader& h) {
         // The stated length alone puts this profile past the limit, so none of it is kept and its
         // size counts as 0.
         EXPECT_TRUE(h.iccp_too_large);
         EXPECT_EQ(h.iccp_bytes, 0u);
       },
       {thumb_small, pixels_small, bitmap_small}, "libpng inflated the whole profile: 383 MiB"},
      {"PNG 1 x 1 with an iCCP profile stating 2 KB and inflating to 400 MB",
       [] { return png_with(*encode_png(pattern(1, 1, true)), {iccp(2048, k400MB)}); }, {1, 1},
       [](const PictureHeader& h) {
         // The flag and the size are separate facts: the stated 2048 bytes are within the limit
         // and are counted, while the data running on past them sets the flag.
         EXPECT_TRUE(h.iccp_too_large) << "a program inflating the whole stream would pay 400 MB";
         EXPECT_EQ(h.iccp_bytes, 2048u);
       },
       {thumb_small, pixels_small, bitmap_small}, "libpng stops at the stated length; others may not"},
      {"PNG 300 x 200 with a 2 KB profile, 10 MB of text and a program's 12 MB chunk",
       [] {
         Bytes text{'k', 0};
         // The new length includes the keyword and its zero, so the chunk's data is 10,000,000
         // bytes in all.
         text.resize(10'000'000, 'x');
         return png_with(*encode_png(pattern(300, 200, true)),
                         {iccp(2048, 2048), png_chunk("tEXt", text), png_chunk("prVt", Bytes(12'000'000, 7))});
       },
       {300, 200},
       [](const PictureHeader& h) {
         EXPECT_FALSE(h.iccp_too_large);
         EXPECT_EQ(h.iccp_bytes, 2048u);
       },
       {thumb_small, pixels_small, bitmap_small}, "a real picture with large chunks past libpng's 8 MB default"},
      {"GIF of a 1 x 1 screen with a 4096 x 4096 frame", [] { return make_gif_frame(1, 1, 4096, 4096); }, {1, 1},
       [](const PictureHeader& h) { EXPECT_EQ(h.frame, (FrameRect{0, 0, 4096, 4096})); },
       {thumb_large, pixels_large}, "bounded by its 1 x 1 screen, its frame's LZW work went unseen"},
      {"lossy WebP 2040 x 2040 with noisy alpha", [] { return make_lossy_webp(noisy_alpha(2040, 2040), 75); },
       {2040, 2040},
       [](const PictureHeader& h) {
         EXPECT_FALSE(h.lossless);
         EXPECT_EQ(h.alpha, WebpAlpha::kRaw);
       },
       {thumb_small, pixels_large}, "its alpha planes were not counted: 8000 x 8000 took 367 MiB against 244"},
      {"lossy WebP 1024 x 1024 with smooth alpha", [] { return make_lossy_webp(smooth_alpha(1024, 1024), 75); },
       {1024, 1024}, [](const PictureHeader& h) { EXPECT_EQ(h.alpha, WebpAlpha::kLossless); },
       {thumb_large, pixels_large}, "alpha compressed the lossless way: a lossless picture of it decoded first",
       kHuffmanGroups},
      {"16-bit RGBA PNG 8,000,000 x 1", [] { return zero_png16(8'000'000, 1); }, {8'000'000, 1},
       [](const PictureHeader& h) { EXPECT_EQ(h.bit_depth, 16); }, {thumb_large, pixels_large},
       "libpng works in rows of 8 bytes a pixel, two of them"},
      {"PNG 2048 x 2048", [] { return *encode_png(pattern(2048, 2048, true)); }, {2048, 2048}, any,
       {thumb_small, pixels_large, bitmap_large}, "an ordinary picture, read by rows for its thumbnail"},
      {"PNG 16 x 16", [] { return *encode_png(pattern(16, 16, true)); }, {16, 16}, any,
       {thumb_small, pixels_small, bitmap_small}, "a small picture stays in the small lane"},
      {"interlaced PNG 1024 x 1024",
       [] { return make_png({1024, 1024, 6, 8, true, pattern(1024, 1024, true).pixels, {}, {}}); }, {1024, 1024},
       [](const PictureHeader& h) { EXPECT_TRUE(h.interlaced); }, {thumb_small, pixels_small, bitmap_small},
       "decoded whole for its thumbnail"},
      {"PNG 1 x 4,000,000", [] { return zero_png16(1, 4'000'000); }, {1, 4'000'000}, any,
       {thumb_small, pixels_large, bitmap_large},
       "the resampler's weights for so tall a picture are worked out as used"},
      {"baseline JPEG 2048 x 2048", [] { return make_jpeg(pattern(2048, 2048, false)); }, {2048, 2048},
       [](const PictureHeader& h) { EXPECT_FALSE(h.multi_scan); }, {thumb_small, pixels_large},
       "reduced by libjpeg for its preview, no coefficients kept"},
      {"JPEG 1536 x 1536, 4:2:0", [] { return make_jpeg_samples(1536, 1536, 3, Bytes(1536 * 1536 * 3, 90), false); },
       {1536, 1536},
       [](const PictureHeader& h) {
         // ASSERT guards the indexing below. It leaves only this lambda, so the test still goes on
         // to the row's works.
         ASSERT_EQ(h.components.size(), 3u);
         EXPECT_EQ(h.components[0].h_samp, 2u);
       },
       {thumb_small, pixels_small}, "subsampled chroma"},
      {"GIF 2048 x 2048", [] { return make_gif(2048, 2048, {255, 0, 0, 0, 255, 0, 0, 0, 255}, thirds(2048 * 2048), -1, false); },
       {2048, 2048}, any, {thumb_large, pixels_large}, "decoded whole"},
      {"lossy WebP 2048 x 2048", [] { return make_lossy_webp(pattern(2048, 2048, false), 80); }, {2048, 2048},
       [](const PictureHeader& h) { EXPECT_EQ(h.alpha, WebpAlpha::kNone); }, {thumb_small, pixels_large},
       "scaled by libwebp while it decodes"},
      {"lossless WebP 1024 x 1024", [] { return make_webp(pattern(1024, 1024, true)); }, {1024, 1024},
       [](const PictureHeader& h) { EXPECT_TRUE(h.lossless); }, {thumb_large, pixels_large},
       "libwebp decodes it into a whole picture of its own first", kHuffmanGroups},
      {"lossless WebP 64 x 64", [] { return make_webp(pattern(64, 64, true)); }, {64, 64},
       [](const PictureHeader& h) { EXPECT_TRUE(h.lossless); }, {thumb_small, pixels_small},
       "a small lossless picture stays in the small lane", kHuffmanGroups},
      {"animated WebP, 2048 x 2048 canvas, frames of 1 x 1", [] { return make_sparse_animation(2048, 2048, 64); },
       {2048, 2048},
       [](const PictureHeader& h) {
         EXPECT_TRUE(h.animated);
         // The frame is the first one's single pixel, while the header's size is that of the 2048
         // x 2048 canvas.
         EXPECT_EQ(h.frame, (FrameRect{0, 0, 1, 1}));
       },
       {thumb_large, pixels_large}, "its first frame drawn on the canvas"},
      {"BMP 1024 x 1024", [] { return *encode_bmp(pattern(1024, 1024, true)); }, {1024, 1024}, any,
       {thumb_small, pixels_small}, "decoded whole"},
  };
}

TEST(PictureCost, EachWorkStaysWithinItsCostAndItsLane) {
  std::printf("%-80s %-9s %12s %12s %6s %12s\n", "picture", "work", "peak", "cost", "ratio", "work bytes");
  for (const PictureRow& row : picture_rows()) {
    SCOPED_TRACE(row.name + ": " + row.why);
    // Built before the peak is restarted, so the encoder's allocations stay out of the
    // measurement.
    const Bytes bytes = row.make();
    auto header = read_picture_header(bytes);
    // A failed ASSERT ends the whole test, later rows included; here the header is dereferenced
    // next. The EXPECT checks let the remaining rows run.
    ASSERT_TRUE(header) << header.error().detail();
    EXPECT_EQ(header->size, row.size);
    EXPECT_EQ(header->format, sniff_format(bytes));
    row.facts(*header);
    for (const Work& w : row.works) {
      SCOPED_TRACE(work_name(w.work));
      const PictureCost cost = picture_work_cost(*header, w.work, kPreview);
      // Both figures must fit, the limit itself included: 10 MiB of memory with 20 MiB of work is
      // the large lane.
      const Lane lane = cost.memory <= kSmallLane && cost.work <= kSmallLane ? Lane::kSmall : Lane::kLarge;
      EXPECT_EQ(lane, w.lane) << "memory " << cost.memory << ", work " << cost.work;
      // What is already held, the encoded picture among it, is subtracted as the baseline. Keep
      // this directly before the work, and the peak's reading directly after it, so that nothing
      // else is counted.
      const std::int64_t before = restart_peak();
      ASSERT_TRUE(do_work(w.work, bytes, header->size));
      const std::int64_t peak = peak_bytes() - before;
      std::printf("%-80s %-9s %12lld %12llu %6.2f %12llu\n", row.name.c_str(), work_name(w.work),
                  static_cast<long long>(peak), static_cast<unsigned long long>(cost.memory),
                  static_cast<double>(cost.memory) / static_cast<double>(peak),
                  static_cast<unsigned long long>(cost.work));
      // This lower bound holds for every row, loose ones too: a lane reserving less than the work
      // allocates would be overrun.
      EXPECT_LE(peak, static_cast<std::int64_t>(cost.memory)) << "the cost is below what the work allocated";
      if (row.loose.empty()) {
        // A peak of 10 MiB allows a cost of up to 17 MiB: 15 from the ratio and 2 from the flat
        // allowance.
        EXPECT_LE(static_cast<double>(cost.memory), kOverRatio * static_cast<double>(peak) + kOverBytes)
            << "peak " << peak << ": the cost is far above what the work allocated";
      }
    }
  }
}

}  // namespace
