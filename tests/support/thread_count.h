// The threads of this process, for checks that a clean stop joined every
// thread it started (test executables and tests; Linux only).
#pragma once

#include <filesystem>
#include <system_error>

namespace qf::test {

// Threads of this process, the calling one included; 0 when /proc cannot
// be read.
inline int process_thread_count() {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace qf::test
