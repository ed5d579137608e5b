// Small pictures made in the tests, encoded with the reference libraries (or
// by hand for bitmaps), so that every decoder meets bytes it did not write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/image/image.h"
#include "support/image_bytes.h"

namespace qf::app::image::testing {

// The byte writers and PNG chunk builders shared with other tests.
using test::make_png;
using test::png_chunk;
using test::png_chunk_types;
using test::png_head;
using test::PngSpec;
using test::with_chunk_after;
using test::put_be32;
using test::put_le16;
using test::put_le32;

// One of the decoders, for tables that run several.
using Decoder = Result<Image> (*)(ByteView);

// A width × height RGBA picture whose pixels differ from each other, with
// varied alpha when `with_alpha`.
Image pattern(std::uint32_t width, std::uint32_t height, bool with_alpha);


// JPEG of the picture (alpha dropped), best quality, baseline or progressive.
Bytes make_jpeg(const Image& image, bool progressive = false);

// JPEG from raw samples: 1 component (grey), 3 (RGB) or 4 (CMYK, stored as
// given; `adobe_marker` adds the APP14 segment that marks inverted CMYK).
Bytes make_jpeg_samples(std::uint32_t width, std::uint32_t height, int components, const Bytes& samples,
                        bool adobe_marker);

// GIF with one frame, a palette of the given RGB triples and frame pixels
// as palette indices; transparent < 0 means no transparent index.
Bytes make_gif(std::uint16_t width, std::uint16_t height, const std::vector<std::uint8_t>& palette_rgb,
               const std::vector<std::uint8_t>& indices, int transparent, bool interlaced);

// Lossless WebP of the picture, alpha kept.
Bytes make_webp(const Image& image);

// An animated WebP container holding the given still WebP as its only frame.
Bytes make_animated_webp(const Bytes& still_webp, std::uint32_t width, std::uint32_t height);

// An animated WebP of a width × height canvas and `frames` frames of one
// opaque red pixel each, the first at (0, 0), each next one 2 pixels further
// along the diagonal: a few bytes for a canvas of many pixels.
Bytes make_sparse_animation(std::uint32_t width, std::uint32_t height, int frames);

// Four bytes of one RGBA pixel at (x, y).
std::vector<std::uint8_t> pixel_at(const Image& image, std::uint32_t x, std::uint32_t y);

}  // namespace qf::app::image::testing
