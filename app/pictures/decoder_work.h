// Internal to app/pictures: what the decoder process does with one job,
// apart from how it gets its bytes and hands its results over (the
// decoder's main), so that tests can run it in their own process.
//
// The header is read by the decoding libraries themselves; the work's cost
// comes from it, and a work that costs more than the job allows is not
// begun. Otherwise every result is written into the output area, one after
// another, and the verdict says where.
#pragma once

#include <cstdint>
#include <span>

#include "app/image/image.h"
#include "app/pictures/decoder_protocol.h"
#include "core/result.h"

namespace qf::app::pictures {

// Where the decoder writes its results: sized once, then written.
class OutputArea {
 public:
  virtual ~OutputArea() = default;
  // `bytes` writable bytes, all of the output; fails when they cannot be
  // had (the output's size limit, memory).
  virtual Result<std::span<std::uint8_t>> reserve(std::uint64_t bytes) = 0;
};

// The memory a job's work costs in the decoder, its output included: what
// decoding allocates (the image module's figure) and the copies the
// output holds besides.
image::PictureCost job_cost(const image::PictureHeader& header, const DecodeJob& job);

// The job's work on `picture`: never throws; every failure is a verdict
// with ok false and the decoders' own text.
Verdict do_decode_work(const DecodeJob& job, image::ByteView picture, OutputArea& output);

// The name a verdict gives a format.
std::string_view format_name(image::Format format);

}  // namespace qf::app::pictures
