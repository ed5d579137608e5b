#include "core/time/time_text.h"

#include <gtest/gtest.h>

namespace {

TEST(UtcTimeHms, FormatsUtcTimeOfDay) {
  struct Case {
    qf::UnixMillis ms;
    const char* expected;
  };
  constexpr qf::UnixMillis kDay = 86'400'000;
  const Case cases[] = {
      {0, "00-00-00"},
      {20'000 * kDay + 5'000, "00-00-05"},         // five seconds after midnight
      {20'001 * kDay - 1'000, "23-59-59"},         // one second before midnight
      {20'001 * kDay - 1, "23-59-59"},             // milliseconds are cut, not rounded
      {13 * 3'600'000 + 7 * 60'000 + 9'999, "13-07-09"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(qf::utc_time_hms(c.ms), c.expected);
  }
}

}  // namespace
