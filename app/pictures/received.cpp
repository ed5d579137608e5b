// A received picture's road: a run on the small-picture lane, then, when
// the work costs more than that lane allows, a run on the large-picture
// lane with the cost the first run read from the header.
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include <asio/post.hpp>

#include "app/pictures/decoder_run.h"
#include "app/pictures/decoder_spares.h"
#include "app/pictures/pictures.h"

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
  picture.png_as_sent = run.png_as_sent;
  return picture;
}

DecoderSetup setup_of(AppHandle app) {
  DecoderSetup setup{decoder_program(app.options), app.options.timings.picture_decode_limit,
                     &app.runtime.stop_requested(), &decoder_spares(app.state)};
  setup.spares->close_on_shutdown(app.runtime);
  // The next picture's decoder is started on the blocking pool: the lane
  // goes on with this picture meanwhile.
  setup.start_next = [spares = setup.spares, program = setup.program, &runtime = app.runtime] {
    asio::post(runtime.blocking(), [spares, program] { spares->refill(program); });
  };
  return setup;
}

asio::awaitable<Result<void>> decode_into(AppHandle app, std::string sender, image::ByteView picture, PictureJob job,
                                          std::optional<Result<ReceivedPicture>>* out) {
  auto got = co_await decode_received_picture(app, std::move(sender), picture, job);
  out->emplace(std::move(got));
  co_return Result<void>();
}

}  // namespace

namespace detail {

FirstRun first_run(AppHandle app, image::ByteView picture, const PictureJob& asked) {
  Runtime& runtime = app.runtime;
  DecodeJob job = decode_job(asked);
  job.lane_memory = runtime.small_picture_bytes();
  job.lane_work = runtime.small_picture_bytes();
  FirstRun out;
  Result<DecoderRun> run = run_decoder(setup_of(app), picture, limited_job(job, picture.size()));
  if (!run) {
    out.done = run.error();
  } else if (run->verdict.fits) {
    out.done = received(std::move(*run));
  } else if (run->verdict.memory > runtime.picture_budget_bytes()) {
    // Its own figures, read by the decoding libraries, are its share of
    // the budget: one that needs more than the whole budget is refused.
    out.done = Error::invalid_argument("picture needs " + std::to_string(run->verdict.memory) +
                                       " bytes to decode, more than the picture budget");
  } else {
    out.memory = run->verdict.memory;
    out.work = run->verdict.work;
  }
  return out;
}

Result<ReceivedPicture> second_run(AppHandle app, image::ByteView picture, const PictureJob& asked,
                                   std::uint64_t memory, std::uint64_t work) {
  DecodeJob job = decode_job(asked);
  job.lane_memory = memory;
  job.lane_work = work;
  Result<DecoderRun> run = run_decoder(setup_of(app), picture, limited_job(job, picture.size()));
  if (!run) return run.error();
  if (!run->verdict.fits) return Error::corrupt("picture decoder read another cost the second time");
  return received(std::move(*run));
}

}  // namespace detail

asio::awaitable<Result<ReceivedPicture>> decode_received_picture(AppHandle app, std::string sender,
                                                                 image::ByteView picture, PictureJob job) {
  auto as_it_is = [](Result<ReceivedPicture> outcome) { return outcome; };
  co_return co_await decode_received_picture(app, std::move(sender), picture, job, std::move(as_it_is));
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
