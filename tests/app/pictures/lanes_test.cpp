// Which lane a received picture takes, with which share, and that its
// decoder stays within the limit that share sets: the pictures whose
// headers once told our own walks less than the decoders did, and the
// ordinary shapes beside them, through the device's two runs (the first
// with the small lane's allowance, the second with the cost the first one
// read). Sizes are smaller than a hostile member would send; the shapes
// are theirs (the process-level test sends the full sizes).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "app/image/fixtures.h"
#include "app/image/image.h"
#include "app/pictures/pictures.h"
#include "support/image_bytes.h"
#include "support/test_device.h"

namespace qf::app::pictures {
namespace {

using image::Bytes;
using namespace image::testing;

enum class Lane { kSmall, kLarge, kRefused };

struct LaneRow {
  std::string name;
  std::function<Bytes()> make;
  PictureJob job;
  Lane lane;
  // The second run's share: at least this many bytes (what the work holds
  // for certain: its pixels, its coefficients); 0 for the small lane.
  std::uint64_t share_at_least;
  std::string why;
};

PictureJob preview() { return PictureJob{PictureJob::Kind::kThumbnail, 360, false}; }
PictureJob whole() { return PictureJob{PictureJob::Kind::kPixels, 0, false}; }
PictureJob clip() { return PictureJob{PictureJob::Kind::kBitmap, image::kThumbnailBound, true}; }

// The chunk types of the PNG a clip run gives back.
bool has_chunk(const Bytes& png, const std::string& type) {
  for (const std::string& t : test::png_chunk_types(png)) {
    if (t == type) return true;
  }
  return false;
}

class PictureLanes : public ::testing::Test {
 protected:
  test::TestRuntime rt;
  test::TestDevice device{rt, test::kIdB, "B"};
};

TEST_F(PictureLanes, EachPictureTakesTheLaneItsDecodersCostGivesAndStaysWithinIt) {
  const Bytes big_jpeg = make_jpeg(pattern(2048, 2048, false), /*progressive=*/true);
  // A zTXt chunk of a text that inflates to 400 MB: keyword, method, stream.
  Bytes ztxt = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
  const Bytes text = zlib_stream({}, 400'000'000);
  ztxt.insert(ztxt.end(), text.begin(), text.end());
  ztxt = test::png_chunk("zTXt", ztxt);
  // An iCCP chunk of a profile that inflates to 400 MB.
  Bytes iccp = {'p', 0, 0};
  const Bytes profile = zlib_stream(icc_header(400'000'000), 400'000'000 - 132);
  iccp.insert(iccp.end(), profile.begin(), profile.end());
  iccp = test::png_chunk("iCCP", iccp);
  const LaneRow rows[] = {
      {"progressive JPEG 2048² behind a restart prefix and a 1x1 frame in a comment",
       [&] { return jpeg_behind_restart_prefix(big_jpeg); }, preview(), Lane::kLarge, 2048ull * 2048 * 6,
       "its coefficients, not the made-up frame, set its share"},
      {"the same behind a TEM marker and two stray bytes", [&] { return jpeg_with_tem(big_jpeg); }, preview(),
       Lane::kLarge, 2048ull * 2048 * 6, "a walk finds no frame here; libjpeg finds the real one"},
      {"1x1 PNG with three zTXt of 400 MB",
       [&] {
         Bytes out = test::png_of(pattern(1, 1, true));
         for (int i = 0; i < 3; ++i) out = test::with_chunk_after(out, "IHDR", ztxt);
         return out;
       },
       preview(), Lane::kSmall, 0, "texts are never inflated: a tiny picture stays small"},
      {"1x1 PNG clip with an iCCP profile of 400 MB",
       [&] { return test::with_chunk_after(test::png_of(pattern(1, 1, true)), "IHDR", iccp); },
       clip(), Lane::kSmall, 0, "the profile is inflated a few MiB at most"},
      {"GIF of a 1x1 screen and a 4000² frame", [] { return make_gif_frame(1, 1, 4000, 4000); }, preview(),
       Lane::kLarge, 0, "its LZW walks every pixel of the frame: slow, so not small"},
      {"lossy WebP 2100² with a noisy alpha plane", [] { return make_lossy_webp(pattern(2100, 2100, true), 50); },
       whole(), Lane::kLarge, 2100ull * 2100 * 4 * 2, "its pixels, the copy it hands over, and its alpha plane"},
      {"16-bit RGBA PNG of 1,000,000 x 1, its thumbnail", [] { return zero_png16(1'000'000, 1); }, preview(),
       Lane::kLarge, 2ull * 1'000'000 * 8, "libpng's two rows of 8 bytes a pixel"},
      {"16x16 PNG", [] { return test::png_of(pattern(16, 16, true)); }, preview(), Lane::kSmall, 0,
       "an ordinary small picture"},
      {"a picture needing more than the whole budget: 16-bit PNG of 100,000,000 x 1",
       [] { return zero_png16(100'000'000, 1); }, preview(), Lane::kRefused, 0,
       "libpng's rows alone are 1.6 GB: refused, never decoded"},
  };
  const AppHandle app = device.handle();
  for (const LaneRow& row : rows) {
    SCOPED_TRACE(row.name + ": " + row.why);
    const Bytes bytes = row.make();
    detail::FirstRun first = detail::first_run(app, bytes, row.job);
    if (row.lane == Lane::kSmall) {
      ASSERT_TRUE(first.done.has_value()) << "went to the large lane, share " << first.memory;
      ASSERT_TRUE(first.done->has_value()) << first.done->error().detail();
      continue;
    }
    if (row.lane == Lane::kRefused) {
      ASSERT_TRUE(first.done.has_value());
      ASSERT_FALSE(first.done->has_value());
      EXPECT_EQ(first.done->error().code(), Error::Code::kInvalidArgument) << first.done->error().detail();
      continue;
    }
    ASSERT_FALSE(first.done.has_value()) << "stayed on the small lane";
    EXPECT_GT(std::max(first.memory, first.work), device.app_runtime->small_picture_bytes());
    EXPECT_GE(first.memory, row.share_at_least);
    EXPECT_LE(first.memory, device.app_runtime->picture_budget_bytes());
    // The second run's kernel limit is that share and the margin: it is
    // done within it.
    auto second = detail::second_run(app, bytes, row.job, first);
    ASSERT_TRUE(second.has_value()) << second.error().detail();
  }

  // What the clipboard serves of the profile's picture: without it.
  const Bytes profiled = rows[3].make();
  auto placed = device.run(decode_local_picture(app, profiled, clip()));
  ASSERT_TRUE(placed.has_value()) << placed.error().detail();
  ASSERT_TRUE(placed->png.has_value());
  EXPECT_FALSE(has_chunk(*placed->png, "iCCP"));
  EXPECT_TRUE(has_chunk(*placed->png, "IDAT"));
  ASSERT_TRUE(placed->bitmap.has_value());
  EXPECT_EQ(placed->bitmap->size(), image::dibv5_bytes({1, 1}));
}

}  // namespace
}  // namespace qf::app::pictures
