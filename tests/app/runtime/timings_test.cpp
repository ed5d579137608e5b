/*
 * Pins the timing values the program ships with and the rules for overriding them from JSON text.
 * Overrides are laid over a base set: a key is a field's name with "_ms" added, its value is in
 * milliseconds, and fields not named keep the base value. Input that breaks a rule gives an error
 * result instead of timings.
 */
#include "app/runtime/timings.h"

#include <gtest/gtest.h>

namespace qf::app {
namespace {

TEST(Timings, ProductValues) {
  const Timings& t = product_timings();
  EXPECT_EQ(t.presence_period, milliseconds(15'000));
  EXPECT_EQ(t.relay_idle_period, milliseconds(30'000));
  EXPECT_EQ(t.relay_backoff_first, milliseconds(2'000));
  EXPECT_EQ(t.relay_backoff_max, milliseconds(60'000));
  EXPECT_EQ(t.relay_backoff_reset, milliseconds(60'000));
  EXPECT_EQ(t.relay_connect_limit, milliseconds(10'000));
  EXPECT_EQ(t.relay_tls_limit, milliseconds(10'000));
  EXPECT_EQ(t.relay_login_limit, milliseconds(15'000));
  EXPECT_EQ(t.relay_silence_first, milliseconds(200'000));
  EXPECT_EQ(t.relay_silence, milliseconds(50'000));
  EXPECT_EQ(t.relay_frame_limit, milliseconds(600'000));
  EXPECT_EQ(t.relay_keepalive, milliseconds(20'000));
  EXPECT_EQ(t.relay_write_limit, milliseconds(120'000));
  EXPECT_EQ(t.account_sync_period, milliseconds(60'000));
  EXPECT_EQ(t.update_first_delay, milliseconds(25'000));
  // Six hours: 6 x 3,600 x 1,000 = 21,600,000 ms.
  EXPECT_EQ(t.update_period, milliseconds(21'600'000));
  EXPECT_EQ(t.update_check_limit, milliseconds(10'000));
  EXPECT_EQ(t.update_download_limit, milliseconds(900'000));
  EXPECT_EQ(t.install_exit_delay, milliseconds(800));
  EXPECT_EQ(t.discovery_retry_pause, milliseconds(10'000));
  // The tool server waits longer than the longest method (300 s).
  EXPECT_EQ(t.mcp_connect_limit, milliseconds(2'000));
  // 330 s leaves 30 s beyond the 300 s of the longest method; raise both together.
  EXPECT_EQ(t.mcp_receive_limit, milliseconds(330'000));
}

TEST(Timings, OverridesReplaceOnlyWhatTheyName) {
  auto t = with_timing_overrides(product_timings(), R"({"presence_period_ms": 200, "update_first_delay_ms": 50})");
  // Must stop the test on failure, since *t is read below; the error is read only when there is
  // one.
  ASSERT_TRUE(t) << t.error().detail();
  Timings expected = product_timings();
  expected.presence_period = milliseconds(200);
  expected.update_first_delay = milliseconds(50);
  // Compared with a full copy in which just two fields differ, so a change that spills into
  // another field shows.
  EXPECT_EQ(*t, expected);
  auto bridge = with_timing_overrides(product_timings(), R"({"mcp_receive_limit_ms": 300, "mcp_connect_limit_ms": 20})");
  ASSERT_TRUE(bridge) << bridge.error().detail();
  EXPECT_EQ(bridge->mcp_receive_limit, milliseconds(300));
  EXPECT_EQ(bridge->mcp_connect_limit, milliseconds(20));
  // An object without keys is valid and leaves the base as it was.
  auto empty = with_timing_overrides(product_timings(), "{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, product_timings());
}

TEST(Timings, RefusesWhatWouldBreakALoop) {
  struct Case {
    const char* json;
    const char* why;
  };
  // Most cases use a key accepted above with 200, so the value alone causes the refusal. The upper
  // bound is 30 x 86,400,000 = 2,592,000,000 ms; the case goes one past it.
  const Case cases[] = {
      {R"({"presence_ms": 5})", "unknown key (a typo must not pass silently)"},
      {R"({"presence_period_ms": 0})", "zero would make the loop spin"},
      {R"({"presence_period_ms": -5})", "negative"},
      {R"({"presence_period_ms": 1.5})", "not whole milliseconds"},
      {R"({"presence_period_ms": "5"})", "a string"},
      {R"({"presence_period_ms": 2592000001})", "beyond thirty days"},
      {R"({"presence_period_ms": 5, "presence_period_ms": 6})", "repeated key"},
      {R"([5])", "not an object"},
      {R"({"presence_period_ms": 5)", "not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto t = with_timing_overrides(product_timings(), c.json);
    // Ends the whole test at the first input accepted, because error() below needs a failed
    // result.
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().code(), Error::Code::kInvalidArgument);
  }
}

}  // namespace
}  // namespace qf::app
