/*
 * Gives tests a temporary folder of their own and whole-file helpers that work with or without it.
 * Read, resize and listing errors are not thrown but show up as empty or unchanged results, so a
 * test notices them through its own checks.
 */
#include "support/files.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qf::test {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
  // mkdtemp() replaces the six X in place, so the string afterwards holds the real name.
  std::string tmpl = (fs::temp_directory_path() / "qf-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempFolder::~TempFolder() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

fs::path TempFolder::write(std::string_view name, std::string_view bytes) const {
  auto p = path_ / name;
  write_file(p, bytes);
  return p;
}

fs::path TempFolder::sparse(std::string_view name, std::uint64_t size) const {
  auto p = path_ / name;
  sparse_file(p, size);
  return p;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void sparse_file(const fs::path& path, std::uint64_t size) {
  // resize_file() needs an existing file, and emptying it first means that no old bytes remain in
  // the hole.
  write_file(path, "");
  std::error_code ignored;
  fs::resize_file(path, size, ignored);
}

std::set<std::string> file_names(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace qf::test
