// Catching what one module logs, for tests that check log records.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qf::test {

// Records of one module's logger while alive, each formatted by `pattern`
// (spdlog's pattern flags: "%l %v" gives "warn send to … failed"). The
// module logs at info level or above meanwhile. Safe while other threads
// log.
class LogCapture {
 public:
  explicit LogCapture(std::string_view module = "transport", std::string_view pattern = "%l %v");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // A record of that level whose text contains `text` (pattern "%l %v").
  bool contains(std::string_view level, std::string_view text) const;
  std::size_t count(std::string_view line) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qf::test
