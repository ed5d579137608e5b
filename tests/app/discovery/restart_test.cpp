// The restart rules of a run, driven with set clock readings and address
// lists: each step is one pass of the run loop.
#include <gtest/gtest.h>

#include "app/discovery/discovery.h"

namespace qf::app::discovery {
namespace {

using namespace std::chrono_literals;
using Ips = std::vector<std::string>;

struct Step {
  std::chrono::nanoseconds mono;  // monotonic reading at this pass
  std::chrono::nanoseconds wall;  // wall reading at this pass
  Ips ips;
  std::optional<std::string_view> want;
};

struct Case {
  const char* why;
  std::vector<Step> steps;
};

constexpr auto kWall0 = std::chrono::nanoseconds(1'700'000'000'000'000'000);
const Ips kHome = {"192.168.1.4", "10.0.0.2"};

TEST(RestartWatch, EndsRunsForTheRightReasons) {
  const std::vector<Case> cases = {
      {"quiet passes", {{2s, kWall0 + 2s, kHome, std::nullopt}, {4s, kWall0 + 4s, kHome, std::nullopt}}},
      {"wall clock a minute ahead", {{2s, kWall0 + 62s, kHome, kWokeFromSleep}}},
      {"wall clock 10 s ahead is within the lead", {{2s, kWall0 + 12s, kHome, std::nullopt}}},
      {"wall clock just over the lead", {{2s, kWall0 + 12s + 100ns, kHome, kWokeFromSleep}}},
      {"wall clock set back counts as no gap",
       {{2s, kWall0 - 3600s, kHome, std::nullopt}, {4s, kWall0 - 3598s, kHome, std::nullopt}}},
      {"process stopped for 20 s", {{20s, kWall0 + 20s, kHome, kWokeFromSleep}}},
      {"gaps are measured from the previous pass, not the start",
       {{14s, kWall0 + 14s, kHome, std::nullopt}, {28s, kWall0 + 28s, kHome, std::nullopt}}},
      {"ranking change is a network change", {{2s, kWall0 + 2s, {"10.0.0.2", "192.168.1.4"}, kNetworkChanged}}},
      {"new address", {{2s, kWall0 + 2s, {"192.168.1.4", "10.0.0.2", "10.0.0.3"}, kNetworkChanged}}},
      {"list empties without restart, comes back with one",
       {{2s, kWall0 + 2s, {}, std::nullopt},
        {4s, kWall0 + 4s, {}, std::nullopt},
        {6s, kWall0 + 6s, kHome, kNetworkChanged}}},
      {"refresh after 600 s with an unchanged list",
       {{10s, kWall0 + 10s, kHome, std::nullopt},
        // Readings every 10 s up to just past 600 s.
        {600s, kWall0 + 600s, kHome, std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Timing timing;
    // A long refresh step would read as a sleep; widen the gap for that case only.
    if (std::string_view(c.why).starts_with("refresh")) timing.sleep_gap = 1000s;
    RestartWatch watch(timing, 0s, kWall0, kHome);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      EXPECT_EQ(watch.check(s.mono, s.wall, [&] { return s.ips; }), s.want);
    }
  }
}

TEST(RestartWatch, PeriodicRefreshOnlyWithAnUnchangedList) {
  RestartWatch watch(Timing{}, 0s, kWall0, kHome);
  std::chrono::nanoseconds t = 0s;
  std::optional<std::string_view> reason;
  while (!reason && t < 700s) {
    t += 2s;
    reason = watch.check(t, kWall0 + t, [] { return kHome; });
  }
  EXPECT_EQ(reason, kPeriodicRefresh);
  EXPECT_EQ(t, 602s);

  // The pass on which the list empties only takes the empty list as the new
  // snapshot; the next pass finds it unchanged and refreshes.
  RestartWatch emptied(Timing{}, 0s, kWall0, kHome);
  for (t = 2s; t <= 598s; t += 2s) ASSERT_EQ(emptied.check(t, kWall0 + t, [] { return kHome; }), std::nullopt);
  EXPECT_EQ(emptied.check(600s, kWall0 + 600s, [] { return Ips{}; }), std::nullopt);
  EXPECT_EQ(emptied.check(602s, kWall0 + 602s, [] { return Ips{}; }), kPeriodicRefresh);
}

TEST(RestartWatch, AddressesAreNotReadWhenTheClocksAlreadyDecided) {
  RestartWatch watch(Timing{}, 0s, kWall0, kHome);
  int reads = 0;
  EXPECT_EQ(watch.check(30s, kWall0 + 30s, [&] { ++reads; return kHome; }), kWokeFromSleep);
  EXPECT_EQ(reads, 0);
}

}  // namespace
}  // namespace qf::app::discovery
