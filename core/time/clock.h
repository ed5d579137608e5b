// The one wall-clock source: Unix milliseconds. Code that needs "now" takes a
// Clock so tests can set the time; production uses system_clock().
#pragma once

#include <cstdint>
#include <functional>

namespace qf {

// Milliseconds since 1970-01-01 00:00 UTC; a clock set before that reads 0.
using UnixMillis = uint64_t;

using Clock = std::function<UnixMillis()>;

UnixMillis now_unix_ms();

// A Clock reading the system's wall clock.
Clock system_clock();

}  // namespace qf
