// GIF through giflib: the first frame, composed on the logical screen.
//
// Frames are read line by line rather than with DGifSlurp, which would keep
// every frame of an animation in memory. Reading ends with the first frame:
// the frames after it are never walked, so an animation of any length costs
// what its first frame costs, and no bound on the number of frames is
// needed. What comes before that frame (extension blocks) is read block by
// block into giflib's fixed buffer: time in proportion to the file's size,
// no memory.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/image/decoders.h"

namespace qf::app::image::detail {
namespace {

struct GifSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

int read_gif(GifFileType* gif, GifByteType* dest, int length) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  if (length <= 0) return 0;
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length), src->size - src->pos);
  std::memcpy(dest, src->data + src->pos, n);
  src->pos += n;
  return static_cast<int>(n);
}

Error gif_error(int code) {
  const char* text = GifErrorString(code);
  return Error::corrupt(std::string("GIF: ") + (text != nullptr ? text : "does not decode"));
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int ignored = 0;
    DGifCloseFile(gif, &ignored);
  }
};
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

// Rows of an interlaced frame arrive in four passes: every 8th row from 0,
// every 8th from 4, every 4th from 2, every 2nd from 1.
std::vector<int> frame_row_order(int height, bool interlaced) {
  std::vector<int> order;
  order.reserve(static_cast<std::size_t>(height));
  if (!interlaced) {
    for (int y = 0; y < height; ++y) order.push_back(y);
    return order;
  }
  constexpr int kStart[] = {0, 4, 2, 1};
  constexpr int kStep[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    for (int y = kStart[pass]; y < height; y += kStep[pass]) order.push_back(y);
  }
  return order;
}

// giflib opened and read up to the first frame's image descriptor: the
// extension blocks before it walked block by block (the transparent index
// of a graphic control block taken), the frame's size checked. What the
// header reader and the decoder both begin with.
struct GifFirstFrame {
  GifHandle gif;
  int transparent = NO_TRANSPARENT_COLOR;
  std::uint64_t canvas_w = 0;
  std::uint64_t canvas_h = 0;
};

Result<GifFirstFrame> open_gif_first_frame(GifSource* src) {
  int error = 0;
  GifFirstFrame first;
  first.gif.reset(DGifOpen(src, read_gif, &error));
  if (!first.gif) return gif_error(error);
  GifFileType* gif = first.gif.get();
  while (true) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) return gif_error(gif->Error);
    if (record == TERMINATE_RECORD_TYPE) return Error::corrupt("GIF holds no image");
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return gif_error(gif->Error);
      bool first_block = true;
      while (block != nullptr) {
        if (first_block && code == GRAPHICS_EXT_FUNC_CODE) {
          GraphicsControlBlock gcb{};
          if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) first.transparent = gcb.TransparentColor;
        }
        first_block = false;
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return gif_error(gif->Error);
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageDesc(gif) == GIF_ERROR) return gif_error(gif->Error);
    const GifImageDesc& desc = gif->Image;
    if (desc.Width <= 0 || desc.Height <= 0) return Error::corrupt("GIF frame has no pixels");
    // The logical screen is the canvas; some writers leave it 0 and mean the
    // frame's own size.
    first.canvas_w = gif->SWidth > 0 ? gif->SWidth : desc.Left + std::uint64_t(desc.Width);
    first.canvas_h = gif->SHeight > 0 ? gif->SHeight : desc.Top + std::uint64_t(desc.Height);
    if (!fits_pixel_cap(first.canvas_w, first.canvas_h)) return too_large(first.canvas_w, first.canvas_h);
    // The frame may claim more than the canvas. The work of decoding it is
    // bounded by the same cap (LZW lets a small file announce a great many
    // pixels).
    if (!fits_pixel_cap(desc.Width, desc.Height)) return too_large(desc.Width, desc.Height);
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (map == nullptr || map->Colors == nullptr) return Error::corrupt("GIF frame has no colour table");
    return first;
  }
}

}  // namespace

Result<PictureHeader> read_gif_picture(ByteView bytes) {
  GifSource src{bytes.data(), bytes.size(), 0};
  auto first = open_gif_first_frame(&src);
  if (!first) return first.error();
  const GifImageDesc& desc = first->gif->Image;
  PictureHeader header;
  header.format = Format::kGif;
  header.size = ImageSize{static_cast<std::uint32_t>(first->canvas_w), static_cast<std::uint32_t>(first->canvas_h)};
  header.frame = FrameRect{static_cast<std::uint32_t>(desc.Left), static_cast<std::uint32_t>(desc.Top),
                           static_cast<std::uint32_t>(desc.Width), static_cast<std::uint32_t>(desc.Height)};
  header.interlaced = desc.Interlace;
  return header;
}

std::uint64_t gif_working_bytes(const PictureHeader& header) {
  // A line of the frame's palette indices, and the order its rows come in;
  // giflib's own state (its LZW tables) is a few tens of KB.
  return std::uint64_t{header.frame.width} + std::uint64_t{header.frame.height} * sizeof(int) + kLibraryStateBytes;
}

Result<Image> decode_gif(ByteView bytes, const std::atomic<bool>* stop) {
  GifSource src{bytes.data(), bytes.size(), 0};
  auto first = open_gif_first_frame(&src);
  if (!first) return first.error();
  GifFileType* gif = first->gif.get();
  const GifImageDesc& desc = gif->Image;
  const std::uint64_t canvas_w = first->canvas_w;
  const std::uint64_t canvas_h = first->canvas_h;
  const int transparent = first->transparent;
  const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;

  auto canvas = allocate_image(canvas_w, canvas_h);
  if (!canvas) return canvas.error();
  Image& image = *canvas;
  std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
  for (int y : frame_row_order(desc.Height, desc.Interlace)) {
    if (stop_requested(stop)) return stopped();
    if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) return gif_error(gif->Error);
    const std::uint64_t cy = std::uint64_t(desc.Top) + y;
    if (cy >= canvas_h) continue;
    std::uint8_t* row = image.pixels.data() + cy * canvas_w * 4;
    for (int x = 0; x < desc.Width; ++x) {
      const std::uint64_t cx = std::uint64_t(desc.Left) + x;
      if (cx >= canvas_w) break;
      const int index = line[static_cast<std::size_t>(x)];
      if (index == transparent) continue;  // stays transparent
      std::uint8_t* px = row + cx * 4;
      if (index < map->ColorCount) {
        px[0] = map->Colors[index].Red;
        px[1] = map->Colors[index].Green;
        px[2] = map->Colors[index].Blue;
      }  // an index past the colour table is black
      px[3] = 255;
    }
  }
  return std::move(*canvas);
}

}  // namespace qf::app::image::detail
