// Helpers of the history tests: small pictures.
#pragma once

#include <vector>

#include "app/image/image.h"
#include "support/image_bytes.h"

namespace qf::app::testing {

// PNG bytes of a width × height picture whose pixels differ.
inline std::vector<std::uint8_t> png_of(std::uint32_t width, std::uint32_t height, std::uint8_t seed = 0) {
  app::image::Image img;
  img.width = width;
  img.height = height;
  img.pixels.resize(std::size_t{4} * width * height);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return test::png_of(img);
}

}  // namespace qf::app::testing
