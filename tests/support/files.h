// Files for tests: a private temporary folder removed at the end, whole-file
// reads and writes, and sparse files of any size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace qf::test {

// A fresh folder (mode 0700) under the system's temporary folder, removed
// with everything in it when the object goes.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // Writes a file of these bytes in the folder and returns its path.
  std::filesystem::path write(std::string_view name, std::string_view bytes) const;
  // A file of `size` bytes in the folder without writing them (a hole).
  std::filesystem::path sparse(std::string_view name, std::uint64_t size) const;

 private:
  std::filesystem::path path_;
};

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);

// Replaces the content of a file (creating it) with these bytes.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Makes a file of `size` bytes without writing them (a hole).
void sparse_file(const std::filesystem::path& path, std::uint64_t size);

// The names of the entries of a folder (none when it cannot be read).
std::set<std::string> file_names(const std::filesystem::path& folder);

}  // namespace qf::test
