// A received picture's road: a run on the small-picture lane, then, when
// the work costs more than that lane allows, a run on the large-picture
// lane with the cost the first run read from the header.
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "app/pictures/decoder_run.h"
#include "app/pictures/pictures.h"
#include "app/runtime/blocking.h"

namespace qf::app::pictures {
namespace {

DecodeJob decode_job(const PictureJob& job) {
  DecodeJob out;
  switch (job.kind) {
    case PictureJob::Kind::kThumbnail: out.work = DecodeWork::kThumbnail; break;
    case PictureJob::Kind::kPixels: out.work = DecodeWork::kPixels; break;
    case PictureJob::Kind::kBitmap: out.work = DecodeWork::kDibV5; break;
  }
  out.thumbnail_bound = job.thumbnail_bound;
  out.filtered_png = job.filtered_png;
  return out;
}

ReceivedPicture received(DecoderRun run) {
  ReceivedPicture picture;
  picture.size = {run.verdict.width, run.verdict.height};
  picture.thumbnail = std::move(run.thumbnail);
  picture.pixels = std::move(run.pixels);
  picture.bitmap = std::move(run.dib);
  picture.png = std::move(run.png);
  return picture;
}

DecoderSetup setup_of(AppHandle app) {
  return DecoderSetup{decoder_program(app.options), app.options.timings.picture_decode_limit,
                      &app.runtime.stop_requested()};
}

// One run as a lane's job: the setup, the picture and the job are the
// waiting coroutine's, which outlives the job.
struct Run {
  const DecoderSetup* setup;
  image::ByteView picture;
  DecodeJob job;
  Result<DecoderRun> operator()() const { return run_decoder(*setup, picture, limited_job(job, picture.size())); }
};

asio::awaitable<Result<void>> decode_into(AppHandle app, std::string sender, image::ByteView picture, PictureJob job,
                                          std::optional<Result<ReceivedPicture>>* out) {
  auto got = co_await decode_received_picture(app, std::move(sender), picture, job);
  out->emplace(std::move(got));
  co_return Result<void>();
}

}  // namespace

asio::awaitable<Result<ReceivedPicture>> decode_received_picture(AppHandle app, std::string sender,
                                                                 image::ByteView picture, PictureJob asked) {
  Runtime& runtime = app.runtime;
  const DecoderSetup setup = setup_of(app);
  DecodeJob job = decode_job(asked);
  job.lane_memory = runtime.small_picture_bytes();
  job.lane_work = runtime.small_picture_bytes();
  Run small_run{&setup, picture, job};
  Result<DecoderRun> first = co_await on_small_picture_lane(runtime, sender, small_run);
  if (!first) co_return first.error();
  if (first->verdict.fits) co_return received(std::move(*first));

  // Larger than the small lane takes: its own figures, read by the
  // decoding libraries in the first run, are its share of the budget and
  // the second run's allowance.
  const std::uint64_t need = first->verdict.memory;
  if (need > runtime.picture_budget_bytes()) {
    co_return Error::invalid_argument("picture needs " + std::to_string(need) +
                                      " bytes to decode, more than the picture budget");
  }
  job.lane_memory = need;
  job.lane_work = first->verdict.work;
  Run large_run{&setup, picture, job};
  Result<DecoderRun> second = co_await on_large_picture_lane(runtime, sender, need, large_run);
  if (!second) co_return second.error();
  if (!second->verdict.fits) co_return Error::corrupt("picture decoder read another cost the second time");
  co_return received(std::move(*second));
}

Result<ReceivedPicture> decode_received_picture_blocking(AppHandle app, std::string sender,
                                                         image::ByteView picture, PictureJob job) {
  std::optional<Result<ReceivedPicture>> out;
  auto ran = app.runtime.block_on(decode_into(app, std::move(sender), picture, job, &out));
  if (!ran) return ran.error();
  if (!out) return Error::internal("picture decoding gave no answer");
  return std::move(*out);
}

std::string decoder_program(const ServiceOptions& options) {
  if (!options.picture_decoder.empty()) return options.picture_decoder;
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path beside = self.parent_path() / kDecoderProgramName;
    if (std::filesystem::exists(beside, ec)) return beside.string();
  }
  return built_decoder_program();
}

}  // namespace qf::app::pictures
