// Pictures, decoded where a fault reaches nothing: in a decoder process of
// their own, one run per picture, started from this program's own files
// (the program "quillfern-decoder" beside it). Once a
// run is over, the next picture's decoder is started ahead and waits for
// it (decoder_spares.h), so that a picture does not wait for its start.
//
// A run gets the picture through a sealed memfd and nothing of the device:
// an empty environment, no descriptor of the data folder, no socket. Before
// it reads the picture it sets its kernel limits, no_new_privs and a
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
// the whole budget is refused. Each run's output is fixed before it starts
// (the first run's by its work, the second's by what the first read), and
// the kernel limits of each run cover its memory and its output together
// (decoder_run.h): whatever a picture claims or its decoder does, the
// process tree stays within the picture budget, the small lane and a fixed
// margin per run.
//
// Turns. Both lanes take pictures in turns between their senders
// (app/runtime/blocking.h), where the sender is what it cannot choose
// (sender_of): the address of the direct connection a picture came on,
// whatever device id it names; the device the relay authenticated; the
// device this one asked for a catch-up. Devices that share an address
// share its turn. Each sender has at most kMaxPicturesPerSender pictures
// waiting or under way (admit_picture); past that a picture is refused at
// once. This device's own pictures take their turns as a sender of their
// own and are never refused.
//
// Every picture is decoded so, whoever sent or copied it: another device's,
// this computer's clipboard's (a program that copies a picture may hand
// over a file from anywhere), a file's, an agent's; the program itself
// holds no reading function of the decoding libraries. A work the user
// waits on synchronously on the blocking pool (a picture's preview as it
// is posted) or on the clipboard thread (another program's bitmap) runs its
// decoder on the calling thread instead of a lane: decode_picture_here,
// outside the turns and the budget (the user's own actions, one at a time),
// each run within its own allowance and limits all the same.
//
// A decoder that dies (at its limit, in a crash, killed) or runs past
// Timings::picture_decode_limit costs its picture only: the picture is
// refused as one that does not decode, and the next one gets a fresh run.
// When the device quits, every run under way is killed. A decoder that
// cannot start is this device's fault: the error says so (kIo), it is
// logged once and shown to the user once until a decoder starts again.
//
// Errors: kCancelled when the device quit meanwhile (the caller ends as for
// a job shutdown dropped); kIo when no decoder could be started (this
// device's fault: never a sender's picture's); any other error is a
// picture that does not decode, with the decoders' own text (made one
// line, escaped and cut): kInvalidArgument when its header is refused (or
// the work needs more than the whole budget), kCorrupt when its pixels
// are, or the decoder died or misbehaved.
//
// Thread safety: the decodes may run for any number of pictures at once, on
// the device's runtime. `picture` must stay valid and unchanged until the
// decode completes.
#pragma once

#include <cstdint>
#include <memory>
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
#include "app/transport/inbox.h"
#include "core/result.h"

namespace qf::app::pictures {

// What to make of a picture.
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
  // The format a file's name gives, which its bytes must then be (as
  // image::decode_image_as decodes them); kUnknown: the format their
  // leading bytes name.
  image::Format format = image::Format::kUnknown;
  // kPixels: the bytes are a bitmap block as another program put it on the
  // clipboard (image::decode_clipboard_dib), not a picture file.
  bool clipboard_bitmap = false;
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

// Who a picture's turns belong to: what its sender cannot choose. `key`
// names it in the lanes' turns; `bounded`: its pictures waiting or under
// way are bounded (another device's).
struct PictureSender {
  std::string key;
  bool bounded = true;
};

// The sender of a message that came in by `origin`: the address of the
// direct connection it came on (the envelope's, on a direct connection),
// whatever id the message names; else the device the relay authenticated.
PictureSender sender_of(const transport::Origin& origin);
// The sender of a catch-up answer from `device_id`, which this device chose
// to ask.
PictureSender answer_from(std::string_view device_id);

// The most pictures of one sender waiting or under way at once. A sender's
// own device sends each item as a request of its own, all at once: a few
// dozen photos posted together reach here together; past this they are
// refused and come back through the next catch-up.
inline constexpr std::size_t kMaxPicturesPerSender = 16;

// One of a sender's places among the pictures waiting or under way, held
// until it goes.
class PicturePlace {
 public:
  PicturePlace(PicturePlace&& other) noexcept;
  PicturePlace& operator=(PicturePlace&& other) noexcept;
  PicturePlace(const PicturePlace&) = delete;
  ~PicturePlace();
  const std::string& sender() const { return key_; }

