/*
 * Takes hour, minute and second from Unix milliseconds by division and remainder: 90'061'000 gives
 * "01-01-01", the whole day dropped.
 */
#include "core/time/time_text.h"

#include <cstdio>

namespace qf {

std::string utc_time_hms(UnixMillis ms) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u-%02u-%02u", static_cast<unsigned>(ms / 3'600'000 % 24),
                static_cast<unsigned>(ms / 60'000 % 60), static_cast<unsigned>(ms / 1'000 % 60));
  return buf;
}

std::string utc_time_hms() { return utc_time_hms(now_unix_ms()); }

}  // namespace qf
