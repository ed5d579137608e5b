// Time-of-day texts used to name generated files.
#pragma once

#include <string>

#include "core/time/clock.h"

namespace qf {

// "HH-MM-SS" of the given instant in UTC; the local time zone is never applied.
std::string utc_time_hms(UnixMillis ms);

// The same for the current wall clock.
std::string utc_time_hms();

}  // namespace qf
