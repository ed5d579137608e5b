/*
 * Reads the wall clock in whole milliseconds; negative counts become 0, since they would wrap as
 * unsigned values.
 */
#include "core/time/clock.h"

#include <chrono>

namespace qf {

UnixMillis now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<UnixMillis>(ms);
}

Clock system_clock() { return &now_unix_ms; }

}  // namespace qf
