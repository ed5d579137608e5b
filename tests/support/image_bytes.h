// Picture bytes for tests: the byte writers hand-built headers need, PNG
// chunks with correct CRCs, a PNG head that announces any size, and the
// product encoder's PNG of a picture.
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

}  // namespace qf::test
