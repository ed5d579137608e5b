// The X display of a test run has one clipboard, and ctest runs test
// executables in parallel: tests that use it take turns through a lock file
// named after the display, held from construction to destruction.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <string_view>

namespace qf::test {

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

}  // namespace qf::test
