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
// - Reading a picture's header with the library that decodes it, and what
//   each work on the picture costs from that header alone
//   (`read_picture_header`, `picture_work_cost`); reading only the header of
//   PNG bytes (`read_png_header`), and taking PNG bytes undecoded once that
//   header passes the checks decoding makes before any pixel, with only the
//   chunks that decide how the picture looks (`accept_png`,
//   `filter_png_chunks`).
// - Thumbnails: the 240-pixel size rule and a resampler.
//
// Two halves. What reads picture bytes (every decoder, the header readers,
// the costs, the thumbnails made while reading: the sources listed in
// QF_PICTURE_READING_SOURCES, app/CMakeLists.txt) is linked only into the
// picture decoder program (app/pictures) and the tests; the program itself
// has the rest: sniffing, the pixel cap, encoding, the chunk filter, its
// own check of a PNG's header (no libpng reading), resizing pixels it
// holds. A call of the reading half from the program fails to link.
//
// Limits: no decoder allocates pixels before it has checked, from the header
// alone, that width × height × 4 ≤ kMaxPixelBytes (512 MiB). Hostile bytes
// (truncated data, absurd sizes, bad palettes, RLE runs past the edge) end in
// an error, never a crash, and decoding time is bounded by the input size and
// the pixel cap: a JPEG of more than kMaxJpegScans scans is refused (each
// scan walks the whole picture); a GIF or an animated WebP is read only up
// to its first frame, so the frames after it cost nothing. A PNG's text
// chunks (tEXt, zTXt, iTXt) are never decompressed: libpng is shown only the
// chunks that decide how a picture looks (those filter_png_chunks keeps),
// and it inflates an iCCP profile at most to kMaxIccProfileBytes.
//
// Costs: read_picture_header() reads a picture's header with the very calls
// its decoder makes on the same bytes (libpng's png_read_info, libjpeg's
// jpeg_read_header, giflib up to the first frame's descriptor, libwebp's
// WebPGetFeatures and the first frame of an animation), and the decoders
// and thumbnail_of() go on from that same reading: a picture cannot tell
// the header one size and the decoder another, and the JPEG thumbnail's
// reduction is chosen inside the decompression that makes it.
// picture_work_cost() turns those facts into the bytes each work allocates
// at its peak, worked out as the libraries size their buffers (libpng's two
// rows, libjpeg's coefficients, libwebp's lossless picture and alpha
// planes, the resampler's rows and weights), and the pixels it walks.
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

// The most a PNG's iCCP profile is inflated to. Real profiles are a few
// KB, the largest printer profiles a few hundred; one past this is ignored
// by the decoders (the picture still decodes without it) after its first
// 132 bytes. It is also libpng's limit on what it allocates for any one
// chunk, near libpng's own default of 8,000,000 bytes: the profile is the
// only chunk libpng is shown whose size is not fixed.
inline constexpr std::uint64_t kMaxIccProfileBytes = 4 << 20;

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

// The first frame of a GIF or an animated WebP: where it is drawn on the
// canvas, and its size. A GIF's frame may reach past its screen (its
// pixels there are decoded all the same, and dropped).
struct FrameRect {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const FrameRect&, const FrameRect&) = default;
};

// How a lossy WebP's alpha is stored (its ALPH chunk): none, raw bytes, or
// compressed the lossless way (libwebp then decodes a lossless picture of
// the alpha before it has the plane).
enum class WebpAlpha { kNone, kRaw, kLossless };

// One JPEG component as libjpeg's jpeg_read_header sets it up: its sampling
// factors and its size in blocks of 8 × 8.
struct JpegComponent {
  std::uint32_t h_samp = 1;
  std::uint32_t v_samp = 1;
  std::uint32_t width_in_blocks = 0;
  std::uint32_t height_in_blocks = 0;
  friend bool operator==(const JpegComponent&, const JpegComponent&) = default;
};

// What a picture's header says, as read by the library that decodes it
// (see Costs above), no pixel decoded: its format, the size of the decoded
// picture, and the facts that the cost of decoding it follows from. Only
// the fields of its format are set.
struct PictureHeader {
  Format format = Format::kUnknown;
  // The decoded picture: for a GIF or an animated WebP the canvas its first
  // frame is drawn on.
  ImageSize size;