  // What a device keeps of its senders' places (received.cpp).
  struct Counts;

 private:
  friend std::optional<PicturePlace> admit_picture(AppHandle app, PictureSender sender);
  void release();
  PicturePlace(std::shared_ptr<Counts> counts, std::string key) : counts_(std::move(counts)), key_(std::move(key)) {}
  std::shared_ptr<Counts> counts_;
  std::string key_;
};

// A place for one more picture of `sender`; none when it has
// kMaxPicturesPerSender waiting or under way already: the picture is then
// refused at once (transport::kTooManyRequests).
std::optional<PicturePlace> admit_picture(AppHandle app, PictureSender sender);

namespace detail {

// The first run, with the small lane's allowance: its outcome when the
// work fit (or the picture was refused, or needs more than the whole
// budget); otherwise what the second run needs.
struct FirstRun {
  std::optional<Result<ReceivedPicture>> done;
  std::uint64_t memory = 0;
  std::uint64_t work = 0;
  std::uint64_t output = 0;
};
FirstRun first_run(AppHandle app, image::ByteView picture, const PictureJob& job);
// The second run, on the large lane, with the cost and output the first
// one read.
Result<ReceivedPicture> second_run(AppHandle app, image::ByteView picture, const PictureJob& job,
                                   const FirstRun& first);

}  // namespace detail

// Decodes `picture`, which the sender of `place` handed over, and passes
// the outcome to `then` on the same lane thread, in the same turn: what is
// done with a picture (its chat item stored, its clip placed) keeps to the
// picture lanes, and never fills the blocking pool that text clips and
// files wait on. `then` returns a value (not void); it may throw, and
// whatever it throws reaches the caller.
template <class Then, class R = std::invoke_result_t<Then&, Result<ReceivedPicture>>>
asio::awaitable<R> decode_received_picture(AppHandle app, PicturePlace place, image::ByteView picture,
                                           PictureJob job, Then then) {
  // The result of the first lane's job: `then`'s, or the second run's need.
  using Step = std::variant<R, detail::FirstRun>;
  auto small_job = [app, picture, job, &then]() -> Step {
    detail::FirstRun first = detail::first_run(app, picture, job);
    if (first.done) return Step(std::in_place_index<0>, then(std::move(*first.done)));
    return Step(std::in_place_index<1>, std::move(first));
  };
  Step step = co_await on_small_picture_lane(app.runtime, place.sender(), std::move(small_job));
  if (step.index() == 0) co_return std::get<0>(std::move(step));
  const detail::FirstRun first = std::get<1>(std::move(step));
  auto large_job = [app, picture, job, &first, &then]() -> R { return then(detail::second_run(app, picture, job, first)); };
  co_return co_await on_large_picture_lane(app.runtime, place.sender(), first.memory, std::move(large_job));
}

// The outcome itself, for callers that use it off the lanes.
asio::awaitable<Result<ReceivedPicture>> decode_received_picture(AppHandle app, PicturePlace place,
                                                                 image::ByteView picture, PictureJob job);

// A picture of this device's own (a copy the user or an agent asked for, a
// history thumbnail): in the lanes' turns as a sender of its own, never
// refused; the waits hold no thread.
asio::awaitable<Result<ReceivedPicture>> decode_local_picture(AppHandle app, image::ByteView picture, PictureJob job);

// The same decoder runs on the calling thread, outside the lanes and their
// budget: for a work the user waits on where no lane can be awaited (the
// blocking pool, the clipboard thread).
Result<ReceivedPicture> decode_picture_here(AppHandle app, image::ByteView picture, PictureJob job);

// decode_picture_here without a device (the tool bridge, a process of its
// own): `program` decodes, with the product's allowances and deadline.
Result<ReceivedPicture> decode_picture_alone(const std::string& program, image::ByteView picture, PictureJob job);

// The decoder program a device runs: ServiceOptions::picture_decoder when
// given, else "quillfern-decoder" beside this program's executable.
std::string decoder_program(const ServiceOptions& options);

}  // namespace qf::app::pictures
