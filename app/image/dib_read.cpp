// Our own reading of Windows device-independent bitmaps and BMP files
// (layout in dib_layout.h): the decoder's side, which the program itself
// does not link, since another program's bitmap is as untrusted as a
// picture another device sent (dib_write.cpp is the program's side).
#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstring>
#include <optional>
#include <string>

#include "app/image/decoders.h"
#include "app/image/dib_layout.h"

namespace qf::app::image {
namespace {

using namespace dib;  // NOLINT: the layout's names

// One colour channel of a packed pixel, widened or narrowed to 8 bits.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  int bits = 0;

  explicit Channel(std::uint32_t m = 0) : mask(m) {
    if (m == 0) return;
    shift = std::countr_zero(m);
    bits = 32 - std::countl_zero(m) - shift;
  }
  bool present() const { return bits > 0; }
  std::uint8_t get(std::uint32_t pixel) const {
    if (bits == 0) return 0;  // a colour without a mask is absent, hence 0
    const std::uint32_t v = (pixel & mask) >> shift;
    if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
    const std::uint32_t max = (1u << bits) - 1;
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
  }
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

struct DibInfo {
  std::size_t header_size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool top_down = false;
  unsigned bpp = 0;
  std::uint32_t compression = kBiRgb;
  std::uint32_t colors_used = 0;
  std::array<std::uint32_t, 4> masks{};  // R, G, B, A
  bool alpha = false;                     // the alpha mask counts
  std::size_t masks_after_header = 0;     // bytes of masks behind a 40-byte header
  std::size_t palette_entry_size = 4;
};

bool accepted_header_size(std::uint32_t size) {
  switch (size) {
    case 12: case 40: case 52: case 56: case 108: case 124: return true;
    default: return false;
  }
}

// Parses the header fields. `head` holds the header bytes (possibly a copy
// changed by the alpha rule); `total` is the length of the whole block.
Result<DibInfo> parse_header(ByteView head) {
  if (head.size() < 4) return Error::corrupt("bitmap too short");
  const std::uint32_t size = le32(head.data());
  if (!accepted_header_size(size)) {
    return Error::unsupported("unsupported bitmap header size " + std::to_string(size));
  }
  if (head.size() < size) return Error::corrupt("bitmap header truncated");
  const std::uint8_t* h = head.data();
  DibInfo info;
  info.header_size = size;
  std::int64_t width = 0;
  std::int64_t height = 0;
  if (size == kCoreHeaderSize) {
    width = le16(h + 4);
    height = le16(h + 6);
    info.bpp = le16(h + 10);
    info.palette_entry_size = 3;
  } else {
    width = static_cast<std::int32_t>(le32(h + 4));
    height = static_cast<std::int32_t>(le32(h + 8));
    info.bpp = le16(h + kOffBitCount);
    info.compression = le32(h + kOffCompression);
    info.colors_used = le32(h + kOffColorsUsed);
  }

  switch (info.compression) {
    case kBiRgb: case kBiRle8: case kBiRle4: case kBiBitfields: case kBiAlphaBitfields: break;
    case kBiJpeg: case kBiPng: return Error::unsupported("JPEG- or PNG-compressed bitmaps are not supported");
    case kBiCmyk: case kBiCmykRle8: case kBiCmykRle4: return Error::unsupported("CMYK bitmaps are not supported");
    default: return Error::unsupported("unknown bitmap compression " + std::to_string(info.compression));
  }
  if (width <= 0) return Error::corrupt("bad bitmap width");
  if (height == 0) return Error::corrupt("bad bitmap height");
  info.top_down = height < 0;
  info.width = static_cast<std::uint32_t>(width);
  info.height = static_cast<std::uint32_t>(height < 0 ? -height : height);

  bool bpp_ok = false;
  switch (info.compression) {
    case kBiRgb: bpp_ok = info.bpp == 1 || info.bpp == 2 || info.bpp == 4 || info.bpp == 8 || info.bpp == 16 ||
                          info.bpp == 24 || info.bpp == 32; break;
    case kBiRle8: bpp_ok = info.bpp == 8; break;
    case kBiRle4: bpp_ok = info.bpp == 4; break;
    default: bpp_ok = info.bpp == 16 || info.bpp == 32; break;
  }
  if (!bpp_ok) {
    return Error::unsupported("unsupported bitmap: " + std::to_string(info.bpp) + " bits per pixel with compression " +
                              std::to_string(info.compression));
  }
  if (info.bpp <= 8 && info.colors_used > (1u << info.bpp)) return Error::corrupt("bad bitmap colour table size");

  const bool bitfields = info.compression == kBiBitfields || info.compression == kBiAlphaBitfields;
  if (bitfields) {
    if (size == kInfoHeaderSize) {
      info.masks_after_header = info.compression == kBiAlphaBitfields ? 16 : 12;
      if (head.size() < size + info.masks_after_header) return Error::corrupt("bitmap masks truncated");
      for (std::size_t i = 0; i < info.masks_after_header / 4; ++i) info.masks[i] = le32(h + kOffRedMask + 4 * i);
    } else {
      for (std::size_t i = 0; i < 3; ++i) info.masks[i] = le32(h + kOffRedMask + 4 * i);
      if (size >= kHeaderWithAlphaMask) info.masks[3] = le32(h + kOffAlphaMask);
    }
    info.alpha = info.masks[3] != 0;
  } else if (info.bpp == 16) {
    info.masks = {0x7C00, 0x03E0, 0x001F, 0};
  } else if (info.bpp == 32) {
    // BI_RGB: the fourth byte is unused, so the picture is opaque.
    info.masks = {kRedMask, kGreenMask, kBlueMask, 0};
  }
  return info;
}

std::vector<Rgb> read_palette(const DibInfo& info, ByteView dib, std::size_t start, std::size_t limit) {
  std::vector<Rgb> palette;
  if (info.bpp > 8) return palette;
  std::size_t count = info.colors_used != 0 ? info.colors_used : (std::size_t{1} << info.bpp);
  count = std::min(count, (limit - start) / info.palette_entry_size);
  palette.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* e = dib.data() + start + i * info.palette_entry_size;
    palette.push_back(Rgb{e[2], e[1], e[0]});
  }
  return palette;
}

void put_indexed(Image& image, std::uint32_t x, std::uint32_t y, unsigned index, const std::vector<Rgb>& palette) {
  std::uint8_t* px = image.pixels.data() + (std::size_t{y} * image.width + x) * 4;
  if (index < palette.size()) {  // an index past the table stays black
    px[0] = palette[index].r;
    px[1] = palette[index].g;
    px[2] = palette[index].b;
  }
  px[3] = 255;
}

void decode_uncompressed(const DibInfo& info, ByteView dib, std::size_t offset,
                                 const std::vector<Rgb>& palette, Image& image) {
  const std::uint64_t stride = (std::uint64_t{info.width} * info.bpp + 31) / 32 * 4;  // length checked by caller
  const Channel r(info.masks[0]), g(info.masks[1]), b(info.masks[2]), a(info.alpha ? info.masks[3] : 0);
  for (std::uint32_t row = 0; row < info.height; ++row) {
    const std::uint8_t* src = dib.data() + offset + stride * row;
    const std::uint32_t y = info.top_down ? row : info.height - 1 - row;
    std::uint8_t* out = image.pixels.data() + std::size_t{y} * image.width * 4;
    for (std::uint32_t x = 0; x < info.width; ++x, out += 4) {
      switch (info.bpp) {
        case 1: case 2: case 4: case 8: {
          const std::size_t bit = std::size_t{x} * info.bpp;
          const unsigned index = (src[bit / 8] >> (8 - info.bpp - bit % 8)) & ((1u << info.bpp) - 1);
          put_indexed(image, x, y, index, palette);
          break;
        }
        case 24:
          out[0] = src[3 * x + 2];
          out[1] = src[3 * x + 1];
          out[2] = src[3 * x];
          out[3] = 255;
          break;
        default: {
          const std::uint32_t pixel = info.bpp == 16 ? le16(src + 2 * x) : le32(src + 4 * x);
          out[0] = r.get(pixel);
          out[1] = g.get(pixel);
          out[2] = b.get(pixel);
          out[3] = a.present() ? a.get(pixel) : 255;
          break;
        }
      }
    }
  }
}

// Run-length encoded rows (8 or 4 bits per pixel). Every step consumes input
// bytes and a run writes at most 255 pixels, so hostile data costs at most a
// bounded amount of work; pixels outside the picture are dropped.
Result<void> decode_rle(const DibInfo& info, ByteView dib, std::size_t offset, const std::vector<Rgb>& palette,
                        Image& image) {
  const bool four = info.compression == kBiRle4;
  std::uint64_t x = 0;
  std::uint64_t row = 0;  // in file order
  std::size_t pos = offset;
  auto put = [&](unsigned index) {
    if (x < info.width && row < info.height) {
      const auto y = static_cast<std::uint32_t>(info.top_down ? row : info.height - 1 - row);
      put_indexed(image, static_cast<std::uint32_t>(x), y, index, palette);
    }
    ++x;
  };
  while (row < info.height) {
    if (pos > dib.size() || dib.size() - pos < 2) return Error::corrupt("RLE data truncated");
    const unsigned count = dib[pos];
    const unsigned value = dib[pos + 1];
    pos += 2;
    if (count > 0) {
      for (unsigned i = 0; i < count; ++i) put(four ? (i % 2 == 0 ? value >> 4 : value & 0x0F) : value);
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      ++row;
    } else if (value == 1) {  // end of bitmap
      return {};
    } else if (value == 2) {  // move right and up
      if (dib.size() - pos < 2) return Error::corrupt("RLE data truncated");
      x += dib[pos];
      row += dib[pos + 1];
      pos += 2;
    } else {  // literal run of `value` pixels, padded to an even byte count
      std::size_t bytes = four ? (value + 1) / 2 : value;
      const std::size_t padded = bytes + (bytes % 2);
      if (dib.size() - pos < bytes) return Error::corrupt("RLE data truncated");
      for (unsigned i = 0; i < value; ++i) {
        const std::uint8_t byte = dib[pos + (four ? i / 2 : i)];
        put(four ? (i % 2 == 0 ? byte >> 4 : byte & 0x0F) : byte);
      }
      pos += std::min(padded, dib.size() - pos);
    }
  }
  return {};  // every row is filled; whatever follows does not matter
}

// Decodes `dib`, reading the header fields from `head` (the first bytes of
// `dib`, or a changed copy of them). `pixel_offset` comes from a BMP file
// header; a packed DIB has its pixels right behind the colour table.
Result<Image> decode_dib_from(ByteView head, ByteView dib, std::optional<std::size_t> pixel_offset) {
  auto parsed = parse_header(head);
  if (!parsed) return parsed.error();
  const DibInfo& info = *parsed;
  if (!fits_pixel_cap(info.width, info.height)) return detail::too_large(info.width, info.height);

  const std::size_t palette_start = info.header_size + info.masks_after_header;
  std::size_t palette_bytes = 0;
  if (info.bpp <= 8) {
    palette_bytes = (info.colors_used != 0 ? info.colors_used : (std::size_t{1} << info.bpp)) * info.palette_entry_size;
  } else {
    // A colour table may accompany direct colours as a hint; it is skipped.
    palette_bytes = std::uint64_t{info.colors_used} * info.palette_entry_size;
  }
  std::size_t offset = 0;
  std::size_t palette_limit = 0;
  if (pixel_offset) {
    if (*pixel_offset < palette_start || *pixel_offset > dib.size()) return Error::corrupt("bad bitmap data offset");
    offset = *pixel_offset;
    palette_limit = offset;  // some writers store a shorter table than the header implies
  } else {
    if (palette_bytes > dib.size() - std::min(dib.size(), palette_start) || palette_start > dib.size()) {
      return Error::corrupt("bitmap colour table truncated");
    }
    offset = palette_start + palette_bytes;
    palette_limit = offset;
  }
  const std::vector<Rgb> palette = read_palette(info, dib, palette_start, palette_limit);
  const bool rle = info.compression == kBiRle8 || info.compression == kBiRle4;
  // Uncompressed rows must all be present before the picture is allocated.
  const std::uint64_t stride = (std::uint64_t{info.width} * info.bpp + 31) / 32 * 4;
  if (!rle && stride * info.height > dib.size() - offset) return Error::corrupt("bitmap pixel data truncated");

  auto image = detail::allocate_image(info.width, info.height);
  if (!image) return image.error();
  if (!rle) {
    decode_uncompressed(info, dib, offset, palette, *image);
  } else if (auto done = decode_rle(info, dib, offset, palette, *image); !done) {
    return done.error();
  }
  return image;
}

}  // namespace

