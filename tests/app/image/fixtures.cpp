#include "app/image/fixtures.h"

#include <gif_lib.h>
#include <webp/encode.h>

#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include <csetjmp>
#include <cstring>
#include <stdexcept>

namespace qf::app::image::testing {

Image pattern(std::uint32_t width, std::uint32_t height, bool with_alpha) {
  Image image{width, height, Bytes(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = image.pixels.data() + (std::size_t{y} * width + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1u, width - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1u, height - 1));
      p[2] = static_cast<std::uint8_t>((x * 37 + y * 91) & 0xFF);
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
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = space;
  jpeg_set_defaults(&cinfo);
  configure(cinfo);
  jpeg_set_quality(&cinfo, 100, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(samples + std::size_t{cinfo.next_scanline} * width * components);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  Bytes out(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

}  // namespace

Bytes make_jpeg_samples(std::uint32_t width, std::uint32_t height, int components, const Bytes& samples,
                        bool adobe_marker) {
  const J_COLOR_SPACE space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
  return compress_jpeg(width, height, components, space, samples.data(), [&](jpeg_compress_struct& cinfo) {
    if (components == 4) jpeg_set_colorspace(&cinfo, JCS_CMYK);  // keep the four channels as given
    cinfo.write_Adobe_marker = adobe_marker ? TRUE : FALSE;
  });
}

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
  int count = 2;
  while (count < static_cast<int>(palette_rgb.size() / 3)) count *= 2;
  std::vector<GifColorType> colors(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < palette_rgb.size() / 3; ++i) {
    colors[i] = GifColorType{palette_rgb[3 * i], palette_rgb[3 * i + 1], palette_rgb[3 * i + 2]};
  }
  ColorMapObject* map = GifMakeMapObject(count, colors.data());
  EGifSetGifVersion(gif, true);
  bool ok = EGifPutScreenDesc(gif, width, height, 8, 0, map) == GIF_OK;
  if (transparent >= 0) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    gcb.TransparentColor = transparent;
    GifByteType ext[4];
    const std::size_t len = EGifGCBToExtension(&gcb, ext);
    ok = ok && EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext) == GIF_OK;
  }
  ok = ok && EGifPutImageDesc(gif, 0, 0, width, height, interlaced, nullptr) == GIF_OK;
  std::vector<int> order;
  if (interlaced) {
    const int start[] = {0, 4, 2, 1};
    const int step[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int y = start[pass]; y < height; y += step[pass]) order.push_back(y);
    }
  } else {
    for (int y = 0; y < height; ++y) order.push_back(y);
  }
  for (int y : order) {
    std::vector<GifPixelType> line(indices.begin() + y * width, indices.begin() + (y + 1) * width);
    ok = ok && EGifPutLine(gif, line.data(), width) == GIF_OK;
  }
  GifFreeMapObject(map);
  EGifCloseFile(gif, &error);
  if (!ok) throw std::runtime_error("giflib failed to write the fixture");
  return out;
}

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

void put_le24(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 3; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_riff_chunk(Bytes& out, const char* type, const Bytes& data) {
  out.insert(out.end(), type, type + 4);
  put_le32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  if (data.size() % 2 != 0) out.push_back(0);
}

// "WEBP", then the VP8X and ANIM chunks of an animation on a width × height
// canvas: the body of the RIFF file, its frames still to come.
Bytes animation_body(std::uint32_t width, std::uint32_t height) {
  Bytes vp8x;
  vp8x.push_back(0x02 | 0x10);  // animation, alpha
  put_le24(vp8x, 0);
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
  put_le32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

Bytes make_animated_webp(const Bytes& still_webp, std::uint32_t width, std::uint32_t height) {
  Bytes body = animation_body(width, height);
  Bytes anmf;
  put_le24(anmf, 0);
  put_le24(anmf, 0);
  put_le24(anmf, width - 1);
  put_le24(anmf, height - 1);
  put_le24(anmf, 100);
  anmf.push_back(0x02);  // do not blend
  anmf.insert(anmf.end(), still_webp.begin() + 12, still_webp.end());  // the still's chunks
  put_riff_chunk(body, "ANMF", anmf);
  return riff_file(body);
}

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

std::vector<std::uint8_t> pixel_at(const Image& image, std::uint32_t x, std::uint32_t y) {
  const auto* p = image.pixels.data() + (std::size_t{y} * image.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

}  // namespace qf::app::image::testing
