#include "clip_fixtures.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace qf::clipboard::testing {
namespace {

void put_le32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

Bytes utf16_block(std::u16string_view text, bool terminate) {
  Bytes out;
  for (char16_t u : text) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  if (terminate) out.insert(out.end(), {0, 0});
  return out;
}

MemoryClipboard::Formats text_formats(std::u16string_view text) {
  return {{ClipFormat::kText, utf16_block(text)}};
}

image::Image picture(std::uint32_t width, std::uint32_t height, std::uint8_t alpha) {
  image::Image img{width, height, {}};
  for (std::uint32_t i = 0; i < width * height; ++i) {
    img.pixels.insert(img.pixels.end(), {static_cast<std::uint8_t>(i * 40), static_cast<std::uint8_t>(200 - i),
                                         static_cast<std::uint8_t>(i * 7), alpha});
  }
  return img;
}

Bytes dibv5(std::uint32_t width, std::uint32_t height, const Bytes& rgba, std::uint32_t compression,
            std::array<std::uint32_t, 4> masks) {
  Bytes out;
  put_le32(out, 124);
  put_le32(out, width);
  put_le32(out, height);
  out.insert(out.end(), {1, 0, 32, 0});  // planes, bits per pixel
  put_le32(out, compression);
  put_le32(out, width * height * 4);
  put_le32(out, 0);
  put_le32(out, 0);
  put_le32(out, 0);
  put_le32(out, 0);
  for (auto m : masks) put_le32(out, m);
  out.resize(124, 0);
  for (std::uint32_t row = height; row-- > 0;) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = &rgba[(row * width + x) * 4];
      out.insert(out.end(), {p[2], p[1], p[0], p[3]});
    }
  }
  return out;
}

Bytes png_of(const image::Image& image) { return *image::encode_png(image); }

TempDir::TempDir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() / ("qf-clip-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, std::string_view bytes) {
  auto p = path_ / name;
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p;
}

std::filesystem::path TempDir::sparse(const std::string& name, std::uint64_t size) {
  auto p = path_ / name;
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)!::ftruncate(fd, static_cast<off_t>(size));
    ::close(fd);
  }
  return p;
}

void RecordingHost::record_local_clip(const std::string& entry_id, const ClipContent& content) {
  std::lock_guard lock(mu_);
  entries_.push_back({entry_id, content});
}

void RecordingHost::share_local_clip(const std::function<std::optional<OutgoingClip>()>& build) {
  {
    std::lock_guard lock(mu_);
    ++share_calls_;
    if (!targets_) return;
  }
  auto clip = build();
  std::lock_guard lock(mu_);
  if (clip) sent_.push_back(std::move(*clip));
}

void RecordingHost::show_notice(const std::string& text) {
  std::lock_guard lock(mu_);
  notices_.push_back(text);
}

void RecordingHost::set_targets(bool any) {
  std::lock_guard lock(mu_);
  targets_ = any;
}

std::vector<RecordingHost::Entry> RecordingHost::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<OutgoingClip> RecordingHost::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::vector<std::string> RecordingHost::notices() const {
  std::lock_guard lock(mu_);
  return notices_;
}

int RecordingHost::share_calls() const {
  std::lock_guard lock(mu_);
  return share_calls_;
}

}  // namespace qf::clipboard::testing
