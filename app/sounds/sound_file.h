// Internal: reading an audio file whose format is recognised from its content
// (WAV, FLAC, Ogg Vorbis, MP3), through a buffered reader of 8,192 bytes.
#pragma once

#include <filesystem>
#include <memory>
#include <span>

#include "core/result.h"

namespace qf::app::sounds {

class SoundFile {
 public:
  // Opens the file and reads its headers. Fails for anything that is not a
  // regular file (a FIFO would block the open) or not a recognised format.
  static Result<SoundFile> open(const std::filesystem::path& path);

  SoundFile(SoundFile&&) noexcept;
  SoundFile& operator=(SoundFile&&) noexcept;
  ~SoundFile();

  int rate() const;
  int channels() const;

  // Decodes up to out.size() / channels() frames of interleaved samples into
  // out; returns the number of frames, 0 at the end or on a decoding error.
  std::size_t read(std::span<float> out);

 private:
  struct Impl;
  explicit SoundFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qf::app::sounds
