/*
 * Builds image files in memory for the codec tests. Ordinary files come from libjpeg, giflib and
 * libwebp, fed with RGBA pixels, raw samples or palette indices; files with unusual structure or
 * claimed sizes are put together byte by byte or patched afterwards. The animated WebP builders
 * wrap the output of the still encoder in RIFF chunks, and the 16-bit PNG gets its data from a
 * small deflate writer that packs long runs of zeros tightly. Buffers allocated by a library are
 * copied into the returned vector and released, and no state is kept between calls. A failure
 * reported by giflib or libwebp while writing is thrown as std::runtime_error.
 */
#include "app/image/fixtures.h"

#include <gif_lib.h>
#include <webp/encode.h>

#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <stdexcept>

namespace qf::app::image::testing {

// Red grows from left to right, green from top to bottom, and blue mixes both, so swapped
// channels, flipped rows or shifted columns show up in a comparison. At width 5, x = 1 gives red
// 255 / 4 = 63.
Image pattern(std::uint32_t width, std::uint32_t height, bool with_alpha) {
  Image image{width, height, Bytes(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = image.pixels.data() + (std::size_t{y} * width + x) * 4;
      // The lower bound of 1 avoids a division by zero for a single column, whose red is then 0.
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1u, width - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1u, height - 1));
      p[2] = static_cast<std::uint8_t>((x * 37 + y * 91) & 0xFF);
      // Alpha drops by 7 per step and wraps within 0 to 255: at x + y = 37 it is 255 - 259 % 256 =
      // 252.
      p[3] = with_alpha ? static_cast<std::uint8_t>(255 - (x + y) * 7 % 256) : 255;
    }
  }
  return image;
}


