// What the control method tests share: one device with a set clock whose
// methods are called through the dispatcher, and the reply as compact JSON
// with sorted keys (the form the channel writes).
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/control/methods.h"
#include "support/json_text.h"
#include "support/test_clock.h"
#include "support/test_device.h"

namespace qf::test {

// 32 zero bytes in the form groups store their key.
inline constexpr const char* kZeroKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

class ControlMethodTest : public ::testing::Test {
 protected:
  // The method's outcome for parameters written as JSON ("" for none).
  app::control::ControlOutcome call(std::string_view method, std::string_view params = {},
                                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (params.empty()) return runtime.run(app::control::dispatch_control_method(device.handle(), method, nullptr), limit);
    const json::Value p = parse_json(params);
    return runtime.run(app::control::dispatch_control_method(device.handle(), method, &p), limit);
  }
  // The result as the channel writes it; the error text when it failed.
  std::string result_of(std::string_view method, std::string_view params = {}) {
    auto outcome = call(method, params);
    if (!outcome) return "error: " + outcome.error();
    return json::to_compact_sorted(*outcome);
  }

  TestRuntime runtime;
  TestClock clock;
  TestDevice device{runtime, kIdA, "Alpha", short_timings(), clock.clock()};
};

}  // namespace qf::test
