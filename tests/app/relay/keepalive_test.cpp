// When the relay writer owes a keep-alive: stepped through an injected
// clock, each row a sequence of what happened and when.
#include <gtest/gtest.h>

#include "app/relay/keepalive.h"

namespace qf::test {
namespace {

using app::relay::KeepAliveRule;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

TEST(KeepAliveRule, DueAfterAPeriodWithoutAFrameReceived) {
  const auto t0 = KeepAliveRule::Clock::time_point{} + 1000s;
  struct Step {
    enum class Kind { kReceived, kSent, kAsk } kind;
    milliseconds at;
    bool due = false;  // kAsk: the expected answer
  };
  using K = Step::Kind;
  struct Case {
    const char* why;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"one is owed right after the login, before anything was written",
       {{K::kAsk, 0ms, true}, {K::kReceived, 0ms}, {K::kAsk, 1ms, true}}},
      {"after the first, a quiet relay is asked again one period later",
       {{K::kSent, 0ms}, {K::kAsk, 19'999ms, false}, {K::kAsk, 20'000ms, true}}},
      {"every frame received pushes the next one back",
       {{K::kSent, 0ms}, {K::kReceived, 15'000ms}, {K::kAsk, 20'000ms, false}, {K::kAsk, 34'999ms, false},
        {K::kAsk, 35'000ms, true}}},
      // What this device writes itself never counts: a busy device that
      // hears nothing still asks every period.
      {"a relay heard only before the last keep-alive is asked a period after it",
       {{K::kReceived, 0ms}, {K::kSent, 5'000ms}, {K::kAsk, 24'999ms, false}, {K::kAsk, 25'000ms, true}}},
      {"frames received out of order keep the latest",
       {{K::kSent, 0ms}, {K::kReceived, 10'000ms}, {K::kReceived, 4'000ms}, {K::kAsk, 29'999ms, false},
        {K::kAsk, 30'000ms, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    KeepAliveRule rule(20s);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.at.count());
      switch (step.kind) {
        case K::kReceived:
          rule.received(t0 + step.at);
          break;
        case K::kSent:
          rule.sent(t0 + step.at);
          break;
        case K::kAsk:
          EXPECT_EQ(rule.due_at(t0 + step.at), step.due);
          break;
      }
    }
  }
}

}  // namespace
}  // namespace qf::test
