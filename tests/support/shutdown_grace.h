// How long a test device's shutdown waits for its tasks.
#pragma once

#include <chrono>

namespace qf::test {

// Bounds only a task that ignores its cancellation: past it the runtime
// stops hard, and frames parked in a wait are then never freed, which the
// leak checker reports. A loaded machine can take a while to unwind.
inline constexpr std::chrono::milliseconds kShutdownGrace{10'000};

}  // namespace qf::test