namespace {

// JPEG of rows of `components` samples each, best quality; `configure`
// changes the library's defaults first.
template <class Configure>
Bytes compress_jpeg(std::uint32_t width, std::uint32_t height, int components, J_COLOR_SPACE space,
                    const std::uint8_t* samples, Configure configure) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  // The error manager must be in place before jpeg_create_compress, which already reports through
  // it, and must live as long as cinfo. The standard handler ends the process on a fatal error, so
  // no return codes are checked below.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // A null buffer with size 0 makes the library allocate the output and grow it as needed.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = space;
  // The defaults depend on in_color_space, so that comes first. configure has to follow, or its
  // changes would be overwritten.
  jpeg_set_defaults(&cinfo);
  configure(cinfo);
  jpeg_set_quality(&cinfo, 100, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // Rows are packed without padding. The cast is needed because JSAMPROW is not const, although
    // the compressor just reads the samples. jpeg_write_scanlines advances next_scanline, which
    // ends the loop.
    JSAMPROW row = const_cast<JSAMPROW>(samples + std::size_t{cinfo.next_scanline} * width * components);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  // Flushes the last data and sets the final buffer and size, so the copy must come after it.
  jpeg_finish_compress(&cinfo);
  Bytes out(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  // jpeg_destroy_compress does not free the memory destination's buffer; that is left to the
  // caller.
  std::free(buffer);
  return out;
}

}  // namespace

Bytes make_jpeg_samples(std::uint32_t width, std::uint32_t height, int components, const Bytes& samples,
                        bool adobe_marker) {
  // Any count other than 1 or 3 is treated as CMYK. samples must hold width × height × components
  // bytes.
  const J_COLOR_SPACE space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
  return compress_jpeg(width, height, components, space, samples.data(), [&](jpeg_compress_struct& cinfo) {
    if (components == 4) jpeg_set_colorspace(&cinfo, JCS_CMYK);  // keep the four channels as given
    // Has to come after jpeg_set_colorspace, which sets this flag itself.
    cinfo.write_Adobe_marker = adobe_marker ? TRUE : FALSE;
  });
}

// The input is RGBA, but JPEG has no alpha, so the fourth byte is dropped.
Bytes make_jpeg(const Image& image, bool progressive) {
  return compress_jpeg(image.width, image.height, 4, JCS_EXT_RGBA, image.pixels.data(), [&](jpeg_compress_struct& cinfo) {
    for (int i = 0; i < cinfo.num_components; ++i) {  // no chroma subsampling: sharp colour edges survive
      cinfo.comp_info[i].h_samp_factor = 1;
      cinfo.comp_info[i].v_samp_factor = 1;
    }
    if (progressive) jpeg_simple_progression(&cinfo);
  });
}

namespace {

// Output callback for giflib: UserData is the vector given to EGifOpen. Returning the full length
// reports success, as giflib takes any other count for a write error.
int gif_write(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

}  // namespace

Bytes make_gif(std::uint16_t width, std::uint16_t height, const std::vector<std::uint8_t>& palette_rgb,
               const std::vector<std::uint8_t>& indices, int transparent, bool interlaced) {
  Bytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, gif_write, &error);
  if (gif == nullptr) throw std::runtime_error("EGifOpen failed");
  // GIF colour tables have a power of two of entries, at least 2, and GifMakeMapObject rejects
  // other counts. Five colours give a table of 8, whose last three entries stay black.
  int count = 2;
  while (count < static_cast<int>(palette_rgb.size() / 3)) count *= 2;
  std::vector<GifColorType> colors(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < palette_rgb.size() / 3; ++i) {
    colors[i] = GifColorType{palette_rgb[3 * i], palette_rgb[3 * i + 1], palette_rgb[3 * i + 2]};
  }
  ColorMapObject* map = GifMakeMapObject(count, colors.data());
  EGifSetGifVersion(gif, true);
  bool ok = EGifPutScreenDesc(gif, width, height, 8, 0, map) == GIF_OK;
  // A negative index means no transparency. The control extension applies to the image that
  // follows, so it must be written before the image descriptor.
  if (transparent >= 0) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    gcb.TransparentColor = transparent;
    GifByteType ext[4];
    const std::size_t len = EGifGCBToExtension(&gcb, ext);
    ok = ok && EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext) == GIF_OK;
  }
  ok = ok && EGifPutImageDesc(gif, 0, 0, width, height, interlaced, nullptr) == GIF_OK;
  // giflib writes lines in the order it gets them, even for an interlaced image, so the caller has
  // to supply the file order.
  std::vector<int> order;
  if (interlaced) {
    const int start[] = {0, 4, 2, 1};
    const int step[] = {8, 8, 4, 2};
    // For a height of 8 the passes give rows 0, then 4, then 2 and 6, then 1, 3, 5 and 7.
    for (int pass = 0; pass < 4; ++pass) {
      for (int y = start[pass]; y < height; y += step[pass]) order.push_back(y);
    }
  } else {
    for (int y = 0; y < height; ++y) order.push_back(y);
  }
  for (int y : order) {
    // A copy, because EGifPutLine takes a non-const line. indices must hold width × height
    // entries.
    std::vector<GifPixelType> line(indices.begin() + y * width, indices.begin() + (y + 1) * width);
    ok = ok && EGifPutLine(gif, line.data(), width) == GIF_OK;
  }
  GifFreeMapObject(map);
  // Closing writes the trailer, so out is complete only after this call. Errors are thrown after
  // the cleanup, so that neither the map nor gif leaks.
  EGifCloseFile(gif, &error);
  if (!ok) throw std::runtime_error("giflib failed to write the fixture");
  return out;
}

// Lossless, but with the library's default settings, which may change the colour under fully
// transparent pixels.
Bytes make_webp(const Image& image) {
  std::uint8_t* data = nullptr;
  const std::size_t size = WebPEncodeLosslessRGBA(image.pixels.data(), static_cast<int>(image.width),
                                                  static_cast<int>(image.height),
                                                  static_cast<int>(image.width * 4), &data);
  if (size == 0) throw std::runtime_error("libwebp failed to write the fixture");
  Bytes out(data, data + size);
  WebPFree(data);
  return out;
}

