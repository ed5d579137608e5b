// libFuzzer target for frame decoding. The input is split by the fuzzer's own
// bytes into a stream, the chunk sizes the stream hands it out in, and the
// reader's option. Properties beyond "no crash, no sanitizer report":
//  - decode_frame: an accepted frame encodes again, and that encoding
//    decodes to the same frame; a refusal has a display text;
//  - read_frame over the chunked stream agrees with decode_frame on the bytes
//    it consumed: both accept the same frame or both refuse;
//  - with the payload-refusing option, a payloadless kind never comes back
//    with a payload, and the option changes nothing else.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/frame_stream.h"
#include "fuzz/fuzz_support.h"
#include "support/run_coroutine.h"
#include "support/scripted_stream.h"

namespace {

using namespace qf;
using qf::fuzz::check;

crypto::ByteView view(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void check_decoded(const proto::FrameResult<proto::Frame>& frame) {
  if (!frame) {
    check(!frame.error().display().empty(), "a refused frame has a display text");
    return;
  }
  auto again = proto::encode_frame(*frame);
  check(again.has_value(), "an accepted frame encodes");
  auto back = proto::decode_frame(*again);
  check(back.has_value() && *back == *frame, "the encoding of an accepted frame decodes to it");
}

struct StreamRead {
  proto::FrameResult<proto::Frame> frame = proto::FrameError::bad_magic();
  std::size_t consumed = 0;
};

StreamRead read_chunked(const std::string& bytes, const std::vector<std::size_t>& cuts,
                        proto::ReadFrameOptions options) {
  test::ScriptedStream stream;
  for (std::string_view piece : qf::fuzz::pieces(bytes, cuts)) stream.add_data(std::string(piece));
  StreamRead out;
  test::run_coroutine([&]() -> asio::awaitable<void> {
    out.frame = co_await proto::read_frame(stream, options);
  });
  out.consumed = stream.consumed;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool refuse = in.ConsumeBool();
  const std::vector<std::size_t> cuts = qf::fuzz::take_cuts(in);
  const std::string bytes = in.ConsumeRemainingBytesAsString();

  auto whole = proto::decode_frame(view(bytes));
  check_decoded(whole);

  StreamRead plain = read_chunked(bytes, cuts, {});
  if (plain.frame) {
    auto same = proto::decode_frame(view(bytes.substr(0, plain.consumed)));
    check(same.has_value() && *same == *plain.frame, "read_frame and decode_frame accept the same frame");
  }
  if (whole) {
    check(plain.frame.has_value() && *plain.frame == *whole && plain.consumed == bytes.size(),
          "read_frame reads a whole frame that decode_frame accepts");
  }

  if (refuse) {
    StreamRead strict = read_chunked(bytes, cuts, {.refuse_unexpected_payload = true});
    if (strict.frame) {
      check(strict.frame->payload.empty() || !proto::is_payloadless(strict.frame->message),
            "no payload on a payloadless kind with the refusing option");
      check(plain.frame.has_value() && *strict.frame == *plain.frame, "the option refuses, never changes a frame");
    } else if (plain.frame) {
      check(strict.frame.error().kind() == proto::FrameError::Kind::kTooLarge &&
                proto::is_payloadless(plain.frame->message) && !plain.frame->payload.empty(),
            "the option refuses only a payload on a payloadless kind, as too large");
    }
    StreamRead bare = read_chunked(bytes, cuts, {.refuse_payload = true});
    if (bare.frame) {
      check(bare.frame->payload.empty() && plain.frame.has_value() && *bare.frame == *plain.frame,
            "a reader that refuses every payload reads only frames without one, unchanged");
    } else if (plain.frame && !plain.frame->payload.empty()) {
      check(bare.frame.error().kind() == proto::FrameError::Kind::kTooLarge && bare.consumed == proto::kFrameHeadBytes,
            "every payload is refused as too large, at the head");
    }
  }
  return 0;
}
