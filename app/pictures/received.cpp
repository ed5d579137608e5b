// A picture's road: a run on the small-picture lane, then, when the work
// costs more than that lane allows, a run on the large-picture lane with
// the cost the first run read from the header; or both runs on the calling
// thread.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/post.hpp>

#include "app/pictures/decoder_run.h"
#include "app/pictures/decoder_spares.h"
#include "app/pictures/pictures.h"
#include "app/state/notices.h"
#include "core/log/log.h"

namespace qf::app::pictures {

// The senders' pictures waiting or under way.
struct PicturePlace::Counts {
  std::mutex mu;
  std::map<std::string, std::size_t, std::less<>> held;
};

namespace {

// This device's own pictures in the turns.
constexpr std::string_view kThisDevice = "this device";

// What a device keeps for its pictures: the senders' places, and whether a
// decoder that cannot start has been told.
struct PicturesState {
  std::shared_ptr<PicturePlace::Counts> places = std::make_shared<PicturePlace::Counts>();
  std::mutex mu;
  bool cannot_start_told = false;
};

DecodeJob decode_job(const PictureJob& job) {
  DecodeJob out;
  switch (job.kind) {
    case PictureJob::Kind::kThumbnail: out.work = DecodeWork::kThumbnail; break;
    case PictureJob::Kind::kPixels: out.work = DecodeWork::kPixels; break;
    case PictureJob::Kind::kBitmap: out.work = DecodeWork::kDibV5; break;
  }
  out.input = job.clipboard_bitmap ? DecodeInput::kBitmap : DecodeInput::kPicture;
  out.format = job.format;
  out.thumbnail_bound = job.thumbnail_bound;
  out.filtered_png = job.filtered_png;
  return out;
}

// The output a first run may write, fixed before it starts: the largest
// its work gives within the small lane (a thumbnail of its bound), or the
// part of the lane's allowance its work's results take beside what
// decoding them holds (whole pixels: about as much again; a bitmap decoded
// in place: little).
std::uint64_t first_output(const DecodeJob& job, std::uint64_t allowance) {
  switch (job.work) {
    case DecodeWork::kThumbnail:
      return std::min(allowance, std::uint64_t{job.thumbnail_bound} * job.thumbnail_bound * 4);
    case DecodeWork::kPixels: return allowance / 2;
    case DecodeWork::kDibV5: return allowance / 4 * 3;
    case DecodeWork::kEscape: break;
  }
  return 0;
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

// The first run with `small` of allowance, a work that costs more than
// `budget` refused.
detail::FirstRun first_run_with(const DecoderSetup& setup, std::uint64_t small, std::uint64_t budget,
                                image::ByteView picture, const PictureJob& asked) {
  DecodeJob job = decode_job(asked);
  job.lane_memory = small;
  job.lane_work = small;
  detail::FirstRun out;
  Result<DecoderRun> run = run_decoder(setup, picture, limited_job(job, picture.size(), first_output(job, small)));
  if (!run) {
    out.done = run.error();
  } else if (run->verdict.fits) {
    out.done = received(std::move(*run));
  } else if (run->verdict.memory > budget) {
    // Its own figures, read by the decoding libraries, are its share of
    // the budget: one that needs more than the whole budget is refused.
    out.done = Error::invalid_argument("picture needs " + std::to_string(run->verdict.memory) +
                                       " bytes to decode, more than the picture budget");
  } else {
    out.memory = run->verdict.memory;
    out.work = run->verdict.work;
    out.output = run->verdict.output;
  }
  return out;
}

Result<ReceivedPicture> second_run_with(const DecoderSetup& setup, image::ByteView picture, const PictureJob& asked,
                                        const detail::FirstRun& first) {
  DecodeJob job = decode_job(asked);
  job.lane_memory = first.memory;
  job.lane_work = first.work;
  Result<DecoderRun> run = run_decoder(setup, picture, limited_job(job, picture.size(), first.output));
  if (!run) return run.error();
  if (!run->verdict.fits) return Error::corrupt("picture decoder read another cost the second time");
  return received(std::move(*run));
}

// Both runs, one after the other on the calling thread.
Result<ReceivedPicture> both_runs(const DecoderSetup& setup, std::uint64_t small, std::uint64_t budget,
                                  image::ByteView picture, const PictureJob& job) {
  detail::FirstRun first = first_run_with(setup, small, budget, picture, job);
  if (first.done) return std::move(*first.done);
  return second_run_with(setup, picture, job, first);
}

// Tells once that the decoder cannot start, until one starts again: the
// log gets the error, the user a notice.
void report_start(AppHandle app, const Error* cannot_start) {
  PicturesState& seat = app.state.module_state<PicturesState>();
  {
    std::lock_guard lock(seat.mu);
    const bool told = std::exchange(seat.cannot_start_told, cannot_start != nullptr);
    if (cannot_start == nullptr || told) return;
  }
  log::get("pictures").error("{}", cannot_start->detail());
  emit_notice(app.shell, "Не удаётся открывать картинки: " + cannot_start->detail());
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
  setup.report_start = [app](const Error* cannot_start) { report_start(app, cannot_start); };
  return setup;
}

}  // namespace

PicturePlace::PicturePlace(PicturePlace&& other) noexcept
    : counts_(std::move(other.counts_)), key_(std::move(other.key_)) {}

PicturePlace& PicturePlace::operator=(PicturePlace&& other) noexcept {
  if (this != &other) {
    release();
    counts_ = std::move(other.counts_);
    key_ = std::move(other.key_);
  }
  return *this;
}

PicturePlace::~PicturePlace() { release(); }

void PicturePlace::release() {
  if (!counts_) return;
  std::lock_guard lock(counts_->mu);
  auto it = counts_->held.find(key_);
  if (it != counts_->held.end() && --it->second == 0) counts_->held.erase(it);
  counts_.reset();
}

PictureSender sender_of(const transport::Origin& origin) {
  if (origin.remote) return PictureSender{"address " + origin.remote->ip.to_string(), true};
  // Through the relay an envelope is taken only from the device the relay
  // names, which is then its sender.
  return PictureSender{"device " + origin.sender.value_or(std::string()), true};
}

PictureSender answer_from(std::string_view device_id) {
  return PictureSender{"answer of " + std::string(device_id), true};
}

std::optional<PicturePlace> admit_picture(AppHandle app, PictureSender sender) {
  std::shared_ptr<PicturePlace::Counts> counts = app.state.module_state<PicturesState>().places;
  {
    std::lock_guard lock(counts->mu);
    std::size_t& held = counts->held[sender.key];
    if (sender.bounded && held >= kMaxPicturesPerSender) {
      if (held == 0) counts->held.erase(sender.key);
      return std::nullopt;
    }
    ++held;
  }
  return PicturePlace(std::move(counts), std::move(sender.key));
}

namespace detail {

FirstRun first_run(AppHandle app, image::ByteView picture, const PictureJob& job) {
  return first_run_with(setup_of(app), app.runtime.small_picture_bytes(), app.runtime.picture_budget_bytes(), picture,
                        job);
}

Result<ReceivedPicture> second_run(AppHandle app, image::ByteView picture, const PictureJob& job,
                                   const FirstRun& first) {
  return second_run_with(setup_of(app), picture, job, first);
}

}  // namespace detail

asio::awaitable<Result<ReceivedPicture>> decode_received_picture(AppHandle app, PicturePlace place,
                                                                 image::ByteView picture, PictureJob job) {
  auto as_it_is = [](Result<ReceivedPicture> outcome) { return outcome; };
  co_return co_await decode_received_picture(app, std::move(place), picture, job, std::move(as_it_is));
}

asio::awaitable<Result<ReceivedPicture>> decode_local_picture(AppHandle app, image::ByteView picture, PictureJob job) {
  PicturePlace place = *admit_picture(app, PictureSender{std::string(kThisDevice), false});
  co_return co_await decode_received_picture(app, std::move(place), picture, job);
}

Result<ReceivedPicture> decode_picture_here(AppHandle app, image::ByteView picture, PictureJob job) {
  return both_runs(setup_of(app), app.runtime.small_picture_bytes(), app.runtime.picture_budget_bytes(), picture, job);
}

Result<ReceivedPicture> decode_picture_alone(const std::string& program, image::ByteView picture, PictureJob job) {
  const RuntimeOptions defaults;
  const DecoderSetup setup{program, product_timings().picture_decode_limit};
  return both_runs(setup, defaults.small_picture_bytes, defaults.picture_budget_bytes, picture, job);
}

std::string decoder_program(const ServiceOptions& options) {
  if (!options.picture_decoder.empty()) return options.picture_decoder;
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // None to be found: a name alone would be looked for on PATH.
  if (ec) return std::string();
  return (self.parent_path() / kDecoderProgramName).string();
}

}  // namespace qf::app::pictures
