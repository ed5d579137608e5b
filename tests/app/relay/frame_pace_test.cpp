// When a frame from the relay counts as stalled: the gap between its bytes,
// the least rate from its first byte, and the whole frame's limit, on a
// stepped clock.
#include "app/relay/frame_pace.h"

#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace qf::app::relay {
namespace {

using namespace std::chrono_literals;
using Clock = FramePace::Clock;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

TEST(FramePace, DeadlineFollowsTheBytes) {
  struct Arrival {
    std::chrono::milliseconds at;  // after the first byte
    std::uint64_t bytes;
  };
  // The expected deadline is the earliest of three bounds: the last arrival plus `gap`, `gap` plus
  // `per_mib` scaled by the bytes so far, and `whole`.
  struct Case {
    std::chrono::milliseconds gap;
    std::chrono::milliseconds per_mib;
    std::chrono::milliseconds whole;
    std::vector<Arrival> arrivals;
    std::chrono::milliseconds deadline;  // after the first byte
    const char* why;
  };
  // In the row with a KiB every 40 s, 1 MiB and 7 KiB earn 256 s + 1.75 s on top of the 50 s gap,
  // so 307.75 s comes before the gap's 280 s + 50 s. In the second row 20 bytes earn 4.88 ms,
  // expected as 4 ms: the credit is cut down to whole milliseconds.
  const Case cases[] = {
      {50s, 256s, 600s, {}, 50s, "nothing more: one gap"},
      {50s, 256s, 600s, {{20s, 10}, {40s, 10}}, 50s + 4ms,
       "a few bytes now and then, each within the gap, earn nearly nothing: the rate ends it"},
      {50s, 256s, 600s, {{1s, kMiB}}, 51s, "a MiB at once: a gap after it, within what the rate allows"},
      {50s, 256s, 600s, {{1s, kMiB}, {100s, 1}}, 150s, "a late byte within the gap moves the gap on"},
      {50s,
       256s,
       600s,
       {{1s, kMiB}, {40s, 1024}, {80s, 1024}, {120s, 1024}, {160s, 1024}, {200s, 1024}, {240s, 1024}, {280s, 1024}},
       307'750ms,
       "a KiB every 40 s after a quick MiB: the rate's bound comes before the gap's"},
      {50s, 256s, 600s, {{10s, 100 * kMiB}}, 60s, "plenty of credit: the gap"},
      {50s, 256s, 600s, {{10s, 100 * kMiB}, {590s, 1}}, 600s, "the whole frame's limit"},
      {50s, 1s, 600s, {{1s, kMiB / 2}, {2s, kMiB / 2}}, 51s, "the rate counts every MiB and part of one"},
      {50s, 256s, 600s, {{-5s, 1}}, 50s, "an arrival dated before the last one moves nothing back"},
  };
  // An hour past the clock's zero, so the arrival dated 5 s before the start is still a positive
  // time.
  const Clock::time_point start{std::chrono::hours(1)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FramePace pace(start, c.gap, c.per_mib, c.whole);
    for (const auto& a : c.arrivals) pace.arrived(start + a.at, a.bytes);
    EXPECT_EQ(pace.deadline() - start, Clock::duration(c.deadline));
    // The deadline itself already counts as stalled; one millisecond earlier does not.
    EXPECT_FALSE(pace.stalled_at(pace.deadline() - 1ms));
    EXPECT_TRUE(pace.stalled_at(pace.deadline()));
  }
}

TEST(FramePace, HugeFiguresStayInRange) {
  const Clock::time_point start{std::chrono::hours(1)};
  // Thirty days per MiB times about 2^44 MiB does not fit in 64 bits of milliseconds: a plain
  // product would wrap and could put the deadline before the start.
  FramePace pace(start, 50s, std::chrono::milliseconds(30ull * 86'400'000), std::chrono::hours(24 * 30));
  pace.arrived(start + 1s, ~std::uint64_t{0});
  EXPECT_GT(pace.deadline(), start);
  EXPECT_LE(pace.deadline(), start + std::chrono::hours(24 * 30));
}

}  // namespace
}  // namespace qf::app::relay
