// Image codecs for the clipboard, the clipboard history and received clips.
//
// Everything here works on one in-memory picture form, `Image`: 8-bit RGBA,
// straight (not premultiplied) alpha, rows top to bottom, no padding.
// - Decoding: PNG, JPEG, GIF (first frame), WebP (first frame) and BMP are
//   recognised from their leading bytes (`decode_image_bytes`); Windows
//   device-independent bitmaps (a BMP without its 14-byte file header, as the
//   clipboard holds them) have their own entry (`decode_dib`).
// - Encoding: PNG with exactly the chunks IHDR, IDAT (one or more) and IEND,
//   8-bit RGBA, not interlaced; DIBV5 (BI_BITFIELDS, 32 bits per pixel) that
//   keeps the alpha channel, bare or inside a BMP file.
// - The clipboard's picture rules: the DIBV5 alpha rule, the layout check,
//   the opaque rule and the PNG re-encode (`decode_clipboard_dib`,
//   `normalize_to_png`).
// - Reading only the header of PNG bytes (`read_png_header`), and taking PNG
//   bytes undecoded once that header passes the decoder's checks, with only
//   the chunks that decide how the picture looks (`accept_png`,
//   `filter_png_chunks`).
// - Thumbnails: the 240-pixel size rule and a resampler.
//
// Limits: no decoder allocates pixels before it has checked, from the header
// alone, that width × height × 4 ≤ kMaxPixelBytes (512 MiB). Hostile bytes
// (truncated data, absurd sizes, bad palettes, RLE runs past the edge) end in
// an error, never a crash, and decoding time is bounded by the input size and
// the pixel cap: a JPEG of more than kMaxJpegScans scans is refused (each
// scan walks the whole picture); a GIF or an animated WebP is read only up
// to its first frame, so the frames after it cost nothing.
//
// Memory: decoding a picture whole costs at most decoded_size_bound() of
// its bytes: its pixels, and what the decoder keeps besides them (a JPEG
// of several scans keeps all its coefficients, 1.5 times the pixels for a
// colour picture without subsampling; a lossless WebP is decoded into a
// whole picture of libwebp's own first); callers reserve that figure
// before they decode. thumbnail_of() costs less: a PNG that is not
// interlaced is read a few rows at a time, a JPEG decoded at 1/2 to 1/8 of
// its size, a still WebP scaled while it decodes, so that with the
// resampler's own rows and weights (worked out where they are used when a
// table of them would be large beside the picture) it stays within twice
// the picture's pixels. The exceptions, which decoded_size_bound() counts:
// a PNG of very few rows (libpng's two working rows are then the picture
// twice over) and a progressive CMYK JPEG without subsampling (its
// coefficients alone are twice the pixels).
//
// Stopping: the decoders and thumbnail_of() take a stop flag (nullptr:
// never stop), another thread's request to give up, looked at between
// the rows of a PNG, a GIF frame and the resampler, through libjpeg's
// progress monitor (each row of blocks a scan takes in, each row it hands
// out), and before a WebP frame is decoded (libwebp decodes a frame in one
// call: a second or two at the pixel cap). Once it is set, decoding ends
// within milliseconds with the error kCancelled "decoding stopped", and
// nothing of the picture is left allocated. BMP and DIB decoding, a single
// pass at memory speed, takes no flag.
//
// Errors: every failure is a Result error whose detail is a short English
// text meant to be placed inside the callers' own messages ("bad PNG: {}",
// "bad image: {}", "get_image: {}"). `normalize_to_png` is the exception: its
// details are the clipboard's final texts, "unexpected image layout" and
// "png encode: {}".
//
// Thread safety: all functions are pure and may run on any thread at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qf::app::image {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Largest decoded picture, in bytes of RGBA pixels (width × height × 4).
// Checked before any pixel buffer exists, so a few hostile header bytes can
// never make us allocate gigabytes.
// The fuzz build lowers it (QF_IMAGE_MAX_PIXEL_BYTES) to keep its runs small.
#ifndef QF_IMAGE_MAX_PIXEL_BYTES
#define QF_IMAGE_MAX_PIXEL_BYTES 536'870'912
#endif
inline constexpr std::uint64_t kMaxPixelBytes = QF_IMAGE_MAX_PIXEL_BYTES;

// What a decoder may allocate besides the picture's pixels (libjpeg's
// coefficient buffers, libwebp's lossless picture); libjpeg fails past it
// instead of allocating.
inline constexpr std::uint64_t kMaxWorkingBytes = 2 * kMaxPixelBytes;

// The most scans a JPEG may have. A real progressive JPEG has about ten;
// each scan costs a pass over every block of the picture, however few bits
// it holds, so a crafted file of many near-empty scans could keep a decoder
// busy for tens of seconds. A file with more is refused as undecodable
// ("JPEG has too many scans").
inline constexpr int kMaxJpegScans = 100;

