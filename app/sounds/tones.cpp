// The built-in notification sounds and their renderer.
#include <algorithm>
#include <cmath>

#include "app/sounds/sounds.h"

namespace qf::app::sounds {
namespace {

constexpr Tone kPop[] = {
    {0.0f, 0.09f, 520.0f, 900.0f, 1.0f, false},
};
constexpr Tone kAsk[] = {
    {0.0f, 0.16f, 784.0f, 784.0f, 0.7f, false},
    {0.14f, 0.16f, 988.0f, 988.0f, 0.7f, false},
    {0.28f, 0.45f, 1318.5f, 1318.5f, 0.7f, true},
};
constexpr Tone kDrop[] = {
    {0.0f, 0.18f, 1250.0f, 620.0f, 0.9f, false},
};
constexpr Tone kBell[] = {
    {0.0f, 0.9f, 1046.5f, 1046.5f, 0.6f, true},
    {0.0f, 0.9f, 1568.0f, 1568.0f, 0.25f, true},
};
constexpr Tone kTick[] = {
    {0.0f, 0.05f, 1800.0f, 1500.0f, 0.35f, false},
};
constexpr Tone kRing[] = {
    {0.0f, 0.16f, 1046.5f, 1046.5f, 0.55f, true},  {0.12f, 0.16f, 1318.5f, 1318.5f, 0.55f, true},
    {0.24f, 0.16f, 1046.5f, 1046.5f, 0.55f, true}, {0.36f, 0.16f, 1318.5f, 1318.5f, 0.55f, true},
    {1.2f, 0.16f, 1046.5f, 1046.5f, 0.55f, true},  {1.32f, 0.16f, 1318.5f, 1318.5f, 0.55f, true},
    {1.44f, 0.16f, 1046.5f, 1046.5f, 0.55f, true}, {1.56f, 0.16f, 1318.5f, 1318.5f, 0.55f, true},
};
constexpr Tone kChime[] = {
    {0.0f, 0.35f, 880.0f, 880.0f, 0.6f, true},
    {0.13f, 0.5f, 1318.5f, 1318.5f, 0.6f, true},
};

struct NamedTones {
  std::string_view name;
  std::span<const Tone> tones;
};
constexpr NamedTones kBuiltins[] = {
    {"pop", kPop}, {"ask", kAsk}, {"drop", kDrop}, {"bell", kBell},
    {"tick", kTick}, {"ring", kRing}, {"chime", kChime},
};

constexpr float kRate = static_cast<float>(kSampleRate);
constexpr float kTwoPi = 6.2831855f;
constexpr float kAttackSamples = 176.40001f;  // 4 ms at 44.1 kHz
constexpr float kTailSeconds = 0.05f;
constexpr float kHarmonicWeight = 0.3f;
constexpr float kMasterGain = 0.35f;

// Seconds to a sample count, truncating toward zero in single precision.
std::size_t to_samples(float seconds) {
  return static_cast<std::size_t>(std::max(0.0f, seconds * kRate));
}

}  // namespace

std::span<const Tone> builtin_tones(std::string_view name) {
  for (const auto& b : kBuiltins) {
    if (b.name == name) return b.tones;
  }
  return kDrop;
}

std::vector<float> render_tones(std::span<const Tone> tones, std::uint8_t volume) {
  // The end of the longest tone is taken in whole samples (start and length
  // truncated separately, as each tone is placed) rather than from the sum of
  // the two times: summing in single precision first can lose the last sample
  // of a late tone, and the sound would then be one sample short of where
  // that tone is written.
  std::size_t end = 0;
  for (const Tone& tone : tones) end = std::max(end, to_samples(tone.start) + to_samples(tone.duration));
  const std::size_t total = end + to_samples(kTailSeconds);
  std::vector<float> out(total, 0.0f);

  for (const Tone& tone : tones) {
    const std::size_t s0 = to_samples(tone.start);
    const std::size_t n = to_samples(tone.duration);
    const float nf = static_cast<float>(n);
    float p1 = 0.0f;
    float p2 = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const float fi = static_cast<float>(i);
      const float t = fi / nf;
      const float w = kTwoPi * (tone.freq_start + (tone.freq_end - tone.freq_start) * t);
      // The phases advance before the sample is taken.
      p1 = p1 + w / kRate;
      p2 = p2 + 2.0f * w / kRate;
      float v = std::sin(p1);
      if (tone.harmonic) v = v + kHarmonicWeight * std::sin(p2);
      const float e = std::min(fi / kAttackSamples, 1.0f) * std::exp(-5.0f * t);
      if (s0 + i < total) out[s0 + i] += e * v * tone.amplitude;
    }
  }

  const float g = std::min(static_cast<float>(volume) / 100.0f, 1.0f) * kMasterGain;
  for (float& s : out) s = std::clamp(s * g, -1.0f, 1.0f);
  return out;
}

}  // namespace qf::app::sounds
