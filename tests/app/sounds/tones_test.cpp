#include <algorithm>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "app/sounds/sounds.h"

namespace qf::app::sounds {
namespace {

const char* const kBuiltinNames[] = {"pop", "ask", "drop", "bell", "tick", "ring", "chime"};
constexpr std::size_t kTailSamples = 2'205;  // 50 ms

TEST(RenderTones, BuiltinSoundsHaveTheirFixedLengths) {
  struct Case {
    const char* name;
    std::size_t samples;
  };
  // "ring" is the trap: adding its last tone's start and length in single
  // precision before converting loses a sample (78,056); each tone's start
  // and length are truncated on their own, and the sound ends there.
  const Case cases[] = {
      {"pop", 6'174}, {"ask", 34'398}, {"drop", 10'143}, {"bell", 41'895},
      {"tick", 4'410}, {"ring", 78'057}, {"chime", 29'988},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int volume : {0, 70, 255}) {
      EXPECT_EQ(render_tones(builtin_tones(c.name), static_cast<std::uint8_t>(volume)).size(), c.samples)
          << "volume " << volume;
    }
  }
}

TEST(RenderTones, EverySoundStartsAtZeroEndsInSilenceAndStaysInRange) {
  for (const char* name : kBuiltinNames) {
    SCOPED_TRACE(name);
    const auto s = render_tones(builtin_tones(name), 100);
    ASSERT_GT(s.size(), kTailSamples);
    // The attack starts at 0, so the first sample of the sound is silent.
    EXPECT_EQ(s.front(), 0.0f);
    EXPECT_TRUE(std::all_of(s.end() - kTailSamples, s.end(), [](float v) { return v == 0.0f; }))
        << "the last 50 ms must be silent";
    EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](float v) { return v >= -1.0f && v <= 1.0f; }));
    const float peak = std::abs(*std::max_element(s.begin(), s.end(), [](float a, float b) {
      return std::abs(a) < std::abs(b);
    }));
    EXPECT_GT(peak, 0.05f) << "a built-in sound must be audible at volume 100";
  }
}

TEST(RenderTones, VolumeScalesUpToOneHundredPercentOnly) {
  for (const char* name : kBuiltinNames) {
    SCOPED_TRACE(name);
    const auto full = render_tones(builtin_tones(name), 100);
    EXPECT_EQ(render_tones(builtin_tones(name), 255), full) << "built-in sounds cap at volume 100";
    EXPECT_EQ(render_tones(builtin_tones(name), 101), full);

    const auto zero = render_tones(builtin_tones(name), 0);
    ASSERT_EQ(zero.size(), full.size()) << "silence still lasts as long as the sound";
    EXPECT_TRUE(std::all_of(zero.begin(), zero.end(), [](float v) { return v == 0.0f; }));

    // Halving the volume halves the gain exactly (a power of two in binary).
    const auto half = render_tones(builtin_tones(name), 50);
    ASSERT_EQ(half.size(), full.size());
    for (std::size_t i = 0; i < full.size(); ++i) ASSERT_EQ(half[i], full[i] * 0.5f) << "sample " << i;
  }
}

TEST(RenderTones, ToneFollowsItsFrequencyAndPlacement) {
  // Zero crossings count the periods: a wrong phase step (2π, the rate, or
  // the sweep) shows at once.
  struct Case {
    const char* why;
    Tone tone;
    double crossings;  // 2 x mean frequency x duration
  };
  const Case cases[] = {
      {"steady 1 kHz", {0.0f, 0.5f, 1000.0f, 1000.0f, 1.0f, false}, 1000.0},
      {"late steady 440 Hz", {0.25f, 0.5f, 440.0f, 440.0f, 1.0f, false}, 440.0},
      {"sweep 1250 to 620 Hz", {0.0f, 0.18f, 1250.0f, 620.0f, 1.0f, false}, 2 * 935.0 * 0.18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Tone tones[] = {c.tone};
    const auto s = render_tones(tones, 100);
    const auto s0 = static_cast<std::size_t>(c.tone.start * 44'100.0f);
    const auto n = static_cast<std::size_t>(c.tone.duration * 44'100.0f);
    ASSERT_EQ(s.size(), s0 + n + kTailSamples);
    EXPECT_TRUE(std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(s0) + 1,
                            [](float v) { return v == 0.0f; }))
        << "nothing before the tone, and its own first sample adds 0";
    int crossings = 0;
    for (std::size_t i = s0 + 2; i < s0 + n; ++i) {
      if ((s[i - 1] < 0.0f) != (s[i] < 0.0f)) ++crossings;
    }
    EXPECT_NEAR(crossings, c.crossings, 3.0);
  }
}

TEST(RenderTones, EmptyListIsTheSilentTail) {
  const auto s = render_tones({}, 100);
  EXPECT_EQ(s.size(), kTailSamples);
  EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](float v) { return v == 0.0f; }));
}

TEST(BuiltinTones, UnknownNamesFallBackToDrop) {
  const auto drop = builtin_tones("drop");
  for (const char* name : {"DROP", "Pop", "", "whistle", "custom", "pop "}) {
    SCOPED_TRACE(std::string("name \"") + name + "\"");
    EXPECT_EQ(builtin_tones(name).data(), drop.data());
  }
  for (const char* name : kBuiltinNames) {
    SCOPED_TRACE(name);
    if (std::string(name) != "drop") {
      EXPECT_NE(builtin_tones(name).data(), drop.data());
    }
  }
}

}  // namespace
}  // namespace qf::app::sounds
