// Test helpers for the sounds module: the recording output of
// support/capturing_sink.h, and audio files written by the decoder's own
// library so that every format is made fresh by the test.
#pragma once

#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/sounds/sounds.h"
#include "support/capturing_sink.h"
#include "support/files.h"

namespace qf::app::sounds::testing {

using test::Capture;
using test::CapturedStream;
using test::CapturingSink;

// Writes interleaved samples as an audio file in the given libsndfile format.
inline void write_audio(const std::filesystem::path& path, int format, int rate, int channels,
                        const std::vector<float>& samples) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  const sf_count_t frames = static_cast<sf_count_t>(samples.size()) / channels;
  EXPECT_EQ(sf_writef_float(f, samples.data(), frames), frames);
  sf_close(f);
}

// A short mono tone, quiet enough to survive lossy coders unclipped.
inline std::vector<float> test_tone(std::size_t frames, int channels = 1) {
  std::vector<float> out(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = 0.25f * std::sin(static_cast<float>(i / channels) * 0.05f);
  return out;
}

inline constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
inline constexpr int kWavFloat = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
inline constexpr int kFlac = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
inline constexpr int kOggVorbis = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
inline constexpr int kMp3 = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;

}  // namespace qf::app::sounds::testing
