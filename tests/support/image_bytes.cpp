/*
 * Builds PNG fixtures and takes them apart again, down to single chunks. Small pictures go through
 * libpng, while large flat ones are deflated row by row, so that the raw pixels never sit in
 * memory together. Chunk helpers frame data with its length and checksum, list the chunk types and
 * splice extra chunks into a finished file. The table of cases at the end combines them into pairs
 * of an input and the picture expected from it.
 */
#include "support/image_bytes.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace qf::test {

void put_le16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_le32(Bytes& out, std::uint32_t v) {
  // Lowest byte first: 0x01020304 is appended as 04 03 02 01, and by put_be32() as 01 02 03 04.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_be32(Bytes& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes png_chunk(const char* type, const Bytes& data) {
  // The CRC-32 remainders of all byte values, worked out once at the first call and shared by
  // later ones.
  static const auto table = [] {
    std::vector<std::uint32_t> t(256);
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  Bytes out;
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  // Takes exactly four characters of the type, so a shorter string must not be passed.
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  std::uint32_t crc = 0xFFFFFFFFu;
  // Starts at 4 because the checksum covers the type and the data but not the length field.
  for (std::size_t i = 4; i < out.size(); ++i) crc = table[(crc ^ out[i]) & 0xFF] ^ (crc >> 8);
  put_be32(out, crc ^ 0xFFFFFFFFu);
  return out;
}

Bytes png_head(std::uint32_t width, std::uint32_t height) {
  Bytes ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // depth 8, RGBA, deflate, adaptive filter, no interlace
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  const Bytes chunk = png_chunk("IHDR", ihdr);
  out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

std::vector<std::string> png_chunk_types(const Bytes& png) {
  std::vector<std::string> types;
  // Skips the 8-byte signature. Each chunk then takes 12 bytes besides its data (length, type,
  // checksum): an IHDR with 13 bytes of data moves the position from 8 to 33.
  std::size_t pos = 8;
  while (pos + 12 <= png.size()) {
    const std::uint32_t length = (std::uint32_t{png[pos]} << 24) | (std::uint32_t{png[pos + 1]} << 16) |
                                 (std::uint32_t{png[pos + 2]} << 8) | png[pos + 3];
    types.emplace_back(reinterpret_cast<const char*>(png.data() + pos + 4), 4);
    pos += std::size_t{length} + 12;
  }
  // The position misses the end either when fewer than 12 bytes are left over or when the last
  // length reaches past the file.
  if (pos != png.size()) types.emplace_back("<trailing bytes>");
  return types;
}

Bytes flat_png(std::uint32_t width, std::uint32_t height) {
  // One filter byte and four bytes a pixel; the same row is fed to deflate for every line.
  Bytes row(1 + std::size_t{width} * 4, 0x80);
  row[0] = 0;  // filter: none
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  Bytes data;
  Bytes piece(1 << 16);
  auto pump = [&](int flush) {
    // A completely filled piece may mean that more output is waiting, so deflate is called again
    // until it leaves room.
    do {
      z.next_out = piece.data();
      z.avail_out = static_cast<uInt>(piece.size());
      deflate(&z, flush);
      data.insert(data.end(), piece.begin(), piece.end() - z.avail_out);
    } while (z.avail_out == 0);
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    z.next_in = row.data();
    z.avail_in = static_cast<uInt>(row.size());
    pump(Z_NO_FLUSH);
  }
  // Only this call writes out what deflate still holds back and ends the stream; without it the
  // image data would be incomplete.
  pump(Z_FINISH);
  deflateEnd(&z);
  Bytes out = png_head(width, height);
  for (const Bytes& chunk : {png_chunk("IDAT", data), png_chunk("IEND", {})}) {
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

Bytes png_of(const app::image::Image& picture) {
  auto png = app::image::encode_png(picture);
  // The message is evaluated only when the check fails, so error() is not asked of a success. A
  // failure is reported to the test and yields no bytes.
  EXPECT_TRUE(png.has_value()) << png.error().detail();
  return png ? std::move(*png) : Bytes{};
}

namespace {

// libpng hands over the file in pieces; the pointer given to png_set_write_fn() leads back to the
// output vector.
void write_to_vector(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
void flush_nothing(png_structp) {}

}  // namespace

Bytes make_png(const PngSpec& spec) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back here, after which its structures are freed and the
  // error goes on as an exception.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("libpng failed to write the fixture");
  }
  png_set_write_fn(png, &out, write_to_vector, flush_nothing);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.color_type,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette;
  // Three values make one colour, so 12 values give 4 entries; an incomplete last triple is
  // ignored.
  for (std::size_t i = 0; i + 2 < spec.palette.size(); i += 3) {
    palette.push_back(png_color{spec.palette[i], spec.palette[i + 1], spec.palette[i + 2]});
  }
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  png_color_16 key{};
  if (!spec.trns.empty()) {
    // A palette picture has one alpha byte per entry. Grey and RGB pictures instead name one
    // transparent colour in 16-bit big-endian samples: the bytes 1 and 2 give 258.
    if (spec.color_type == PNG_COLOR_TYPE_PALETTE) {
      png_set_tRNS(png, info, spec.trns.data(), static_cast<int>(spec.trns.size()), nullptr);
    } else {
      auto v = [&](std::size_t i) { return static_cast<png_uint_16>((spec.trns[2 * i] << 8) | spec.trns[2 * i + 1]); };
      if (spec.color_type == PNG_COLOR_TYPE_GRAY) {
        key.gray = v(0);
      } else {
        key.red = v(0), key.green = v(1), key.blue = v(2);
      }
      png_set_tRNS(png, info, nullptr, 0, &key);
    }
  }
  png_write_info(png, info);
  // Rows are packed, so the samples must hold this many bytes for each line. Four pixels of 2 bits
  // fill one byte, and two such lines need just two bytes.
  const std::size_t stride = png_get_rowbytes(png, info);
  std::vector<png_bytep> rows;
  for (std::uint32_t y = 0; y < spec.height; ++y) {
    rows.push_back(const_cast<png_bytep>(spec.samples.data() + stride * y));
  }
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Splices the chunk in behind the first one of the given type. When there is none, the test is
// marked as failed and the picture comes back unchanged.
Bytes with_chunk_after(const Bytes& png, const char* after, const Bytes& chunk) {
  std::size_t pos = 8;
  while (pos + 12 <= png.size()) {
    const std::uint32_t length = (std::uint32_t{png[pos]} << 24) | (std::uint32_t{png[pos + 1]} << 16) |
                                 (std::uint32_t{png[pos + 2]} << 8) | png[pos + 3];
    const std::size_t next = pos + std::size_t{length} + 12;
    if (std::memcmp(png.data() + pos + 4, after, 4) == 0) {
      Bytes out(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(next));
      out.insert(out.end(), chunk.begin(), chunk.end());
      out.insert(out.end(), png.begin() + static_cast<std::ptrdiff_t>(next), png.end());
      return out;
    }
    pos = next;
  }
  ADD_FAILURE() << "no " << after << " chunk";
  return png;
}

// Each case has a description, the picture to put in and the picture that must come out. Metadata
// about the author, the time or the place is expected to go, while chunks that affect how the
// picture looks stay.
std::vector<PngChunkCase> png_chunk_cases() {
  // A 4 x 3 RGB picture, a 2-bit palette one with transparency, and a
  // 16-bit RGBA one, each as libpng writes it: IHDR (PLTE tRNS) IDAT IEND.
  Bytes rgb_samples(4 * 3 * 3);
  // The products wrap at 256, so sample 12 is 252 and sample 13 is 17.
  for (std::size_t i = 0; i < rgb_samples.size(); ++i) rgb_samples[i] = static_cast<std::uint8_t>(i * 21);
  const Bytes rgb = make_png({4, 3, 2, 8, false, rgb_samples, {}, {}});
  // The byte 0x1B holds the palette indices 0, 1, 2, 3 and 0xE4 the same in reverse, so both lines
  // use all four colours. Only the first two entries have an alpha value.
  const Bytes palette =
      make_png({4, 2, 3, 2, false, {0x1B, 0xE4}, {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9}, {0, 128}});
  Bytes deep_samples(3 * 2 * 8);
  for (std::size_t i = 0; i < deep_samples.size(); ++i) deep_samples[i] = static_cast<std::uint8_t>(i * 37 + 5);
  const Bytes deep = make_png({3, 2, 6, 16, false, deep_samples, {}, {}});

  // Takes a view so that zero bytes inside the text count; the literals with sv keep them, where a
  // plain C string would end at the first.
  auto text = [](const char* type, std::string_view body) { return png_chunk(type, Bytes(body.begin(), body.end())); };
  using namespace std::string_view_literals;
  const Bytes exif = png_chunk("eXIf", {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0});
  const Bytes time = png_chunk("tIME", {0x07, 0xE8, 5, 17, 9, 30, 0});
  const Bytes chrm = [] {
    Bytes data;
    for (std::uint32_t v : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u}) put_be32(data, v);
    return png_chunk("cHRM", data);
  }();
  const Bytes gama = [] {
    Bytes data;
    put_be32(data, 45455);
    return png_chunk("gAMA", data);
  }();
  const Bytes phys = [] {
    Bytes data;
    put_be32(data, 2835);
    put_be32(data, 2835);
    data.push_back(1);
    return png_chunk("pHYs", data);
  }();
  // A zlib stream of no bytes: what a compressed text or profile holds
  // at the least.
  const std::string_view empty_zlib = "\x78\x9c\x03\x00\x00\x00\x00\x01"sv;

  std::vector<PngChunkCase> cases;
  const std::pair<const char*, Bytes> privates[] = {
      {"tEXt", text("tEXt", "Author\0A. Person"sv)},
      {"zTXt", text("zTXt", std::string("Comment\0\0"sv) + std::string(empty_zlib))},
      {"iTXt (XMP)", text("iTXt", "XML:com.adobe.xmp\0\0\0\0\0<x:xmpmeta/>"sv)},
      {"eXIf", exif},
      {"tIME", time},
      {"a program's own", text("prVt", "/home/someone/secret.png")},
  };
  // Both places are tried, because a chunk may stand on either side of the image data.
  for (const auto& [name, chunk] : privates) {
    cases.push_back({std::string(name) + " before the image data: dropped", with_chunk_after(rgb, "IHDR", chunk), rgb});
    cases.push_back({std::string(name) + " after the image data: dropped", with_chunk_after(rgb, "IDAT", chunk), rgb});
  }
  const std::pair<const char*, Bytes> looks[] = {
      {"gAMA", gama},
      {"cHRM", chrm},
      {"sRGB", png_chunk("sRGB", {0})},
      {"iCCP", text("iCCP", std::string("icc\0\0"sv) + std::string(empty_zlib))},
      {"sBIT", png_chunk("sBIT", {5, 6, 5})},
      {"pHYs", phys},
  };
  for (const auto& [name, chunk] : looks) {
    const Bytes with = with_chunk_after(rgb, "IHDR", chunk);
    cases.push_back({std::string(name) + ": kept byte for byte", with, with});
  }
  Bytes after_end = rgb;
  for (int i = 0; i < 28; ++i) after_end.push_back(static_cast<std::uint8_t>('a' + i % 26));
  cases.push_back({"28 bytes after IEND: cut", after_end, rgb});
  // IEND carries no data, so it is exactly the last 12 bytes.
  const Bytes no_end(rgb.begin(), rgb.end() - 12);
  Bytes cut_short = no_end;
  const Bytes tail = text("tEXt", "where the picture was taken");
  // The text of 27 bytes makes a chunk of 39, of which 30 are kept: the length still promises 27
  // bytes, but only 22 follow the type.
  cut_short.insert(cut_short.end(), tail.begin(), tail.end() - 9);
  cases.push_back({"a chunk cut short at the end: cut at the last whole chunk", cut_short, no_end});
  cases.push_back({"palette picture: PLTE and tRNS kept, its time and text dropped",
                   with_chunk_after(with_chunk_after(palette, "IHDR", time), "tRNS", text("tEXt", "Software\0Paint"sv)),
                   palette});
  // The expected result is built first and the Exif chunk added to it, so input and expectation
  // differ in that chunk alone.
  const Bytes deep_with_sbit = with_chunk_after(deep, "IHDR", png_chunk("sBIT", {12, 12, 12, 16}));
  cases.push_back({"16-bit picture: its sBIT kept, its Exif dropped", with_chunk_after(deep_with_sbit, "IDAT", exif),
                   deep_with_sbit});
  return cases;
}

}  // namespace qf::test