  // PNG: the sample depth (16 makes libpng work in rows of 8 bytes a
  // pixel) and Adam7 interlacing (decoded whole even for a thumbnail).
  // GIF: whether the first frame is interlaced.
  std::uint8_t bit_depth = 0;
  bool interlaced = false;
  // PNG: true when it holds an iCCP profile too large to pass on: one
  // that states more than kMaxIccProfileBytes (the decoders ignore it), or
  // whose data goes on past the length it states beyond the KB libpng reads
  // at once (the decoders stop at the length). filter_png_chunks(png,
  // false) drops it, so that programs given the PNG do not pay for it.
  bool iccp_too_large = false;
  // PNG: what libpng holds of the profile while it decodes.
  std::uint64_t iccp_bytes = 0;

  // JPEG: its components; whether libjpeg keeps the coefficients of the
  // whole picture until the end (a progressive JPEG, or one whose components
  // come in separate scans); whether it is CMYK (converted a row at a time).
  std::vector<JpegComponent> components;
  bool multi_scan = false;
  bool progressive = false;
  bool cmyk = false;

  // GIF and animated WebP: the first frame.
  FrameRect frame;

  // WebP (an animation: its first frame): lossless or lossy, and a lossy
  // picture's alpha.
  bool animated = false;
  bool lossless = false;
  WebpAlpha alpha = WebpAlpha::kNone;
};

// Reads the header of PNG, JPEG, GIF, WebP or BMP bytes, recognised from
// their leading bytes, without decoding a pixel. Refuses what the decoder
// would refuse from the same reading, with the decoder's text: an unknown
// format ("unknown image format"), a header that does not read, a picture
// above the pixel cap ("image too large: ..."); damaged pixel data after
// the header is not noticed. A PNG's iCCP profile is inflated (at most to
// kMaxIccProfileBytes), as its decoders do, to tell iccp_too_large.
Result<PictureHeader> read_picture_header(ByteView bytes);

// A work on a picture's bytes whose cost picture_work_cost() tells:
// - kThumbnail: thumbnail_of(bytes, bound), its thumbnail kept;
// - kPixels: decode_image_bytes(bytes), the whole picture in RGBA;
// - kDibV5: a PNG decoded into a DIBV5 bitmap (decode_png_into_dibv5, the
//   bitmap counted) and then thumbnail_of_dibv5(bitmap, bound). For another
//   format: decoding it whole, its bitmap and the thumbnail.
enum class PictureWork { kThumbnail, kPixels, kDibV5 };

// What a work on a picture costs:
// - memory: the most bytes it holds at once, an upper bound of what it
//   allocates at its peak: its output and every library's working memory
//   (libjpeg's coefficients for a JPEG of several scans, libpng's two
//   working rows at the depth its transforms work in, libwebp's lossless
//   picture and alpha planes, giflib's buffers), the resampler's rows and
//   weights and the thumbnail, and a fixed allowance for the libraries'
//   own state. A lossless WebP counts the Huffman tables of up to 2600
//   groups, the most libwebp's encoder writes; a bitstream that asks for
//   more needs more.
// - work: the bytes of pixels the decoding walks, 4 × the largest raster it
//   runs over: a GIF's frame even where it reaches past its screen, a JPEG
//   whole even when it is reduced to an eighth, every row of a PNG read by
//   rows. A picture slow to decode does not count as small.
struct PictureCost {
  std::uint64_t memory = 0;
  std::uint64_t work = 0;
};

