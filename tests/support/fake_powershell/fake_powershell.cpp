/*
 * Puts a scripted powershell.exe in front of PATH and reads back what it recorded. The constructor
 * builds bin, empty and record folders in a temporary folder and passes their locations on through
 * environment variables, which child processes inherit. The setters change the output file or
 * those variables, so they must come before the run they are meant for. The getters read the
 * record folder afterwards, and the destructor restores PATH.
 */
#include "support/fake_powershell/fake_powershell.h"

#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace qf::testing {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

namespace {

// What the fake recorded in a file, or nothing when it wrote no such file.
std::optional<std::string> recorded(const fs::path& p) {
  if (!fs::is_regular_file(p)) return std::nullopt;
  return read_file(p);
}

}  // namespace

fs::path fake_powershell_source() {
  // The search starts from the running executable, not the working directory, so it works wherever
  // the tests are launched. It looks at no more than six folders on the way up.
  fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  for (int up = 0; up < 6 && !here.empty(); ++up, here = here.parent_path()) {
    fs::path candidate = here / "tests" / "support" / "fake_powershell";
    if (fs::exists(candidate / "powershell.exe")) return candidate;
    // The root is its own parent, so without this stop it would be tried again until the count ran
    // out.
    if (here == here.root_path()) break;
  }
  throw std::runtime_error("tests/support/fake_powershell not found above the test executable");
}

FakePowerShell::FakePowerShell() {
  fs::create_directory(dir_ / "bin");
  fs::create_directory(dir_ / "empty");
  fs::create_directory(dir_ / "record");
  fs::copy_file(fake_powershell_source() / "powershell.exe", dir_ / "bin" / "powershell.exe");
  // Mode 0755 whatever the source file had: a search of PATH runs only files with an execute bit.
  fs::permissions(dir_ / "bin" / "powershell.exe", fs::perms::owner_all | fs::perms::group_read |
                                                       fs::perms::group_exec | fs::perms::others_read |
                                                       fs::perms::others_exec);
  // An unset PATH leaves old_path_ without a value, which lets the destructor tell it from an
  // empty one.
  if (const char* p = ::getenv("PATH")) old_path_ = p;
  std::string path = (dir_ / "bin").string() + ":" + old_path_.value_or("/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("FAKE_PS_RECORD", (dir_ / "record").c_str(), 1);
  ::setenv("FAKE_PS_STDOUT", (dir_ / "stdout.txt").c_str(), 1);
  write_file(dir_ / "stdout.txt", "");
  ::unsetenv("FAKE_PS_STDERR_BYTES");
  ::unsetenv("FAKE_PS_EXIT");
}

FakePowerShell::~FakePowerShell() {
  if (old_path_) {
    ::setenv("PATH", old_path_->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  for (const char* v : {"FAKE_PS_RECORD", "FAKE_PS_STDOUT", "FAKE_PS_STDERR_BYTES", "FAKE_PS_EXIT"}) ::unsetenv(v);
}

void FakePowerShell::set_stdout(std::string_view bytes) { write_file(dir_ / "stdout.txt", bytes); }

void FakePowerShell::set_stderr_bytes(std::size_t n) {
  ::setenv("FAKE_PS_STDERR_BYTES", std::to_string(n).c_str(), 1);
}

void FakePowerShell::set_exit_code(int code) { ::setenv("FAKE_PS_EXIT", std::to_string(code).c_str(), 1); }

void FakePowerShell::remove_from_path() { ::setenv("PATH", (dir_ / "empty").c_str(), 1); }

std::vector<std::string> FakePowerShell::argv() const {
  std::vector<std::string> out;
  std::istringstream in(read_file(dir_ / "record" / "argv.txt"));
  // The record holds one argument per line; a missing file reads as "" and gives an empty list.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string FakePowerShell::script() const { return read_file(dir_ / "record" / "script.txt"); }

std::string FakePowerShell::inner_script() const { return read_file(dir_ / "record" / "inner.txt"); }

std::vector<std::string> FakePowerShell::values() const {
  std::vector<std::string> out;
  // Files are numbered from 1 and the first gap ends the list: value.1 and value.2 without value.3
  // give two values.
  for (int i = 1;; ++i) {
    auto v = recorded(dir_ / "record" / ("value." + std::to_string(i)));
    if (!v) return out;
    out.push_back(std::move(*v));
  }
}

std::optional<std::string> FakePowerShell::stdin_status() const {
  auto rc = recorded(dir_ / "record" / "stdin.rc");
  // Drops the line end, so "0\n" is returned as "0"; no value means that no status was recorded.
  if (rc && !rc->empty() && rc->back() == '\n') rc->pop_back();
  return rc;
}

std::string FakePowerShell::stdin_bytes() const { return read_file(dir_ / "record" / "stdin.txt"); }

}  // namespace qf::testing
