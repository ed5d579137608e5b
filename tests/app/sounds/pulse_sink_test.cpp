#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "app/sounds/sounds.h"
#include "sound_fixtures.h"

namespace qf::app::sounds {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using test::TempFolder;

// The product's sink on a desktop without a sound server: every sound is
// silence, the player neither hangs nor keeps the device from stopping.
TEST(PulseSink, SoundsWithoutAServerStaySilentAndShutDownPromptly) {
  TempFolder dir;
  const PulseOptions missing{"unix:" + (dir / "missing").string(), 300ms, 300ms};
  EXPECT_EQ(make_pulse_sink(missing)->open(AudioFormat{}), nullptr);
  CustomSoundSlot slot;
  const auto start = Steady::now();
  {
    Sounds sounds(make_pulse_sink(missing), [] { return UnixMillis{100'000}; }, slot);
    sounds.play_event_sound(SoundChoice{}, SoundEvent::kMessage);
    sounds.play_named_sound("ring", 70);
    EXPECT_TRUE(sounds.wait_idle(5s));
    EXPECT_EQ(sounds.last_sound_ms(), 100'000u) << "a failed sound still counts for the gap";
  }
  EXPECT_LT(Steady::now() - start, 10s);
}

}  // namespace
}  // namespace qf::app::sounds
