// A fake "powershell.exe" first on PATH for the lifetime of the object.
//
// The fake (the shell script powershell.exe beside this header) checks the
// argument vector, decodes the encoded script and records what it received in
// a folder of its own; the test chooses what it prints and how it exits.
// Changes PATH and a few FAKE_PS_* variables of this process while it lives,
// so one test at a time uses it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.h"

namespace qf::testing {

class FakePowerShell {
 public:
  FakePowerShell();
  ~FakePowerShell();
  FakePowerShell(const FakePowerShell&) = delete;
  FakePowerShell& operator=(const FakePowerShell&) = delete;

  // What the fake prints, how much it writes to standard error, its exit code.
  void set_stdout(std::string_view bytes);
  void set_stderr_bytes(std::size_t n);
  void set_exit_code(int code);
  // Takes the fake off PATH (only an empty folder stays on it).
  void remove_from_path();

  // What the last run received; empty when there was none.
  std::vector<std::string> argv() const;
  std::string script() const;        // the decoded -EncodedCommand script
  std::string inner_script() const;  // a nested -EncodedCommand in it
  std::vector<std::string> values() const;  // decoded Base64 text literals
  std::optional<std::string> stdin_status() const;  // cat's exit code as text, and
  std::string stdin_bytes() const;                  // what it read from stdin

  const std::filesystem::path& dir() const { return folder_.path(); }

 private:
  test::TempFolder folder_;
  const std::filesystem::path& dir_ = folder_.path();
  std::optional<std::string> old_path_;
};

// tests/support/fake_powershell in the source tree, found from the test
// executable's own location (build trees live inside the source tree).
std::filesystem::path fake_powershell_source();

}  // namespace qf::testing
