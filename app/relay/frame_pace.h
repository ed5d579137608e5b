// How long a frame from the relay may take to arrive once its first byte
// is there.
//
// Between frames the relay may stay silent as long as the keep-alive rule
// allows (Timings::relay_silence, or relay_silence_first before its first
// ack). Inside a frame its bytes must keep moving: no gap between two of
// them longer than that same silence, on average at least one MiB per
// Timings::relay_frame_per_mib counted from the frame's first byte (with
// one silence of slack, so a short frame has the whole gap), and the whole
// frame within Timings::relay_frame_limit. While a frame is read nothing
// else from the relay is (no answer, no keep-alive), so a relay that sends
// a frame's bytes a few at a time must be left as one that fell silent:
// otherwise it holds every request through it up for as long as it likes.
//
// Thread safety: a plain value; the connection's read loop and its watch
// share it on the connection's strand.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace qf::app::relay {

class FramePace {
 public:
  using Clock = std::chrono::steady_clock;

  // The frame's first byte is there at `start`; `gap` is the silence the
  // keep-alive rule allows now.
  FramePace(Clock::time_point start, Clock::duration gap, std::chrono::milliseconds per_mib,
            Clock::duration whole)
      : start_(start), last_(start), gap_(gap), per_mib_(per_mib), whole_(whole) {}

  // `bytes` more of the frame arrived at `at`.
  void arrived(Clock::time_point at, std::uint64_t bytes) {
    last_ = std::max(last_, at);
    received_ += bytes;
  }

  // The instant the frame counts as stalled if no more of it came by then.
  Clock::time_point deadline() const {
    const Clock::time_point by_gap = last_ + gap_;
    const Clock::time_point by_rate = start_ + gap_ + credit();
    const Clock::time_point by_whole = start_ + whole_;
    return std::min({by_gap, by_rate, by_whole});
  }

  bool stalled_at(Clock::time_point now) const { return now >= deadline(); }

 private:
  static constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  // No frame is near this size (the wire's limit is 257 MiB), nor a frame
  // limit near this long: they keep the sums below in range whatever the
  // periods.
  static constexpr std::uint64_t kMostMiB = std::uint64_t{1} << 20;
  static constexpr std::uint64_t kMostCreditMs = std::uint64_t{30} * 86'400'000;

  // The time the bytes received so far earn at the least rate.
  std::chrono::milliseconds credit() const {
    const std::uint64_t per_mib = static_cast<std::uint64_t>(std::max<std::int64_t>(per_mib_.count(), 0));
    const std::uint64_t whole_mib = std::min(received_ / kMiB, kMostMiB);
    const std::uint64_t rest = received_ % kMiB;
    const std::uint64_t ms = std::min(whole_mib * per_mib + rest * per_mib / kMiB, kMostCreditMs);
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  }

  Clock::time_point start_;
  Clock::time_point last_;
  Clock::duration gap_;
  std::chrono::milliseconds per_mib_;
  Clock::duration whole_;
  std::uint64_t received_ = 0;
};

}  // namespace qf::app::relay
