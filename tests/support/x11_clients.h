// Other programs on the test display's clipboard: the turn every test that
// uses it takes, and xclip as the other program.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/process.h"
#include "core/result.h"

namespace qf::test {

// The display has one clipboard, and ctest runs test executables in
// parallel: tests that use it take turns through a lock file named after
// the display, held from construction to destruction.
class DisplayTurn {
 public:
  explicit DisplayTurn(std::string_view display) {
    std::string name = "qf-x11-clipboard-";
    for (char c : display) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    fd_ = ::open((std::filesystem::temp_directory_path() / (name + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~DisplayTurn() {
    if (fd_ >= 0) ::close(fd_);
  }
  DisplayTurn(const DisplayTurn&) = delete;
  DisplayTurn& operator=(const DisplayTurn&) = delete;

 private:
  int fd_ = -1;
};

// xclip on CLIPBOARD with the given arguments.
inline app::platform::ProcessSpec xclip(std::vector<std::string> args) {
  using namespace std::chrono_literals;
  app::platform::ProcessSpec spec;
  spec.program = "xclip";
  spec.args = {"-selection", "clipboard"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  // Bounds a hang only: a loaded machine serving a large text in pieces
  // under the sanitizers takes well over 20 s.
  spec.deadline = 120s;
  spec.stdout_cap = 64u << 20;
  return spec;
}

// Runs `spec` while `serving` (anything with pause()) serves our side of
// the clipboard, as the clipboard thread would.
template <class Serving>
Result<app::platform::ProcessResult> run_while_serving(Serving& serving, app::platform::ProcessSpec spec) {
  using namespace std::chrono_literals;
  auto run = std::async(std::launch::async, [spec = std::move(spec)] { return app::platform::run_process(spec); });
  while (run.wait_for(0ms) != std::future_status::ready) serving.pause(5ms);
  return run.get();
}

// The lines of a text, sorted (target lists come in any order).
inline std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qf::test
