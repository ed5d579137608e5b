// Helpers shared by the state tests: a private temporary folder, a clock the
// test sets, small pictures and file access.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/image/image.h"
#include "core/time/clock.h"

namespace qf::app::testing {

// A fresh folder under the system temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qf-state-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A wall clock that reads whatever the test set.
struct ManualClock {
  std::shared_ptr<std::atomic<UnixMillis>> now = std::make_shared<std::atomic<UnixMillis>>(1'700'000'000'000);
  Clock clock() const {
    return [n = now] { return n->load(); };
  }
  void set(UnixMillis t) const { now->store(t); }
  void advance(UnixMillis d) const { now->fetch_add(d); }
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// PNG bytes of a width × height picture whose pixels differ.
inline std::vector<std::uint8_t> png_of(std::uint32_t width, std::uint32_t height, std::uint8_t seed = 0) {
  image::Image img;
  img.width = width;
  img.height = height;
  img.pixels.resize(std::size_t{4} * width * height);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 7 + seed);
  auto png = image::encode_png(img);
  EXPECT_TRUE(png.has_value());
  return png ? *png : std::vector<std::uint8_t>{};
}

}  // namespace qf::app::testing
