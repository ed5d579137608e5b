// A shared appearance from another member: the newer stamp wins, and no
// stamp can claim the future.
#include <gtest/gtest.h>

#include <string>

#include "app/groups/groups.h"
#include "support/test_clock.h"
#include "support/test_device.h"

namespace qf::test {
namespace {

// Stamps further ahead than the clocks' allowance count as now, the one a
// member sends and the one held alike; so a look stamped years ahead is
// replaced by the next one anyone sets.
TEST(SharedAppearanceStamp, AStampFarAheadCountsAsNow) {
  TestRuntime rt;
  TestClock wall;
  TestDevice d{rt, kIdA, "A", short_timings(), wall.clock()};
  {
    auto config = d.state->config.lock();
    config->appearance_group = "g";
    config->appearance = "mine";
    config->appearance_at = 1;
  }
  const UnixMillis t0 = 1'800'000'000'000;
  constexpr UnixMillis kYear = 365ull * 86'400'000ull;
  const UnixMillis allowance = app::groups::kPrefsClockAllowanceMs;
  struct Case {
    UnixMillis now;
    std::uint64_t at;
    std::string look;
    std::string kept;
    std::uint64_t kept_at;
    const char* why;
  };
  const Case cases[] = {
      {t0, t0 + 10 * kYear, "future", "future", t0, "a stamp ten years ahead is taken as now"},
      {t0 + 1'000, t0 + 500, "later", "later", t0 + 500, "so a later look replaces it"},
      {t0 + 2'000, t0 + 2'000 + allowance, "ahead", "ahead", t0 + 2'000 + allowance,
       "a stamp ahead by the allowance stays as it is"},
      {t0 + 3'000, t0 + 3'000 + allowance + 1, "beyond", "ahead", t0 + 2'000 + allowance,
       "one a millisecond further counts as now: older than the held one"},
      {t0 + 4'000, UINT64_MAX, "the end of time", "ahead", t0 + 2'000 + allowance, "the largest stamp too"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    wall.set(c.now);
    app::groups::handle_prefs(d.handle(), "g", kIdB, c.at, c.look);
    const auto config = d.state->config.snapshot();
    EXPECT_EQ(config.appearance, c.kept);
    EXPECT_EQ(config.appearance_at, c.kept_at);
  }

  // A look held from before, stamped far ahead, gives way too.
  d.state->config.lock()->appearance_at = t0 + 100 * kYear;
  wall.set(t0 + 5'000);
  app::groups::handle_prefs(d.handle(), "g", kIdB, t0 + 5'001, "honest");
  EXPECT_EQ(d.state->config.snapshot().appearance, "honest");
}

}  // namespace
}  // namespace qf::test