Result<Image> decode_dib(ByteView dib) { return decode_dib_from(dib, dib, std::nullopt); }

namespace {

// The header of a bitmap whose header is `head`, refused as decoding it
// refuses it before any pixel.
Result<PictureHeader> bitmap_header(ByteView head) {
  auto info = parse_header(head);
  if (!info) return info.error();
  if (!fits_pixel_cap(info->width, info->height)) return detail::too_large(info->width, info->height);
  PictureHeader header;
  header.format = Format::kBmp;
  header.size = ImageSize{info->width, info->height};
  return header;
}

}  // namespace

Result<PictureHeader> detail::read_bmp_picture(ByteView bytes) {
  if (bytes.size() < kFileHeaderSize + 4 || bytes[0] != 'B' || bytes[1] != 'M') {
    return Error::corrupt("not a BMP file");
  }
  return bitmap_header(bytes.subspan(kFileHeaderSize));
}

std::uint64_t detail::bmp_working_bytes(const PictureHeader&) {
  return kLibraryStateBytes;  // a colour table at most
}

Result<Image> decode_bmp(ByteView bytes) {
  if (bytes.size() < kFileHeaderSize + 4 || bytes[0] != 'B' || bytes[1] != 'M') {
    return Error::corrupt("not a BMP file");
  }
  const std::uint32_t data_offset = le32(bytes.data() + 10);
  if (data_offset < kFileHeaderSize) return Error::corrupt("bad bitmap data offset");
  const ByteView dib = bytes.subspan(kFileHeaderSize);
  return decode_dib_from(dib, dib, data_offset - kFileHeaderSize);
}

