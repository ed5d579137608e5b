// Pictures other devices sent, decoded where a fault reaches nothing: in a
// decoder process of their own, one run per picture, started from this
// program's own files (the program "quillfern-decoder" beside it).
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
// decode, with the decoders' own text where they gave one.
//
// Thread safety: decode_received_picture may run for any number of
// pictures at once, on the device's runtime. `picture` must stay valid and
// unchanged until the awaitable completes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/image/image.h"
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
};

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
