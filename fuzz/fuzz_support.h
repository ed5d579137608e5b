// Shared by the libFuzzer targets: the failure of a broken property, and the
// pieces a byte stream is handed out in.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace qf::fuzz {

// Ends the run as a crash (libFuzzer keeps the input) when a property that
// must hold does not; `what` names it in the report.
inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken property: %s\n", what);
  std::abort();
}

// How a stream is to be cut, taken from the end of the input (libFuzzer's
// integers come from there): up to 8 sizes of 1 to 64 bytes.
inline std::vector<std::size_t> take_cuts(FuzzedDataProvider& in) {
  std::vector<std::size_t> cuts(in.ConsumeIntegralInRange<std::size_t>(0, 8));
  for (std::size_t& cut : cuts) cut = in.ConsumeIntegralInRange<std::size_t>(1, 64);
  return cuts;
}

// `bytes` in pieces of the given sizes, what is left as the last piece; no
// piece is empty.
inline std::vector<std::string_view> pieces(std::string_view bytes, const std::vector<std::size_t>& cuts) {
  std::vector<std::string_view> out;
  for (std::size_t cut : cuts) {
    if (bytes.empty()) break;
    const std::size_t n = std::min(cut, bytes.size());
    out.push_back(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  if (!bytes.empty()) out.push_back(bytes);
  return out;
}

}  // namespace qf::fuzz