namespace {

// WebP's container stores sizes and offsets in 24 bits, low byte first: 0x012345 becomes 45 23 01.
// Higher bits are dropped.
void put_le24(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 3; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_riff_chunk(Bytes& out, const char* type, const Bytes& data) {
  out.insert(out.end(), type, type + 4);
  put_le32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  // Chunks start at even offsets. The pad byte is not counted: 5 bytes of data are stored as size
  // 5 followed by 6 bytes.
  if (data.size() % 2 != 0) out.push_back(0);
}

// "WEBP", then the VP8X and ANIM chunks of an animation on a width × height
// canvas: the body of the RIFF file, its frames still to come.
Bytes animation_body(std::uint32_t width, std::uint32_t height) {
  Bytes vp8x;
  vp8x.push_back(0x02 | 0x10);  // animation, alpha
  put_le24(vp8x, 0);
  // The canvas is stored less one, so width and height must be at least 1.
  put_le24(vp8x, width - 1);
  put_le24(vp8x, height - 1);
  Bytes anim;
  put_le32(anim, 0);  // background
  put_le16(anim, 0);  // loop forever
  Bytes body{'W', 'E', 'B', 'P'};
  put_riff_chunk(body, "VP8X", vp8x);
  put_riff_chunk(body, "ANIM", anim);
  return body;
}

Bytes riff_file(const Bytes& body) {
  Bytes out{'R', 'I', 'F', 'F'};
  // The size covers "WEBP" and the chunks, but not the 8 bytes of tag and size in front of them.
  put_le32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

// Wraps a complete still file as the one frame of an animation, at the top left and shown for 100
// ms. width and height serve as both canvas and frame size, so they should be the still's own.
Bytes make_animated_webp(const Bytes& still_webp, std::uint32_t width, std::uint32_t height) {
  Bytes body = animation_body(width, height);
  Bytes anmf;
  put_le24(anmf, 0);
  put_le24(anmf, 0);
  put_le24(anmf, width - 1);
  put_le24(anmf, height - 1);
  put_le24(anmf, 100);
  anmf.push_back(0x02);  // do not blend
  // The first 12 bytes are the still's RIFF tag, size and "WEBP", which do not belong inside a
  // frame.
  anmf.insert(anmf.end(), still_webp.begin() + 12, still_webp.end());  // the still's chunks
  put_riff_chunk(body, "ANMF", anmf);
  return riff_file(body);
}

// Places 1 × 1 red frames along the diagonal. Offsets are stored halved, so frame i sits at (2i,
// 2i) and three frames need a canvas of at least 5 × 5. The file grows with the frame count and
// not with the canvas, so a huge canvas costs nothing here.
Bytes make_sparse_animation(std::uint32_t width, std::uint32_t height, int frames) {
  const Bytes dot = make_webp(Image{1, 1, {255, 0, 0, 255}});
  Bytes body = animation_body(width, height);
  for (int i = 0; i < frames; ++i) {
    Bytes anmf;
    put_le24(anmf, static_cast<std::uint32_t>(i));  // x / 2
    put_le24(anmf, static_cast<std::uint32_t>(i));  // y / 2
    put_le24(anmf, 0);                              // width - 1
    put_le24(anmf, 0);                              // height - 1
    put_le24(anmf, 100);
    anmf.push_back(0x02);  // do not blend
    anmf.insert(anmf.end(), dot.begin() + 12, dot.end());
    put_riff_chunk(body, "ANMF", anmf);
  }
  return riff_file(body);
}

// Returns a copy of the four RGBA bytes. There is no bounds check: x and y must lie inside the
// image.
std::vector<std::uint8_t> pixel_at(const Image& image, std::uint32_t x, std::uint32_t y) {
  const auto* p = image.pixels.data() + (std::size_t{y} * image.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Takes the screen and frame sizes separately, so a frame can be smaller or larger than its
// screen. Its pixels are all index 0, red.
Bytes make_gif_frame(std::uint16_t screen_w, std::uint16_t screen_h, std::uint16_t frame_w, std::uint16_t frame_h) {
  Bytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, gif_write, &error);
  if (gif == nullptr) throw std::runtime_error("EGifOpen failed");
  GifColorType colors[2] = {{255, 0, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(2, colors);
  EGifSetGifVersion(gif, true);
  bool ok = EGifPutScreenDesc(gif, screen_w, screen_h, 8, 0, map) == GIF_OK;
  ok = ok && EGifPutImageDesc(gif, 0, 0, frame_w, frame_h, false, nullptr) == GIF_OK;
  const std::vector<GifPixelType> line(frame_w, 0);
  for (int y = 0; ok && y < frame_h; ++y) ok = EGifPutLine(gif, const_cast<GifPixelType*>(line.data()), frame_w) == GIF_OK;
  GifFreeMapObject(map);
  EGifCloseFile(gif, &error);
  if (!ok) throw std::runtime_error("giflib failed to write the fixture");
  return out;
}

// Written by hand so that the claimed sizes cost nothing: the file stays a few dozen bytes long
// whatever the arguments are.
Bytes gif_claiming(std::uint16_t screen_w, std::uint16_t screen_h, std::uint16_t frame_w, std::uint16_t frame_h,
                   bool colours) {
  Bytes gif = {'G', 'I', 'F', '8', '9', 'a'};
  put_le16(gif, screen_w);
  put_le16(gif, screen_h);
  if (colours) {
    gif.insert(gif.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255});  // 2-entry global colour table
  } else {
    gif.insert(gif.end(), {0, 0, 0});
  }
  gif.push_back(',');
  put_le16(gif, 0);
  put_le16(gif, 0);
  put_le16(gif, frame_w);
  put_le16(gif, frame_h);
  // No local colour table, then LZW data with 2-bit symbols, so codes start at 3 bits. The single
  // byte 0x44 holds, from the low end, 100, the clear code, and 000, one pixel of index 0. The
  // data ends there however large the frame claims to be.
  gif.insert(gif.end(), {0, 2, 1, 0x44, 0, ';'});
  return gif;
}

// Encodes a real 8 × 8 image and overwrites the dimensions in its frame header; the compressed
// data still describes 8 × 8.
Bytes jpeg_claiming(std::uint16_t width, std::uint16_t height) {
  Bytes jpeg = make_jpeg(pattern(8, 8, false));
  for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
    // 0xC0 marks a baseline and 0xC2 a progressive frame header. Behind the marker come 2 bytes of
    // length and 1 of precision, then height before width, both big-endian. The loop bound keeps i
    // + 8 inside the file.
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(height);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(width);
      return jpeg;
    }
  }
  throw std::runtime_error("no frame header in the fixture");
}

// Works as make_webp does, except that the pixels come back only approximately, so tests have to
// compare with a tolerance.
Bytes make_lossy_webp(const Image& image, float quality) {
  std::uint8_t* data = nullptr;
  const std::size_t size = WebPEncodeRGBA(image.pixels.data(), static_cast<int>(image.width),
                                          static_cast<int>(image.height), static_cast<int>(image.width * 4),
                                          quality, &data);
  if (size == 0) throw std::runtime_error("libwebp failed to write the fixture");
  Bytes out(data, data + size);
  WebPFree(data);
  return out;
}

namespace {

// Deflate's bits, least significant first; Huffman codes go most
// significant bit first.
class BitWriter {
 public:
  // put(2, 2) emits 0 and then 1, while put_code(2, 2) emits 1 and then 0. Mixing them up corrupts
  // the stream without any error here.
  void put(std::uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i) put_bit((value >> i) & 1);
  }
  void put_code(std::uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) put_bit((code >> i) & 1);
  }
  // Pads a started byte with zero bits and does nothing on a byte boundary, so an extra call adds
  // no byte.
  void align() {
    if (count_ > 0) out_.push_back(static_cast<std::uint8_t>(acc_));
    acc_ = 0;
    count_ = 0;
  }
  void put_byte(std::uint8_t b) { out_.push_back(b); }  // when aligned
  Bytes& bytes() { return out_; }

 private:
  void put_bit(std::uint32_t bit) {
    acc_ |= bit << count_;
    if (++count_ == 8) align();
  }
  Bytes out_;
  std::uint32_t acc_ = 0;
  // Bits waiting in acc_, 0 to 7 between calls, because the eighth one flushes the byte.
  int count_ = 0;
};

}  // namespace

// Compresses head followed by the given number of zero bytes. head goes into stored blocks,
// uncompressed; the zeros go into one Huffman block that spends 2 bits on 258 bytes, so a tiny
// stream can expand to a huge size without the output ever being held in memory.
Bytes zlib_stream(const Bytes& head, std::uint64_t zeros) {
  BitWriter w;
  for (std::size_t at = 0; at < head.size(); at += 65535) {  // stored blocks
    const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(65535, head.size() - at));
    // The final-block flag belongs on the last block alone. With 70000 bytes of head and no zeros,
    // the blocks are 65535 and 4465 bytes and the second one carries it.
    w.put(zeros == 0 && at + n == head.size() ? 1 : 0, 1);
    w.put(0, 2);
    w.align();
    // A stored block gives its length and then the complement of that length, both low byte first
    // and starting on a byte boundary.
    for (std::uint16_t v : {n, static_cast<std::uint16_t>(~n)}) {
      w.put_byte(static_cast<std::uint8_t>(v));
      w.put_byte(static_cast<std::uint8_t>(v >> 8));
    }
    for (std::size_t i = 0; i < n; ++i) w.put_byte(head[at + i]);
  }
  if (zeros > 0) {
    w.put(1, 1);   // the last block
    w.put(2, 2);   // dynamic Huffman codes
    w.put(29, 5);  // 286 literal/length codes
    w.put(0, 5);   // 1 distance code
    w.put(14, 4);  // 18 code length codes, in their order up to symbol 1
    // Code length symbols used: 18 (a run of zeros) of 1 bit, 1 and 2 of 2.
    constexpr int kOrder[] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
    for (int symbol : kOrder) w.put(symbol == 18 ? 1 : symbol == 1 || symbol == 2 ? 2 : 0, 3);
    // Lengths of 1 bit for symbol 18 and 2 bits for symbols 1 and 2 give the canonical codes 0, 10
    // and 11.
    const auto length = [&w](int bits) { w.put_code(bits == 1 ? 2 : 3, 2); };  // code length 1 or 2
    // Symbol 18 repeats a zero length 11 to 138 times, with n - 11 in 7 extra bits. The 255 unused
    // literals therefore take two runs, 138 + 117.
    const auto zero_run = [&w](int n) {
      w.put_code(0, 1);
      w.put(static_cast<std::uint32_t>(n - 11), 7);
    };
    // Literal 0 and end of block get 2 bits, length 258 (symbol 285) 1 bit;
    // the one distance code (distance 1) 1 bit.
    length(2);       // literal 0
    zero_run(138);   // literals 1..138
    zero_run(117);   // literals 139..255
    length(2);       // end of block
    zero_run(28);    // lengths 257..284
    length(1);       // length 285: 258 bytes
    length(1);       // distance 0: 1 byte back
    // A match at distance 1 copies the byte before it, so one zero has to be written literally
    // first.
    w.put_code(2, 2);  // a literal 0
    const std::uint64_t rest = zeros - 1;
    // For 1000 zeros, rest is 999: three matches cover 774 bytes and the remaining 225 become
    // literals.
    for (std::uint64_t i = 0; i < rest / 258; ++i) {
      w.put_code(0, 1);  // 258 bytes
      w.put_code(0, 1);  // 1 byte back
    }
    for (std::uint64_t i = 0; i < rest % 258; ++i) w.put_code(2, 2);
    w.put_code(3, 2);  // end of block
  }
  w.align();
  std::uint64_t a = 1;
  std::uint64_t b = 0;
  for (std::uint8_t byte : head) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  // A zero byte leaves a unchanged and adds it to b once more, so the whole run of zeros adds
  // zeros × a. This spares the Adler-32 checksum a loop over bytes that may number in the
  // billions.
  b = (b + zeros % 65521 * a) % 65521;
  Bytes out{0x78, 0x01};
  out.insert(out.end(), w.bytes().begin(), w.bytes().end());
  // The checksum is big-endian, unlike the deflate data before it.
  put_be32(out, static_cast<std::uint32_t>((b << 16) | a));
  return out;
}

