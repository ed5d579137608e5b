// Test helpers for the sounds module: an output that records what it is
// given, and audio files written by the decoder's own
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
#include "support/files.h"

namespace qf::sounds::testing {

struct CapturedStream {
  AudioFormat format;
  std::vector<float> samples;
  bool drained = false;
};

// Everything a CapturingSink saw; the test keeps it while the player owns
// the sink.
struct Capture {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<CapturedStream> streams;
  int opens = 0;
  bool refuse = false;                          // open() finds no device
  std::chrono::milliseconds write_delay{0};     // a slow device
  bool hold = false;                            // writes wait until released
  bool in_write = false;

  std::vector<CapturedStream> snapshot() {
    std::lock_guard lock(mu);
    return streams;
  }
  void release() {
    {
      std::lock_guard lock(mu);
      hold = false;
    }
    cv.notify_all();
  }
  bool wait_in_write(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [this] { return in_write; });
  }
};

class CapturingSink final : public AudioSink {
 public:
  explicit CapturingSink(std::shared_ptr<Capture> capture) : capture_(std::move(capture)) {}

  std::unique_ptr<AudioStream> open(const AudioFormat& format) override {
    std::lock_guard lock(capture_->mu);
    ++capture_->opens;
    if (capture_->refuse) return nullptr;
    capture_->streams.push_back(CapturedStream{format, {}, false});
    return std::make_unique<Stream>(capture_, capture_->streams.size() - 1);
  }

 private:
  class Stream final : public AudioStream {
   public:
    Stream(std::shared_ptr<Capture> c, std::size_t index) : c_(std::move(c)), index_(index) {}
    bool write(std::span<const float> samples) override {
      std::unique_lock lock(c_->mu);
      c_->in_write = true;
      c_->cv.notify_all();
      c_->cv.wait(lock, [this] { return !c_->hold; });
      auto delay = c_->write_delay;
      lock.unlock();
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      lock.lock();
      auto& out = c_->streams[index_].samples;
      out.insert(out.end(), samples.begin(), samples.end());
      return true;
    }
    void drain() override {
      std::lock_guard lock(c_->mu);
      c_->streams[index_].drained = true;
    }

   private:
    std::shared_ptr<Capture> c_;
    std::size_t index_;
  };

  std::shared_ptr<Capture> capture_;
};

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

}  // namespace qf::sounds::testing
