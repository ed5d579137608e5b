#include "app/pictures/decoder_work.h"

#include <algorithm>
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

std::span<std::uint8_t> at(std::span<std::uint8_t> out, const Section& s) {
  return out.subspan(static_cast<std::size_t>(s.offset), static_cast<std::size_t>(s.bytes));
}

// Copies a result the size its section was given; one of another size is
// the job's fault, never written past its place.
Result<void> copy_pixels(std::span<std::uint8_t> out, const Section& s, const image::Image& picture) {
  if (picture.width != s.width || picture.height != s.height || picture.pixels.size() != s.bytes) {
    return Error::corrupt("a result of an unexpected size");
  }
  std::memcpy(out.data() + s.offset, picture.pixels.data(), static_cast<std::size_t>(s.bytes));
  return {};
}

Verdict finished(Verdict verdict, const Result<void>& copied) {
  if (!copied) return refusal(copied.error().detail());
  return verdict;
}

Verdict thumbnail_work(const DecodeJob& job, ByteView picture, Verdict verdict, const ExpectedResults& results,
                       OutputArea& output) {
  auto small = image::thumbnail_of(picture, job.thumbnail_bound);
  if (!small) return refusal(small.error().detail());
  auto out = output.reserve(results.output);
  if (!out) return refusal(out.error().detail());
  verdict.thumb = results.thumb;
  return finished(std::move(verdict), copy_pixels(*out, *results.thumb, small->image));
}

Verdict pixels_work(const DecodeJob& job, ByteView picture, Verdict verdict, const ExpectedResults& results,
                    OutputArea& output) {
  auto whole = job.input == DecodeInput::kBitmap ? image::decode_clipboard_dib(picture)
                                                 : image::decode_image_as(image::sniff_format(picture), picture);
  if (!whole) return refusal(whole.error().detail());
  auto out = output.reserve(results.output);
  if (!out) return refusal(out.error().detail());
  verdict.pixels = results.pixels;
  return finished(std::move(verdict), copy_pixels(*out, *results.pixels, *whole));
}

// The bitmap is decoded straight into the output, and the thumbnail made
// from it there: the picture is decoded once and held once. The filtered
// PNG is written straight into the output too; one that the filter keeps
// whole is not written at all: the device serves the bytes it sent here.
Verdict dib_work(const DecodeJob& job, ByteView picture, Verdict verdict, const ExpectedResults& results,
                 OutputArea& output) {
  auto out = output.reserve(results.output);
  if (!out) return refusal(out.error().detail());
  if (results.png) image::filter_png_chunks_into(picture, !verdict.iccp_too_large, at(*out, *results.png));
  const std::span<std::uint8_t> bitmap = at(*out, *results.dib);
  if (auto decoded = image::decode_png_into_dibv5(picture, bitmap); !decoded) {
    return refusal(decoded.error().detail());
  }
  verdict.dib = results.dib;
  if (results.thumb) {
    auto small = image::thumbnail_of_dibv5(bitmap, job.thumbnail_bound);
    if (!small) return refusal(small.error().detail());
    if (auto copied = copy_pixels(*out, *results.thumb, small->image); !copied) return finished(verdict, copied);
    verdict.thumb = results.thumb;
  }
  verdict.png_as_sent = results.png_as_sent;
  verdict.png = results.png;
  return verdict;
}

// The header of the job's input, read by the library that decodes it.
Result<image::PictureHeader> input_header(const DecodeJob& job, ByteView picture) {
  if (job.input == DecodeInput::kBitmap) return image::read_clipboard_dib_header(picture);
  // A file's name chose the format: bytes of another are refused as
  // decoding them as that format refuses them, at their first bytes.
  if (job.format != image::Format::kUnknown && image::sniff_format(picture) != job.format) {
    auto refused = image::decode_image_as(job.format, picture);
    return refused ? Error::corrupt("not a picture of its format") : refused.error();
  }
  // A bitmap is made of PNG bytes only (an image clip is PNG).
  if (job.work == DecodeWork::kDibV5 && image::sniff_format(picture) != image::Format::kPng) {
    return Error::invalid_argument("not a PNG file");
  }
  return image::read_picture_header(picture);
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
    if (job.input == DecodeInput::kBitmap && job.work != DecodeWork::kPixels) {
      return refusal("a bitmap is decoded to its pixels only", "header");
    }
    auto header = input_header(job, picture);
    if (!header) return refusal(header.error().detail(), "header");
    Verdict verdict;
    verdict.ok = true;
    verdict.format = std::string(format_name(header->format));
    verdict.width = header->size.width;
    verdict.height = header->size.height;
    verdict.iccp_too_large = header->iccp_too_large;
    const ExpectedResults results = expected_results(job, header->size, header->iccp_too_large, picture);
    const image::PictureCost cost = job_cost(*header, job);
    verdict.memory = std::max(cost.memory, results.output);
    verdict.work = cost.work;
    verdict.output = results.output;
    // The output is its own part of the allowance: its size limit, and
    // what the work holds besides it within the rest.
    const std::uint64_t output_limit = std::min(job.output_bytes, job.lane_memory);
    verdict.fits = verdict.memory <= job.lane_memory && cost.work <= job.lane_work && results.output <= output_limit &&
                   verdict.memory - results.output <= job.lane_memory - output_limit;
    if (!verdict.fits) return verdict;
    switch (job.work) {
      case DecodeWork::kThumbnail: return thumbnail_work(job, picture, std::move(verdict), results, output);
      case DecodeWork::kPixels: return pixels_work(job, picture, std::move(verdict), results, output);
      case DecodeWork::kDibV5: return dib_work(job, picture, std::move(verdict), results, output);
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