// Side length that thumbnails are fitted into.
inline constexpr std::uint32_t kThumbnailBound = 240;

// A decoded picture: 8-bit RGBA, straight alpha, rows top to bottom.
// `pixels` holds 4 × width × height bytes when it comes from this module.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes pixels;
};

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// A picture as PNG bytes with its size, the form the clipboard read ends with.
struct PngImage {
  Bytes png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

enum class Format { kUnknown, kPng, kJpeg, kGif, kWebp, kBmp };

// The format that the leading bytes announce; kUnknown when none matches.
Format sniff_format(ByteView bytes);

// True when a width × height picture fits under kMaxPixelBytes.
bool fits_pixel_cap(std::uint64_t width, std::uint64_t height);

// The bytes that decoding `bytes` whole would allocate, read from the
// header alone: its RGBA pixels (the size the decoder checks against the
// pixel cap, never more than kMaxPixelBytes) and the decoder's working
// memory besides them (never more than kMaxWorkingBytes); kMaxPixelBytes
// when the header does not tell (an unknown format, a header cut short).
// What a caller reserves before it decodes, so that pictures decoded at
// once stay within a bound.
std::uint64_t decoded_size_bound(ByteView bytes);

// Decodes PNG, JPEG, GIF, WebP or BMP bytes, recognised from the leading
// bytes, into RGBA. Fails for an unknown format, a picture above the pixel
// cap, bytes that do not decode, or (kCancelled) a stop request.
Result<Image> decode_image_bytes(ByteView bytes);
Result<Image> decode_image_bytes(ByteView bytes, const std::atomic<bool>* stop);

// The format a file name's extension names (png, jpg, jpeg, gif, webp, bmp,
// letters in any case); kUnknown for any other name or none.
Format format_of_file_name(std::string_view name);

// Decodes bytes as the given format (the file name chose it), under the
// same pixel cap. kUnknown fails with "unknown image format".
Result<Image> decode_image_as(Format format, ByteView bytes, const std::atomic<bool>* stop = nullptr);

// Single-format decoders behind decode_image_bytes, for callers that already
// know the format (the clipboard's "PNG" format, an image/bmp file).
Result<Image> decode_png(ByteView bytes);
Result<Image> decode_png(ByteView bytes, const std::atomic<bool>* stop);
Result<Image> decode_bmp(ByteView bytes);

// Decodes a Windows device-independent bitmap: a header of 12, 40, 52, 56,
// 108 or 124 bytes, then bit masks or a colour table where the header calls
// for them, then the pixel rows (bottom-up when the height is positive,
// top-down when negative). 1, 2, 4, 8, 16, 24 and 32 bits per pixel;
// BI_RGB, BI_RLE8, BI_RLE4, BI_BITFIELDS and BI_ALPHABITFIELDS. JPEG- or
// PNG-compressed and CMYK bitmaps are refused. Alpha comes from an alpha mask
// only (BI_BITFIELDS with a header of 56 bytes or more, or BI_ALPHABITFIELDS);
// everything else is opaque. Pixels an RLE bitmap skips stay transparent.
Result<Image> decode_dib(ByteView dib);

// The clipboard's bitmap source: refuses blocks shorter than the 124-byte
// DIBV5 header, applies the alpha rule to a copy of the header, then decodes.
Result<Image> decode_clipboard_dib(ByteView block);

// The alpha rule of clipboard bitmaps, applied in place to the header bytes:
// a 32-bit BI_RGB bitmap whose alpha mask is 0xFF000000 becomes BI_BITFIELDS
// so that its fourth byte is read as alpha; when its three colour masks are
// all 0 they become 0x00FF0000, 0x0000FF00, 0x000000FF. Headers too short to
// hold an alpha mask (under 56 bytes) are left alone: what sits at that
// offset there is palette or pixel data. Returns whether the header changed.
bool apply_dib_alpha_rule(std::span<std::uint8_t> dib);

// When every pixel's alpha is 0, sets all of them to 255 (bitmaps that never
// filled their alpha byte); when any pixel has alpha, changes nothing.
// Returns whether pixels changed.
bool apply_opaque_rule(Image& image);

// The end of every clipboard picture read: the layout check (width and
// height at least 1, exactly 4 × width × height pixel bytes; else the error
// "unexpected image layout"), the opaque rule, and the PNG encoding (else
// "png encode: {}" with the encoder's message).
Result<PngImage> normalize_to_png(Image image);

// PNG bytes of an RGBA picture: 8-bit RGBA (colour type 6), not interlaced,
// chunks IHDR, IDAT and IEND only.
Result<Bytes> encode_png(const Image& image);

// PNG bytes taken without decoding a pixel, once their header passes the
// checks that decode_png makes before any pixel: the signature, whole chunks
// before the image data, a valid IHDR (width and height at least 1) and the
// pixel cap; then filtered by filter_png_chunks. A refusal has the same
// detail that decode_png gives for those bytes. Damaged pixel data after the
// header is not noticed.
Result<PngImage> accept_png(Bytes bytes);

// The PNG with only the chunks that decide how the picture looks, each kept
// byte for byte and in its order: IHDR, PLTE, tRNS, gAMA, cHRM, sRGB, iCCP,
// sBIT, pHYs, IDAT, IEND, and any critical chunk of another type (a decoder
// must see it to refuse the picture). Every other ancillary chunk goes:
// texts and XMP (tEXt, zTXt, iTXt), Exif (eXIf), the time (tIME), a
// program's own chunks; these can name authors, file paths, software or
// places. The file ends after IEND, and at the last whole chunk when one is
// cut short. The pixels decode the same. Bytes without the PNG signature
// come back unchanged. Works in place: no copy of a large picture.
Bytes filter_png_chunks(Bytes png);

// Width and height from the PNG signature and the chunks before the image
// data, without decoding any pixel. No limit on width or height; ancillary
// chunks before the image data may be up to kMaxPixelBytes long and must be
// wholly present in `bytes`. Damaged pixel data after the header is not
// noticed.
Result<ImageSize> read_png_header(ByteView bytes);

// A packed DIB with a 124-byte BITMAPV5HEADER: BI_BITFIELDS, 32 bits per
// pixel, masks R 0x00FF0000, G 0x0000FF00, B 0x000000FF, A 0xFF000000,
// bottom-up rows, straight alpha.
Result<Bytes> encode_dibv5(const Image& image);

// The PNG decoded straight into the DIB that encode_dibv5 makes of its
// decoded pixels, byte for byte, without the RGBA pixels ever held beside
// it: one buffer the size of the picture, not two. Fails as decode_png
// does.
Result<Bytes> decode_png_to_dibv5(ByteView bytes);
Result<Bytes> decode_png_to_dibv5(ByteView bytes, const std::atomic<bool>* stop);

// The same bitmap inside a BMP file (14-byte file header in front).
Result<Bytes> encode_bmp(const Image& image);

// Size of the thumbnail of a width × height picture: both sides scaled by
// min(240 ÷ width, 240 ÷ height) in double precision, rounded to the nearest
// whole number (halves away from zero) and at least 1. Small pictures are
// enlarged. A zero side gives {0, 0}.
ImageSize thumbnail_size(std::uint32_t width, std::uint32_t height,
                         std::uint32_t bound = kThumbnailBound);

// Resamples to the given size with a triangle filter widened for reductions
// (so every source pixel counts), in premultiplied alpha so that transparent
// pixels do not darken edges. Fails for an empty source or target, a target
// above the pixel cap, or a pixel buffer of the wrong length.
Result<Image> resize(const Image& image, std::uint32_t width, std::uint32_t height);

// resize() to thumbnail_size().
Result<Image> make_thumbnail(const Image& image);

// A thumbnail and the size of the picture it was made from.
struct Thumbnail {
  Image image;
  ImageSize source;
};

// The decoded picture resized to thumbnail_size(width, height, bound),
// within twice the picture's pixels (see Memory above for the exceptions).
// A PNG that is not interlaced is read a few rows at a time and never held
// whole, to the same pixels as make_thumbnail() of the decoded picture (for
// the bound 240). A JPEG is decoded at the largest of libjpeg's reductions
// (1/2 to 1/8) that leaves it at least the thumbnail's size, a still WebP
// scaled by libwebp to the thumbnail's size, while they decode: their
// pixels differ a little from those of the whole picture resized. Other
// pictures are decoded whole first. Fails as decoding does.
Result<Thumbnail> thumbnail_of(ByteView bytes, std::uint32_t bound = kThumbnailBound,
                               const std::atomic<bool>* stop = nullptr);

}  // namespace qf::app::image

// ---- TEMPORARY STUB API (replaced by the image rework) ----
namespace qf::app::image {
struct PictureHeader {
  Format format = Format::kUnknown;
  ImageSize size;
  bool iccp_too_large = false;
};
Result<PictureHeader> read_picture_header(ByteView bytes);
enum class PictureWork { kThumbnail, kPixels, kDibV5 };
struct PictureCost {
  std::uint64_t memory = 0;
  std::uint64_t work = 0;
};
PictureCost picture_work_cost(const PictureHeader& header, PictureWork work, std::uint32_t thumbnail_bound = kThumbnailBound);
std::uint64_t dibv5_bytes(ImageSize size);
Result<void> decode_png_into_dibv5(ByteView png, std::span<std::uint8_t> out, const std::atomic<bool>* stop = nullptr);
Result<Thumbnail> thumbnail_of_dibv5(ByteView dib, std::uint32_t bound = kThumbnailBound, const std::atomic<bool>* stop = nullptr);
Bytes filter_png_chunks(Bytes png, bool keep_iccp);
void write_dibv5_header(std::span<std::uint8_t> dib, ImageSize size);
}  // namespace qf::app::image
