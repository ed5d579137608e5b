// A stop request ends a decoding that has begun: the flag is set from the
// allocation hook at the moment the decoder takes its picture or working
// buffers (decoding has begun, its work is still ahead), and each decoder
// must notice it and end with the stopped error instead of a picture;
// what it had allocated is released (the sanitizer build checks leaks).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "app/image/alloc_counter.h"
#include "app/image/fixtures.h"
#include "app/image/image.h"

namespace {

using namespace qf::app::image;
using namespace qf::app::image::testing;

using Decode = std::function<qf::Error(const Bytes&, const std::atomic<bool>*)>;

// The error of a decoding that should have been stopped; a success shows
// as an error that is not kCancelled.
template <class T>
qf::Error error_of(const qf::Result<T>& result) {
  if (result) return qf::Error::internal("decoded to the end");
  return result.error();
}

struct StopCase {
  std::string name;
  Bytes bytes;
  std::uint64_t begun_at;  // the allocation that shows decoding has begun
  Decode decode;
};

TEST(StopRequest, EndsADecodingThatHasBegun) {
  const Image picture = pattern(2048, 2048, true);
  const Image opaque = pattern(2048, 2048, false);
  std::vector<std::uint8_t> indices(2048 * 2048);
  for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::uint8_t>(i % 3);
  const Bytes png = *encode_png(picture);
  const Bytes progressive = make_jpeg(opaque, true);
  constexpr std::uint64_t kPixels = 2048 * 2048 * 4;
  // libjpeg's coefficients of one component: 256 x 256 blocks of 128 bytes.
  constexpr std::uint64_t kCoefficients = 256 * 256 * 128;
  // The window of rows the thumbnail's resampler keeps of a PNG read by rows.
  constexpr std::uint64_t kRowWindow = 100 << 10;
  // libpng's working rows (or its buffer of image data, which it takes at
  // the same time).
  constexpr std::uint64_t kLibpngRows = 8 << 10;
  // The thumbnail itself, which the resampler allocates before its rows.
  constexpr std::uint64_t kThumbnailPixels = 200 << 10;
  const auto whole = [](const Bytes& b, const std::atomic<bool>* stop) { return error_of(decode_image_bytes(b, stop)); };
  const auto thumbnail = [](const Bytes& b, const std::atomic<bool>* stop) {
    return error_of(thumbnail_of(b, kThumbnailBound, stop));
  };
  const StopCase cases[] = {
      {"PNG, between its rows", png, kPixels, whole},
      {"PNG into a bitmap, between its rows", png, kPixels,
       [](const Bytes& b, const std::atomic<bool>* stop) { return error_of(decode_png_to_dibv5(b, stop)); }},
      {"PNG into a bitmap held by the caller, between its rows", png, kLibpngRows,
       [](const Bytes& b, const std::atomic<bool>* stop) {
         Bytes held(dibv5_bytes({2048, 2048}));
         const auto into = decode_png_into_dibv5(b, held, stop);
         return into ? qf::Error::internal("decoded to the end") : into.error();
       }},
      {"thumbnail of a bitmap, between the rows it makes", *decode_png_to_dibv5(png), kThumbnailPixels,
       [](const Bytes& b, const std::atomic<bool>* stop) { return error_of(thumbnail_of_dibv5(b, kThumbnailBound, stop)); }},
      {"PNG thumbnail read by rows", png, kRowWindow, thumbnail},
      {"progressive JPEG, while its scans are taken in", progressive, kCoefficients, whole},
      {"progressive JPEG reduced for a preview", progressive, kCoefficients, thumbnail},
      {"baseline JPEG, between the rows it hands out", make_jpeg(opaque), kPixels, whole},
      {"GIF, between the rows of its frame", make_gif(2048, 2048, {255, 0, 0, 0, 255, 0, 0, 0, 255}, indices, -1, false),
       kPixels, whole},
      {"still WebP, before its frame", make_webp(pattern(512, 512, true)), 512 * 512 * 4, whole},
      {"animated WebP, before its first frame", make_sparse_animation(2048, 2048, 4), kPixels, whole},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{false};
    set_on_allocation(c.begun_at, &stop);
    const qf::Error error = c.decode(c.bytes, &stop);
    set_on_allocation(0, nullptr);
    ASSERT_TRUE(stop.load()) << "the decoder never allocated what shows it began";
    EXPECT_EQ(error.code(), qf::Error::Code::kCancelled) << error.detail();
    EXPECT_EQ(error.detail(), "decoding stopped");
  }
}

}  // namespace
