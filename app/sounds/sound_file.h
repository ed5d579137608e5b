// Internal: reading an audio file whose format is recognised from its content
// (WAV, FLAC, Ogg Vorbis, MP3), through a buffered reader of 8,192 bytes.
//
// The decoder library is not linked: the first SoundFile::open() loads it
// (kDecoderLibrary), once for the process and from whichever thread comes
// first, and keeps it to the end. Without it every open fails (the failure
// logged once) and sound files are silence.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "core/result.h"

namespace qf::app::sounds {

// The decoder library, by its file name with its ABI version.
inline constexpr const char* kDecoderLibrary = "libsndfile.so.1";

// Loads the decoder library `file_name` and takes every function SoundFile
// calls from it, as the first open() does with kDecoderLibrary, then lets it
// go; the loader's error (a missing library or function) when that fails.
Result<void, std::string> check_decoder_library(const std::string& file_name);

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
