// Shared by the libFuzzer targets: the failure of a broken property.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace qf::fuzz {

// Ends the run as a crash (libFuzzer keeps the input) when a property that
// must hold does not; `what` names it in the report.
inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken property: %s\n", what);
  std::abort();
}

}  // namespace qf::fuzz
