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

// A GIF whose logical screen is screen_w × screen_h and whose one frame,
// at (0, 0), is frame_w × frame_h pixels of palette index 0: the frame may
// reach far past the screen.
Bytes make_gif_frame(std::uint16_t screen_w, std::uint16_t screen_h, std::uint16_t frame_w, std::uint16_t frame_h);

// A GIF whose screen and one frame claim these sizes, with one byte of
// image data, and a global colour table of 2 entries unless `colours` is
// false (the frame has none of its own).
Bytes gif_claiming(std::uint16_t screen_w, std::uint16_t screen_h, std::uint16_t frame_w, std::uint16_t frame_h,
                   bool colours = true);

// A real 8 × 8 JPEG whose frame header is changed to claim this size.
Bytes jpeg_claiming(std::uint16_t width, std::uint16_t height);

// Lossy WebP of the picture at the given quality, its alpha in an ALPH
// chunk (libwebp stores it raw when compressing would not pay, as for
// noise, and the lossless way otherwise).
Bytes make_lossy_webp(const Image& image, float quality);

// A zlib stream of `head` (stored) followed by `zeros` zero bytes, written
// by hand so that a few hundred MB of zeros cost a few hundred KB and no
// time: one Huffman block whose match of 258 bytes at distance 1 takes two
// bits.
Bytes zlib_stream(const Bytes& head, std::uint64_t zeros);

// The 132-byte header of an ICC profile of `length` bytes that libpng
// accepts for an RGB picture: a monitor profile in RGB with no tags.
Bytes icc_header(std::uint32_t length);

// A width × height PNG of 16-bit RGBA samples, all zero.
Bytes zero_png16(std::uint32_t width, std::uint32_t height);

// The JPEG with, right after its start marker, a restart marker followed by
// two stray bytes (00 06) and a comment segment holding a made-up 1 × 1
// frame header and scan header: libjpeg passes over all of them, while a
// walk that takes the restart marker for a segment of 6 bytes lands on the
// made-up frame.
Bytes jpeg_behind_restart_prefix(const Bytes& jpeg);

// The JPEG with, right after its start marker, a TEM marker and two stray
// zero bytes: libjpeg passes over them, while a walk that takes TEM for a
// segment finds a length of 0 and no frame.
Bytes jpeg_with_tem(const Bytes& jpeg);

}  // namespace qf::app::image::testing
