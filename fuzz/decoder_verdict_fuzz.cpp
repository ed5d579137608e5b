// libFuzzer target for the picture decoder's verdict, the one thing the
// device reads back from a decoder process (which a picture may have taken
// over): the verdict's JSON and its checks against the job, the picture
// and the output's size. Properties beyond "no crash, no sanitizer report":
//  - a verdict that reads writes back to a text that reads the same;
//  - one that passes the checks has every result inside the output, of the
//    bytes its pixels take, and exactly the results the job asks for.
#include <cstdint>
#include <string>
#include <vector>

#include "app/image/image.h"
#include "app/pictures/decoder_protocol.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qf::app::pictures;
using qf::fuzz::check;

bool inside(const Section& s, std::uint64_t size) { return s.offset <= size && s.bytes <= size - s.offset; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  DecodeJob job;
  job.work = static_cast<DecodeWork>(in.ConsumeIntegralInRange<int>(0, 3));
  job.thumbnail_bound = in.ConsumeIntegralInRange<std::uint32_t>(0, 1024);
  job.filtered_png = in.ConsumeBool();
  const std::vector<std::uint8_t> picture = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 4096));
  job.input_bytes = picture.size();
  const std::uint64_t output = in.ConsumeIntegralInRange<std::uint64_t>(0, 1u << 24);
  const std::string text = in.ConsumeRemainingBytesAsString();

  auto verdict = parse_verdict(text);
  if (!verdict) return 0;
  auto again = parse_verdict(verdict_text(*verdict));
  check(again.has_value() && verdict_text(*again) == verdict_text(*verdict), "a verdict reads back the same");

  if (!check_verdict(*verdict, job, output, picture) || !verdict->ok || job.work == DecodeWork::kEscape) return 0;
  check(qf::app::image::fits_pixel_cap(verdict->width, verdict->height), "a checked picture is within the cap");
  if (verdict->fits) {
    const ExpectedResults want =
        expected_results(job, {verdict->width, verdict->height}, verdict->iccp_too_large, picture);
    check(verdict->dib.has_value() == want.dib.has_value() && verdict->thumb.has_value() == want.thumb.has_value() &&
              verdict->pixels.has_value() == want.pixels.has_value() && verdict->png.has_value() == want.png.has_value(),
          "a checked verdict gives exactly the results asked for");
  }
  for (const auto* s : {&verdict->pixels, &verdict->dib, &verdict->thumb, &verdict->png}) {
    if (!*s) continue;
    check(inside(**s, output), "a checked result lies inside the output");
  }
  for (const auto* s : {&verdict->pixels, &verdict->thumb}) {
    if (!*s) continue;
    check((*s)->bytes == std::uint64_t{(*s)->width} * (*s)->height * 4, "checked pixels are four bytes each");
  }
  if (verdict->png) check(verdict->png->bytes <= job.input_bytes, "a checked PNG is no longer than the picture");
  return 0;
}
