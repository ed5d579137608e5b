#include "app/pictures/decoder_work.h"

#include <cstring>
#include <exception>
#include <new>

namespace qf::app::pictures {
namespace {

using image::ByteView;
using image::ImageSize;

Verdict refusal(std::string text, std::string_view stage = "work") {
  Verdict verdict;
  verdict.ok = false;
  verdict.error = std::move(text);
  verdict.stage = std::string(stage);
  return verdict;
}

std::uint64_t rgba_bytes(ImageSize size) { return std::uint64_t{size.width} * size.height * 4; }

// The thumbnail a job makes: its size follows from the picture's alone.
std::uint64_t thumbnail_bytes(const image::PictureHeader& header, std::uint32_t bound) {
  if (bound == 0) return 0;
  return rgba_bytes(image::thumbnail_size(header.size.width, header.size.height, bound));
}

image::PictureWork picture_work(DecodeWork work) {
  switch (work) {
    case DecodeWork::kPixels: return image::PictureWork::kPixels;
    case DecodeWork::kDibV5: return image::PictureWork::kDibV5;
    default: return image::PictureWork::kThumbnail;
  }
}

Section place(std::uint64_t& at, std::uint64_t bytes, ImageSize size = {}) {
  Section s{at, bytes, size.width, size.height};
  at += bytes;
  return s;
}

void copy_pixels(std::span<std::uint8_t> out, const Section& s, const image::Image& picture) {
  std::memcpy(out.data() + s.offset, picture.pixels.data(), static_cast<std::size_t>(s.bytes));
}

Verdict thumbnail_work(const DecodeJob& job, ByteView picture, Verdict verdict, OutputArea& output) {
  auto small = image::thumbnail_of(picture, job.thumbnail_bound);
  if (!small) return refusal(small.error().detail());
  std::uint64_t at = 0;
  const Section thumb = place(at, small->image.pixels.size(), {small->image.width, small->image.height});
  auto out = output.reserve(at);
  if (!out) return refusal(out.error().detail());
  copy_pixels(*out, thumb, small->image);
  verdict.thumb = thumb;
  return verdict;
}

Verdict pixels_work(ByteView picture, Verdict verdict, OutputArea& output) {
  auto whole = image::decode_image_bytes(picture);
  if (!whole) return refusal(whole.error().detail());
  std::uint64_t at = 0;
  const Section pixels = place(at, whole->pixels.size(), {whole->width, whole->height});
  auto out = output.reserve(at);
  if (!out) return refusal(out.error().detail());
  copy_pixels(*out, pixels, *whole);
  verdict.pixels = pixels;
  return verdict;
}

// The bitmap is decoded straight into the output, and the thumbnail made
// from it there: the picture is decoded once and held once. The filtered
// PNG is written straight into the output too; one that the filter keeps
// whole is not written at all: the device serves the bytes it sent here.
Verdict dib_work(const DecodeJob& job, ByteView picture, Verdict verdict, OutputArea& output) {
  const bool keep_iccp = !verdict.iccp_too_large;
  const std::size_t filtered = job.filtered_png ? image::filtered_png_size(picture, keep_iccp) : 0;
  const bool as_sent = job.filtered_png && filtered == picture.size();
  const ImageSize size{verdict.width, verdict.height};
  const ImageSize thumb_size =
      job.thumbnail_bound == 0 ? ImageSize{} : image::thumbnail_size(size.width, size.height, job.thumbnail_bound);
  std::uint64_t at = 0;
  const Section dib = place(at, image::dibv5_bytes(size), size);
  const Section thumb = place(at, rgba_bytes(thumb_size), thumb_size);
  const Section png = place(at, as_sent ? 0 : filtered);
  auto out = output.reserve(at);
  if (!out) return refusal(out.error().detail());
  if (png.bytes != 0) {
    image::filter_png_chunks_into(picture, keep_iccp,
                                  out->subspan(static_cast<std::size_t>(png.offset), static_cast<std::size_t>(png.bytes)));
  }
  const std::span<std::uint8_t> bitmap = out->subspan(static_cast<std::size_t>(dib.offset),
                                                      static_cast<std::size_t>(dib.bytes));
  if (auto decoded = image::decode_png_into_dibv5(picture, bitmap); !decoded) {
    return refusal(decoded.error().detail());
  }
  verdict.dib = dib;
  if (job.thumbnail_bound != 0) {
    auto small = image::thumbnail_of_dibv5(bitmap, job.thumbnail_bound);
    if (!small) return refusal(small.error().detail());
    if (small->image.width != thumb.width || small->image.height != thumb.height) {
      return refusal("thumbnail of an unexpected size");
    }
    copy_pixels(*out, thumb, small->image);
    verdict.thumb = thumb;
  }
  if (as_sent) {
    verdict.png_as_sent = true;
  } else if (job.filtered_png) {
    verdict.png = png;
  }
  return verdict;
}

}  // namespace

std::string_view format_name(image::Format format) {
  switch (format) {
    case image::Format::kPng: return "png";
    case image::Format::kJpeg: return "jpeg";
    case image::Format::kGif: return "gif";
    case image::Format::kWebp: return "webp";
    case image::Format::kBmp: return "bmp";
    case image::Format::kUnknown: break;
  }
  return "unknown";
}

image::PictureCost job_cost(const image::PictureHeader& header, const DecodeJob& job) {
  const std::uint32_t bound = job.work == DecodeWork::kThumbnail ? job.thumbnail_bound : image::kThumbnailBound;
  image::PictureCost cost = image::picture_work_cost(header, picture_work(job.work), bound);
  switch (job.work) {
    case DecodeWork::kThumbnail: cost.memory += thumbnail_bytes(header, job.thumbnail_bound); break;
    case DecodeWork::kPixels: cost.memory += rgba_bytes(header.size); break;
    case DecodeWork::kDibV5:
      // The bitmap itself is part of the decoding's figure; the output
      // holds a copy of the thumbnail and the filtered PNG, at most the
      // picture's own bytes.
      cost.memory += thumbnail_bytes(header, job.thumbnail_bound);
      if (job.filtered_png) cost.memory += job.input_bytes;
      break;
    case DecodeWork::kEscape: break;
  }
  return cost;
}

Verdict do_decode_work(const DecodeJob& job, ByteView picture, OutputArea& output) {
  try {
    // A bitmap is made of PNG bytes only (an image clip is PNG).
    if (job.work == DecodeWork::kDibV5 && image::sniff_format(picture) != image::Format::kPng) {
      return refusal("not a PNG file", "header");
    }
    auto header = image::read_picture_header(picture);
    if (!header) return refusal(header.error().detail(), "header");
    Verdict verdict;
    verdict.ok = true;
    verdict.format = std::string(format_name(header->format));
    verdict.width = header->size.width;
    verdict.height = header->size.height;
    verdict.iccp_too_large = header->iccp_too_large;
    const image::PictureCost cost = job_cost(*header, job);
    verdict.memory = cost.memory;
    verdict.work = cost.work;
    verdict.fits = cost.memory <= job.lane_memory && cost.work <= job.lane_work;
    if (!verdict.fits) return verdict;
    switch (job.work) {
      case DecodeWork::kThumbnail: return thumbnail_work(job, picture, std::move(verdict), output);
      case DecodeWork::kPixels: return pixels_work(picture, std::move(verdict), output);
      case DecodeWork::kDibV5: return dib_work(job, picture, std::move(verdict), output);
      case DecodeWork::kEscape: break;
    }
    return refusal("not a decoding work");
  } catch (const std::bad_alloc&) {
    return refusal("out of memory");
  } catch (const std::exception& e) {
    return refusal(e.what());
  }
}

}  // namespace qf::app::pictures