bool apply_dib_alpha_rule(std::span<std::uint8_t> dib) {
  if (dib.size() < kHeaderWithAlphaMask) return false;
  std::uint8_t* h = dib.data();
  if (le32(h) < kHeaderWithAlphaMask) return false;
  if (le16(h + kOffBitCount) != 32 || le32(h + kOffCompression) != kBiRgb || le32(h + kOffAlphaMask) != kAlphaMask) {
    return false;
  }
  put32(h + kOffCompression, kBiBitfields);
  if (le32(h + kOffRedMask) == 0 && le32(h + kOffRedMask + 4) == 0 && le32(h + kOffRedMask + 8) == 0) {
    put32(h + kOffRedMask, kRedMask);
    put32(h + kOffRedMask + 4, kGreenMask);
    put32(h + kOffRedMask + 8, kBlueMask);
  }
  return true;
}

namespace {

// The clipboard block's header with the alpha rule applied to it: only the
// header may change, so only the header is copied.
Result<std::array<std::uint8_t, kV5HeaderSize>> clipboard_dib_head(ByteView block) {
  if (block.size() < kV5HeaderSize) {
    return Error::corrupt("bitmap of " + std::to_string(block.size()) + " bytes is shorter than its header");
  }
  std::array<std::uint8_t, kV5HeaderSize> head{};
  std::memcpy(head.data(), block.data(), head.size());
  apply_dib_alpha_rule(head);
  return head;
}

}  // namespace

