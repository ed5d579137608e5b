// Picture bytes for tests: the byte writers hand-built headers need, PNG
// chunks with correct CRCs, a PNG head that announces any size, PNGs of any
// colour type written with libpng, the product encoder's PNG of a picture,
// and the table of PNGs every road of a picture runs through the chunk
// filter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/image/image.h"

namespace qf::test {

using app::image::Bytes;

// Little- and big-endian writers.
void put_le16(Bytes& out, std::uint16_t v);
void put_le32(Bytes& out, std::uint32_t v);
void put_be32(Bytes& out, std::uint32_t v);

// One PNG chunk: length, type, data and a correct CRC.
Bytes png_chunk(const char* type, const Bytes& data);

// The PNG signature and an IHDR for width × height, 8-bit RGBA, whatever
// the size: what a hostile header claims before any pixel data.
Bytes png_head(std::uint32_t width, std::uint32_t height);

// The chunk types of PNG bytes in order ("IHDR", "IDAT", ...).
std::vector<std::string> png_chunk_types(const Bytes& png);

// The picture as the product's encoder writes it (a test failure, and no
// bytes, if it cannot).
Bytes png_of(const app::image::Image& picture);

// A PNG written directly with libpng. `samples` holds the raw samples of
// each row as the colour type and bit depth lay them out (packed for depths
// under 8, big-endian for 16).
struct PngSpec {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  int color_type = 6;  // PNG_COLOR_TYPE_*
  int bit_depth = 8;
  bool interlaced = false;
  std::vector<std::uint8_t> samples;  // rows back to back, no filter byte
  std::vector<std::uint8_t> palette;  // RGB triples
  std::vector<std::uint8_t> trns;     // palette alphas, or a grey/RGB key as 16-bit values
};
Bytes make_png(const PngSpec& spec);

// A PNG of width × height grey-and-opaque pixels (8-bit RGBA, all one
// colour), its data deflated row by row: a few bytes a thousand rows, for
// pictures of many pixels that tests can make and hold cheaply.
Bytes flat_png(std::uint32_t width, std::uint32_t height);

// `png` with `chunk` put right after its first chunk of type `after`.
Bytes with_chunk_after(const Bytes& png, const char* after, const Bytes& chunk);

// One PNG another program may put on a clipboard, and what may leave or
// arrive of it: only the chunks that decide how it looks, byte for byte.
struct PngChunkCase {
  std::string why;
  Bytes png;
  Bytes kept;
};
// Every private chunk dropped (before and after the image data), every look
// chunk kept, bytes after IEND and a chunk cut short at the end removed, on
// RGB, palette and 16-bit pictures.
std::vector<PngChunkCase> png_chunk_cases();

}  // namespace qf::test
