// Pictures whose headers announce more than 512 MiB of pixels are refused
// from the header alone. The global operator new of this test program
// records the largest single request, which shows that no pixel buffer was
// allocated on the way to the refusal.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "app/image/fixtures.h"
#include "app/image/image.h"

namespace {

std::atomic<std::size_t> g_largest_request{0};

void* counted_alloc(std::size_t n) {
  std::size_t seen = g_largest_request.load(std::memory_order_relaxed);
  while (n > seen && !g_largest_request.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace

// The replacements pair malloc with free, which GCC cannot see through.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace qf::app::image;
using namespace qf::app::image::testing;

Bytes hostile_png(std::uint32_t width, std::uint32_t height) {
  Bytes out = png_head(width, height);
  for (const Bytes& chunk : {png_chunk("IDAT", {0x78, 0x9c, 0x03, 0x00}), png_chunk("IEND", {})}) {
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

// A lossless WebP whose VP8L header is changed to claim 16384 × 16384.
Bytes hostile_webp_still() {
  Bytes webp = make_webp(pattern(4, 4, true));
  // RIFF header (12), chunk header (8), signature byte 0x2f, then 14 bits of
  // width - 1 and 14 bits of height - 1.
  webp[21] = 0xFF;
  webp[22] = 0xFF;
  webp[23] = 0xFF;
  webp[24] |= 0x0F;
  return webp;
}

Bytes hostile_bmp(std::int32_t width, std::int32_t height) {
  Bytes bmp = *encode_bmp(pattern(2, 2, true));
  for (int i = 0; i < 4; ++i) {
    bmp[18 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(width) >> (8 * i));
    bmp[22 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(height) >> (8 * i));
  }
  return bmp;
}

TEST(PixelCap, BoundaryAndOverflow) {
  struct Case {
    std::uint64_t width, height;
    bool fits;
  };
  const Case cases[] = {
      {16384, 8192, true},            // exactly 536,870,912 bytes
      {16384, 8193, false},           // one row more
      {134'217'728, 1, true},
      {134'217'729, 1, false},
      {100000, 100000, false},
      {0xFFFFFFFF, 0xFFFFFFFF, false},  // the product would wrap 32 bits, times 4 would wrap 64
      {0, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(fits_pixel_cap(c.width, c.height), c.fits);
  }
}

TEST(PixelCap, HostileHeadersAreRefusedBeforeAllocation) {
  struct Case {
    const char* name;
    Bytes bytes;
    Decoder decode;
  };
  const Bytes hostile_file = hostile_bmp(100000, 100000);
  const Bytes hostile_dib(hostile_file.begin() + 14, hostile_file.end());
  const Case cases[] = {
      {"png 100000 x 100000", hostile_png(100000, 100000), &decode_image_bytes},
      {"png 16384 x 8193", hostile_png(16384, 8193), &decode_png},
      {"jpeg 60000 x 60000", jpeg_claiming(60000, 60000), &decode_image_bytes},
      {"gif screen 65535 x 65535", gif_claiming(65535, 65535, 1, 1), &decode_image_bytes},
      {"gif frame larger than the cap on a small screen", gif_claiming(1, 1, 65535, 65535), &decode_image_bytes},
      {"gif with zero screen and a huge frame", gif_claiming(0, 0, 65535, 65535), &decode_image_bytes},
      {"webp still 16384 x 16384", hostile_webp_still(), &decode_image_bytes},
      {"webp animation canvas 16384 x 16384", make_animated_webp(make_webp(pattern(4, 4, true)), 16384, 16384),
       &decode_image_bytes},
      {"bmp 100000 x 100000", hostile_bmp(100000, 100000), &decode_image_bytes},
      {"bmp top-down 100000 x -100000", hostile_bmp(100000, -100000), &decode_image_bytes},
      {"dib 100000 x 100000", hostile_dib, &decode_dib},
      {"clipboard dib 100000 x 100000", hostile_dib, &decode_clipboard_dib},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_largest_request = 0;
    auto image = c.decode(c.bytes);
    const std::size_t largest = g_largest_request;
    ASSERT_FALSE(image);
    EXPECT_NE(image.error().detail().find("image too large"), std::string::npos) << image.error().detail();
    EXPECT_LT(largest, std::size_t{1} << 20);
  }
}

}  // namespace