Result<Image> decode_clipboard_dib(ByteView block) {
  auto head = clipboard_dib_head(block);
  if (!head) return head.error();
  return decode_dib_from(*head, block, std::nullopt);
}

Result<PictureHeader> read_clipboard_dib_header(ByteView block) {
  auto head = clipboard_dib_head(block);
  if (!head) return head.error();
  return bitmap_header(*head);
}

Result<ImageSize> detail::dibv5_size(ByteView dib) {
  if (dib.size() < kV5HeaderSize) return Error::corrupt("unexpected bitmap layout");
  const auto width = static_cast<std::int32_t>(le32(dib.data() + 4));
  const auto height = static_cast<std::int32_t>(le32(dib.data() + 8));
  if (width <= 0 || height <= 0) return Error::corrupt("unexpected bitmap layout");
  const ImageSize size{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  if (!fits_pixel_cap(size.width, size.height)) return detail::too_large(size.width, size.height);
  // The header, byte for byte, is the one written for this size.
  std::array<std::uint8_t, kV5HeaderSize> expected{};
  put_dibv5_header(expected.data(), size.width, size.height);
  if (std::memcmp(dib.data(), expected.data(), kV5HeaderSize) != 0 || dib.size() != dibv5_bytes(size)) {
    return Error::corrupt("unexpected bitmap layout");
  }
  return size;
}

}  // namespace qf::app::image