// 128 bytes of header and a tag count of 0. length goes into the size field as given, so it can
// differ from the 132 bytes returned.
Bytes icc_header(std::uint32_t length) {
  Bytes h(132, 0);
  auto put = [&h](std::size_t at, std::uint32_t v) {
    // ICC numbers are big-endian: i = 0 stores the top byte.
    for (int i = 0; i < 4; ++i) h[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  put(0, length);
  h[8] = 2;                 // version 2
  put(12, 0x6d6e7472);      // 'mntr'
  put(16, 0x52474220);      // 'RGB '
  put(20, 0x58595a20);      // 'XYZ '
  put(36, 0x61637370);      // 'acsp'
  // The white point is in 16.16 fixed point: 0xF6D6 / 65536 is about 0.9642, followed by 1.0 and
  // about 0.8249.
  put(68, 0x0000F6D6);      // D50
  put(72, 0x00010000);
  put(76, 0x0000D32D);
  return h;                 // intent 0, no tags
}

Bytes zero_png16(std::uint32_t width, std::uint32_t height) {
  Bytes ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr.insert(ihdr.end(), {16, 6, 0, 0, 0});  // 16-bit RGBA, not interlaced
  Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // A pixel takes 4 × 2 = 8 bytes and each row one more for its filter. 1000 × 1000 pixels make
  // 8,001,000 bytes, which shrink to about 8 kB. The width is widened first so that the product
  // does not wrap at 32 bits.
  const Bytes data = zlib_stream({}, (std::uint64_t{width} * 8 + 1) * height);  // filter byte 0, zero samples
  for (const Bytes& chunk : {png_chunk("IHDR", ihdr), png_chunk("IDAT", data), png_chunk("IEND", {})}) {
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

// Makes a file that reads differently depending on how RST0 is handled. Taken as a marker without
// a length, the reader moves on to the comment FF FE, skips its 25 bytes and reaches the real
// image. Taken as a segment of length 6, the reader jumps over the comment's marker and length and
// lands on the 1 × 1 frame header.
Bytes jpeg_behind_restart_prefix(const Bytes& jpeg) {
  // A frame header (SOF0) of 1 × 1, one component, and a scan header.
  const Bytes fake = {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x01, 0x00, 0x01, 0x01, 0x01, 0x11, 0x00,
                      0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};
  Bytes out{0xFF, 0xD8, 0xFF, 0xD0, 0x00, 0x06, 0xFF, 0xFE};
  out.push_back(0);
  // The length field counts its own two bytes: 23 + 2 = 25.
  out.push_back(static_cast<std::uint8_t>(fake.size() + 2));
  out.insert(out.end(), fake.begin(), fake.end());
  // Leaves out the image's own start marker, since out already begins with one.
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

Bytes jpeg_with_tem(const Bytes& jpeg) {
  // TEM, FF 01, has no length field. A reader that expects one takes the two zeros behind it for a
  // length of 0, while one that knows the marker has to pass over them to the next FF.
  Bytes out{0xFF, 0xD8, 0xFF, 0x01, 0x00, 0x00};
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

}  // namespace qf::app::image::testing
