// Pictures other devices sent, decoded where a fault reaches nothing: in a
// decoder process of their own, one run per picture, started from this
// program's own files (the program "quillfern-decoder" beside it). Once a
// run is over, the next picture's decoder is started ahead and waits for
// it (decoder_spares.h), so that a picture does not wait for its start.
//
// A run gets the picture through a sealed memfd and nothing of the device:
// an empty environment, no descriptor of the data folder, no socket. Before
// it reads the picture it sets its kernel memory limit, no_new_privs and a
// seccomp filter (app/platform/sandbox.h). The device reads back only a
// verdict and results through a second memfd, and checks them: sizes, the
// pixel cap, places inside the output (decoder_run.h).
//
// Lanes. Every picture first takes a turn on the small-picture lane, where
// a run with the small lane's allowance (RuntimeOptions::
// small_picture_bytes of memory and of pixels walked) reads the header with
// the decoding libraries themselves and, when the work fits, does it at
// once. A picture that costs more comes back with its cost and takes a turn
// on the large-picture lane, holding that much of the pixel budget while a
// second run with that allowance does the work; one that costs more than
// the whole budget is refused. The kernel limit of each run is its
// allowance, its picture and a fixed margin, so whatever a picture claims,
// the process tree stays within the picture budget, the small lane and
// that margin. Both lanes take pictures in turns between the devices that
// sent them (app/runtime/blocking.h).
//
// A decoder that dies (at its limit, in a crash, killed) or runs past
// Timings::picture_decode_limit costs its picture only: the picture is
// refused as one that does not decode, and the next one gets a fresh run.
// When the device quits, every run under way is killed.
//
// Errors: kCancelled when the device quit meanwhile (the caller ends as for
// a job shutdown dropped); any other error is a picture that does not
// decode, with the decoders' own text where they gave one: kInvalidArgument
// when its header is refused (or the work needs more than the whole
// budget), kCorrupt when its pixels are, or the decoder died or misbehaved,
// kIo when no decoder could be started.
//
// Thread safety: decode_received_picture may run for any number of
// pictures at once, on the device's runtime. `picture` must stay valid and
// unchanged until the awaitable completes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <type_traits>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "app/image/image.h"
#include "app/runtime/blocking.h"
#include "app/runtime/runtime.h"
#include "core/result.h"

namespace qf::app::pictures {

// What to make of a received picture.
struct PictureJob {
  enum class Kind {
    kThumbnail,  // its thumbnail and size (a chat picture's preview)
    kPixels,     // the picture whole as RGBA (a chat picture copied)
    kBitmap,     // a PNG's bitmap for the clipboard (an image clip placed)
  };
  Kind kind = Kind::kThumbnail;
  // kThumbnail: the thumbnail's bound; kBitmap: the history thumbnail's,
  // 0 for none.
  std::uint32_t thumbnail_bound = image::kThumbnailBound;
  // kBitmap: also the PNG as the clipboard serves it (only the chunks that
  // decide how it looks; a colour profile past the decoders' limit left
  // out).
  bool filtered_png = false;
};

struct ReceivedPicture {
  image::ImageSize size;  // the picture's own size
  std::optional<image::Image> thumbnail;
  std::optional<image::Image> pixels;
  std::optional<image::Bytes> bitmap;  // DIBV5
  std::optional<image::Bytes> png;
  // The PNG as the clipboard serves it is the picture's bytes as they were
  // sent (png is none): the caller uses its own.
  bool png_as_sent = false;
};

namespace detail {

// The first run, with the small lane's allowance: its outcome when the
// work fit (or the picture was refused, or needs more than the whole
// budget); otherwise what the second run needs.
struct FirstRun {
  std::optional<Result<ReceivedPicture>> done;
  std::uint64_t memory = 0;
  std::uint64_t work = 0;
};
FirstRun first_run(AppHandle app, image::ByteView picture, const PictureJob& job);
// The second run, on the large lane, with the cost the first one read.
Result<ReceivedPicture> second_run(AppHandle app, image::ByteView picture, const PictureJob& job,
                                   std::uint64_t memory, std::uint64_t work);

}  // namespace detail

// Decodes `picture`, which the device `sender` handed over, and passes the
// outcome to `then` on the same lane thread, in the same turn: what is done
// with a picture (its chat item stored, its clip placed) keeps to the
// picture lanes, and never fills the blocking pool that text clips and
// files wait on. `then` returns a value (not void); it may throw, and
// whatever it throws reaches the caller.
template <class Then, class R = std::invoke_result_t<Then&, Result<ReceivedPicture>>>
asio::awaitable<R> decode_received_picture(AppHandle app, std::string sender, image::ByteView picture,
                                           PictureJob job, Then then) {
  // The result of the first lane's job: `then`'s, or the second run's need.
  using Step = std::variant<R, std::pair<std::uint64_t, std::uint64_t>>;
  auto small_job = [app, picture, job, &then]() -> Step {
    detail::FirstRun first = detail::first_run(app, picture, job);
    if (first.done) return Step(std::in_place_index<0>, then(std::move(*first.done)));
    return Step(std::in_place_index<1>, first.memory, first.work);
  };
  Step step = co_await on_small_picture_lane(app.runtime, sender, std::move(small_job));
  if (step.index() == 0) co_return std::get<0>(std::move(step));
  const auto [memory, work] = std::get<1>(step);
  auto large_job = [app, picture, job, memory = memory, work = work, &then]() -> R {
    return then(detail::second_run(app, picture, job, memory, work));
  };
  co_return co_await on_large_picture_lane(app.runtime, sender, memory, std::move(large_job));
}

// The outcome itself, for callers that use it off the lanes.
asio::awaitable<Result<ReceivedPicture>> decode_received_picture(AppHandle app, std::string sender,
                                                                 image::ByteView picture, PictureJob job);

// decode_received_picture waited for on the calling thread, for a
// synchronous body on the blocking pool (never a network thread).
Result<ReceivedPicture> decode_received_picture_blocking(AppHandle app, std::string sender,
                                                         image::ByteView picture, PictureJob job);

// The decoder program a device runs: ServiceOptions::picture_decoder when
// given, else "quillfern-decoder" beside this program's executable, else
// the one this build made.
std::string decoder_program(const ServiceOptions& options);

}  // namespace qf::app::pictures
