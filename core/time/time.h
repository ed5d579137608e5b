// The program's one wall-clock source and the time texts made from it.
//
// What it is for: "now" as Unix milliseconds behind a Clock function, so
// that code taking a Clock can be given a test's clock instead of the
// system's, and the UTC time-of-day text that names generated files.
// Periods and deadlines do not use this clock: they run on the steady clock
// of the runtime's timers, with their lengths from the Timings table.
//
// Thread safety: system_clock() and now_unix_ms() may be called from any
// thread. A Clock is a plain function object; one given by a test must be
// safe to call from every thread that reads it.
//
// Ownership: a Clock is copied by whoever keeps it; it must not refer to
// anything that dies before its last holder.
//
// Errors: none. A system clock set before 1970 reads 0.
#pragma once

// UnixMillis, Clock, now_unix_ms, system_clock.
#include "core/time/clock.h"
// utc_time_hms
#include "core/time/time_text.h"
