// An audio output that records what it is given, for tests of the sounds
// module and of devices that play sounds: nothing reaches a sound server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "app/sounds/sounds.h"

namespace qf::test {

struct CapturedStream {
  app::sounds::AudioFormat format;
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

class CapturingSink final : public app::sounds::AudioSink {
 public:
  explicit CapturingSink(std::shared_ptr<Capture> capture) : capture_(std::move(capture)) {}

  std::unique_ptr<app::sounds::AudioStream> open(const app::sounds::AudioFormat& format) override {
    std::lock_guard lock(capture_->mu);
    ++capture_->opens;
    if (capture_->refuse) return nullptr;
    capture_->streams.push_back(CapturedStream{format, {}, false});
    return std::make_unique<Stream>(capture_, capture_->streams.size() - 1);
  }

 private:
  class Stream final : public app::sounds::AudioStream {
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

}  // namespace qf::test
