// The audio output interface of sounds over the platform layer's stream to
// the desktop sound server.
#include "app/platform/pulse_output.h"
#include "app/sounds/sounds.h"

namespace qf::app::sounds {
namespace {

// Adapts the platform layer's output to the player's sink and stream interfaces: the sink keeps
// the options, each open makes a new output from them, and the returned stream owns that output
// and forwards to it.
class PulseStream final : public AudioStream {
 public:
  explicit PulseStream(std::unique_ptr<platform::PulseOutput> output) : output_(std::move(output)) {}
  bool write(std::span<const float> samples) override { return output_->write(samples); }
  void drain() override { output_->drain(); }

 private:
  // Not null: the sink checks the output before wrapping it, so write and drain use it unchecked.
  std::unique_ptr<platform::PulseOutput> output_;
};

class PulseSink final : public AudioSink {
 public:
  explicit PulseSink(PulseOptions options) : options_(std::move(options)) {}

  std::unique_ptr<AudioStream> open(const AudioFormat& format) override {
    auto output = platform::PulseOutput::open(options_, format.rate, format.channels);
    // The player skips the sound on null; its next job calls open afresh.
    if (!output) return nullptr;
    return std::make_unique<PulseStream>(std::move(output));
  }

 private:
  PulseOptions options_;
};

}  // namespace

std::unique_ptr<AudioSink> make_pulse_sink(PulseOptions options) {
  return std::make_unique<PulseSink>(std::move(options));
}

}  // namespace qf::app::sounds
