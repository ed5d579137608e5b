/*
 * Builds the byte blocks and pictures that the clipboard tests place on an in-memory clipboard,
 * and keeps what a test host receives. The builders share no state: text becomes UTF-16LE, RGBA
 * pixels become a bitmap block, and a PNG gains an extra chunk. The host's mutex guards its
 * recipient flag, call count and lists, and the getters return copies, so a test can look while
 * another thread records. A change to the recipient flag counts only for shares that begin after
 * it.
 */
#include "clip_fixtures.h"

namespace qf::app::clipboard::testing {

using test::put_le32;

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

app::image::Image picture(std::uint32_t width, std::uint32_t height, std::uint8_t alpha) {
  app::image::Image img{width, height, {}};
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
  // The fields so far take 56 bytes (ten 4-byte groups, then four masks); the rest of the header
  // is zero, so pixels start at byte 124.
  out.resize(124, 0);
  for (std::uint32_t row = height; row-- > 0;) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = &rgba[(row * width + x) * 4];
      // Stored as B, G, R, A, which read as a little-endian word puts red under mask 0x00FF0000
      // and alpha under 0xFF000000.
      out.insert(out.end(), {p[2], p[1], p[0], p[3]});
    }
  }
  return out;
}

Bytes with_text_chunk(const Bytes& png) {
  // 8 signature bytes, then 4 length, 4 type, 13 data and 4 CRC bytes.
  constexpr std::size_t kIhdrEnd = 33;  // signature and IHDR
  Bytes out(png.begin(), png.begin() + kIhdrEnd);
  const Bytes text = test::png_chunk("tEXt", {'k', 0, 'v'});
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), png.begin() + kIhdrEnd, png.end());
  return out;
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
  // Runs unlocked, so the callback may call back into this host without deadlocking on the
  // non-recursive mutex. With no targets it is not run at all, though the call was counted.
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

}  // namespace qf::app::clipboard::testing