// The cost of `work` on a picture with this header, from the header alone;
// `thumbnail_bound` is the bound the thumbnail is fitted into. For a header
// read_picture_header() did not give (no format), kMaxPixelBytes for both.
PictureCost picture_work_cost(const PictureHeader& header, PictureWork work,
                              std::uint32_t thumbnail_bound = kThumbnailBound);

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
// What decode_clipboard_dib reads of the block before any pixel: the
// header (format kBmp) it decodes, refused as it refuses it.
Result<PictureHeader> read_clipboard_dib_header(ByteView block);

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
// byte for byte and in its order: IHDR, PLTE, tRNS, gAMA, cHRM, sRGB, iCCP
// (unless `keep_iccp` is false), sBIT, pHYs, IDAT, IEND, and any critical
// chunk of another type (a decoder must see it to refuse the picture).
// Every other ancillary chunk goes: texts and XMP (tEXt, zTXt, iTXt), Exif
// (eXIf), the time (tIME), a program's own chunks; these can name authors,
// file paths, software or places. The file ends after IEND, and at the
// last whole chunk when one is cut short. The pixels decode the same. Bytes
// without the PNG signature come back unchanged. Works in place: no copy
// of a large picture. The decoders here read every PNG as if filtered so
// (the profile kept): they are never shown another chunk.
Bytes filter_png_chunks(Bytes png, bool keep_iccp = true);
// The size of filter_png_chunks(png, keep_iccp), found without making it;
// `png`'s own size when the filter gives it back as it is.
std::size_t filtered_png_size(ByteView png, bool keep_iccp = true);
// filter_png_chunks(png, keep_iccp) written into `out`, which holds
// filtered_png_size(png, keep_iccp) bytes: a PNG filtered with no copy of
// its own.
void filter_png_chunks_into(ByteView png, bool keep_iccp, std::span<std::uint8_t> out);

// Width and height from the PNG signature and the chunks before the image
// data, without decoding any pixel, read as read_picture_header() reads
// them. No limit on width or height; the chunks before the image data must
// be wholly present in `bytes`. Damaged pixel data after the header is not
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

// The bytes of the DIBV5 bitmap of a picture of this size: the 124-byte
// header and 4 bytes a pixel.
std::uint64_t dibv5_bytes(ImageSize size);

// Writes the header encode_dibv5 puts in front of a bitmap of this size at
// the start of `dib` (at least 124 bytes): for pixels that came from
// elsewhere, whose header must be this program's own.
void write_dibv5_header(std::span<std::uint8_t> dib, ImageSize size);

// The PNG decoded into `out`, a buffer the caller holds (shared memory, for
// one), as the bitmap decode_png_to_dibv5 makes, byte for byte; no buffer of
// the picture's size is allocated besides it. `out` must be exactly
// dibv5_bytes() of the PNG's size, else nothing is decoded and the error
// says so; otherwise fails as decode_png does, `out` then holding no
// picture.
Result<void> decode_png_into_dibv5(ByteView png, std::span<std::uint8_t> out,
                                   const std::atomic<bool>* stop = nullptr);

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

// The decoded picture resized to thumbnail_size(width, height, bound), at
// the cost picture_work_cost() tells for kThumbnail. A PNG that is not
// interlaced is read a few rows at a time and never held whole, to the same
// pixels as make_thumbnail() of the decoded picture (for the bound 240). A
// JPEG is decoded at the largest of libjpeg's reductions (1/2 to 1/8) that
// leaves it at least the thumbnail's size, chosen from the size libjpeg
// read for that decompression; a still WebP is scaled by libwebp to the
// thumbnail's size while it decodes: their pixels differ a little from
// those of the whole picture resized. Other pictures are decoded whole
// first. Fails as decoding does.
Result<Thumbnail> thumbnail_of(ByteView bytes, std::uint32_t bound = kThumbnailBound,
                               const std::atomic<bool>* stop = nullptr);

// The thumbnail of a DIBV5 bitmap as decode_png_into_dibv5 writes it (its
// header as encode_dibv5 writes it, bottom-up rows of BGRA), resampled from
// the bitmap's own rows: the picture is not copied. Its pixels are those of
// thumbnail_of() of the PNG the bitmap was decoded from. Fails for another
// layout ("unexpected bitmap layout"), a picture above the pixel cap, or a
// stop request.
Result<Thumbnail> thumbnail_of_dibv5(ByteView dib, std::uint32_t bound = kThumbnailBound,
                                     const std::atomic<bool>* stop = nullptr);

}  // namespace qf::app::image

