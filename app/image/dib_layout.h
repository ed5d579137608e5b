// Internal to app/image: the layout of Windows device-independent bitmaps,
// shared by their reading (dib_read.cpp, the decoder's side) and writing
// (dib_write.cpp, the program's).
//
// Layout (all integers little-endian): a header whose first field is its own
// size, then bit masks (only after a 40-byte header with BI_BITFIELDS), then
// the colour table, then the pixel rows, each padded to 4 bytes. In a BMP
// file a 14-byte file header comes first and says where the pixels start.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qf::app::image::dib {

inline constexpr std::uint32_t kBiRgb = 0;
inline constexpr std::uint32_t kBiRle8 = 1;
inline constexpr std::uint32_t kBiRle4 = 2;
inline constexpr std::uint32_t kBiBitfields = 3;
inline constexpr std::uint32_t kBiJpeg = 4;
inline constexpr std::uint32_t kBiPng = 5;
inline constexpr std::uint32_t kBiAlphaBitfields = 6;
inline constexpr std::uint32_t kBiCmyk = 11;
inline constexpr std::uint32_t kBiCmykRle8 = 12;
inline constexpr std::uint32_t kBiCmykRle4 = 13;

inline constexpr std::size_t kCoreHeaderSize = 12;
inline constexpr std::size_t kInfoHeaderSize = 40;
inline constexpr std::size_t kV5HeaderSize = 124;
inline constexpr std::size_t kFileHeaderSize = 14;
// Offsets of fields shared by every header but the 12-byte core one.
inline constexpr std::size_t kOffBitCount = 14;
inline constexpr std::size_t kOffCompression = 16;
inline constexpr std::size_t kOffColorsUsed = 32;
inline constexpr std::size_t kOffRedMask = 40;
inline constexpr std::size_t kOffAlphaMask = 52;
inline constexpr std::size_t kHeaderWithAlphaMask = 56;

inline constexpr std::uint32_t kRedMask = 0x00FF0000;
inline constexpr std::uint32_t kGreenMask = 0x0000FF00;
inline constexpr std::uint32_t kBlueMask = 0x000000FF;
inline constexpr std::uint32_t kAlphaMask = 0xFF000000;

inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
inline void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace qf::app::image::dib
