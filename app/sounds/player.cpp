// The player thread: plays queued jobs one after another.
#include <algorithm>
#include <system_error>

#include "app/sounds/sound_file.h"
#include "app/sounds/sounds.h"
#include "core/log/log.h"

namespace qf::app::sounds {
namespace {

// Samples handed to the output per write: about 93 ms of mono sound, so a
// stop request is seen quickly while a long file plays.
constexpr std::size_t kChunkSamples = 4'096;

void play_samples(const std::vector<float>& samples, AudioSink& sink, const std::atomic<bool>& stop) {
  auto stream = sink.open(AudioFormat{kSampleRate, 1});
  if (!stream) return;
  for (std::size_t at = 0; at < samples.size(); at += kChunkSamples) {
    if (stop.load()) return;
    const std::size_t n = std::min(kChunkSamples, samples.size() - at);
    if (!stream->write(std::span<const float>(samples).subspan(at, n))) return;
  }
  if (!stop.load()) stream->drain();
}

void play_file(const CustomFileSound& job, AudioSink& sink, const std::atomic<bool>& stop) {
  auto file = SoundFile::open(job.path);
  if (!file) return;
  const auto channels = static_cast<std::size_t>(file->channels());
  auto stream = sink.open(AudioFormat{file->rate(), file->channels()});
  if (!stream) return;
  // At least one whole frame per chunk, however many channels the file has.
  std::vector<float> buffer(std::max<std::size_t>(1, kChunkSamples / channels) * channels);
  while (!stop.load()) {
    const std::size_t frames = file->read(buffer);
    if (frames == 0) break;
    const std::span<float> chunk(buffer.data(), frames * channels);
    for (float& s : chunk) s *= job.gain;
    if (!stream->write(chunk)) return;
  }
  if (!stop.load()) stream->drain();
}

}  // namespace

void run_sound_player(const SoundJob& job, AudioSink& sink, const std::atomic<bool>& stop) {
  if (const auto* rendered = std::get_if<RenderedSound>(&job)) {
    play_samples(rendered->samples, sink, stop);
  } else {
    play_file(std::get<CustomFileSound>(job), sink, stop);
  }
}

SoundPlayer::SoundPlayer(std::unique_ptr<AudioSink> sink, std::size_t max_queued)
    : sink_(std::move(sink)), max_queued_(max_queued) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    // Without the thread every sound is dropped; the program goes on silent.
    log::get("sounds").warn("cannot start the sound player thread: {}", e.what());
  }
}

SoundPlayer::~SoundPlayer() {
  {
    std::lock_guard lock(mu_);
    stop_.store(true);
    queue_.clear();
  }
  work_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SoundPlayer::submit(SoundJob job) {
  {
    std::lock_guard lock(mu_);
    if (stop_.load() || !thread_.joinable() || queue_.size() >= max_queued_) return;
    queue_.push_back(std::move(job));
  }
  work_cv_.notify_one();
}

bool SoundPlayer::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, timeout, [this] { return queue_.empty() && !busy_; });
}

void SoundPlayer::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [this] { return stop_.load() || !queue_.empty(); });
    if (stop_.load()) break;
    SoundJob job = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    try {
      if (sink_) run_sound_player(job, *sink_, stop_);
    } catch (const std::exception& e) {
      // Out of memory for a decode buffer, say: this sound is lost, the
      // thread lives on for the next.
      log::get("sounds").warn("sound playback failed: {}", e.what());
    }
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_cv_.notify_all();
  }
  busy_ = false;
  idle_cv_.notify_all();
}

}  // namespace qf::app::sounds
