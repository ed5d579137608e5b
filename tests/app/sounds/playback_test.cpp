/*
 * Plays sounds into a CapturingSink and compares the captured streams with the expected samples.
 * Playing happens on the player's own thread, so the tests wait until it is idle, or until it has
 * reached a write, before they take a snapshot. Event sounds are timed by a clock the tests set by
 * hand, which makes the gap between two sounds exact; previews go through play_named_sound and
 * leave that gap alone. The last two tests drive SoundPlayer directly to pin down shutdown and the
 * limit of its queue.
 */
#include <atomic>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "app/sounds/sounds.h"
#include "sound_fixtures.h"

namespace qf::app::sounds {
namespace {

using namespace std::chrono_literals;
using testing::Capture;
using testing::CapturedStream;
using testing::CapturingSink;
using test::TempFolder;

// An upper limit for each wait, not a sleep: a wait ends as soon as its condition holds, so a
// passing test does not spend this time.
constexpr auto kWait = 5s;

// A Sounds with a recording output, a set clock and its own custom slot.
struct Rig {
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
  std::atomic<UnixMillis> now{0};
  CustomSoundSlot slot;
  // Declared last because it uses the members above: the clock reads `now` through `this`, and the
  // sink shares `capture`. Members are destroyed in reverse order, so `sounds` goes first, while
  // these still exist.
  Sounds sounds{std::make_unique<CapturingSink>(capture), [this] { return now.load(); }, slot};

  // Waits for the queue to empty before copying, since a snapshot taken earlier could miss a sound
  // still being written. The capture is never cleared, so the result holds the streams of the
  // whole test so far.
  std::vector<CapturedStream> played() {
    EXPECT_TRUE(sounds.wait_idle(kWait));
    return capture->snapshot();
  }
};

// Renders the expectation with the same functions the player's sounds come from, so a comparison
// checks which sound was picked and at which volume, not how the tones themselves sound.
std::vector<float> rendered(const char* name, std::uint8_t volume) {
  return render_tones(builtin_tones(name), volume);
}

// A custom sound whose rate and channels no built-in sound has, so the test
// can tell them apart.
constexpr int kCustomRate = 8'000;
constexpr int kCustomChannels = 2;
// Interleaved: six values over two channels are three frames. At a gain of 2.55, 0.75 becomes
// 1.9125 and -1.0 becomes -2.55, so clipping to the range -1 to 1 would show.
const std::vector<float> kCustomSamples = {0.5f, -0.25f, 0.125f, 0.75f, -1.0f, 0.0f};

std::filesystem::path write_custom(const TempFolder& dir) {
  auto path = dir / "custom.wav";
  testing::write_audio(path, testing::kWavFloat, kCustomRate, kCustomChannels, kCustomSamples);
  return path;
}

// One Rig serves all steps, so each step starts from the last sound time the earlier ones left.
// Reordering or removing a step changes what the later ones should expect.
TEST(PlayEventSound, SwitchesGapAndNamesInOneSequence) {
  TempFolder dir;
  Rig rig;
  rig.slot.set(write_custom(dir));

  struct Step {
    UnixMillis now;
    SoundChoice choice;
    SoundEvent kind;
    const char* plays;  // built-in name, "custom", or nullptr for silence
    // The expected last_sound_ms() after the step. A silent step repeats the previous value, which
    // is how the table shows that a dropped or switched-off event does not extend the gap.
    UnixMillis last_after;
    const char* why;
  };
  const SoundChoice base;  // enabled, "drop", volume 70, clipboard off, "chime"
  auto with = [&](auto change) {
    SoundChoice c = base;
    change(c);
    return c;
  };
  const SoundChoice off = with([](SoundChoice& c) { c.enabled = false; });
  const SoundChoice pop = with([](SoundChoice& c) { c.style = "pop"; });
  const SoundChoice clip_on = with([](SoundChoice& c) { c.clipboard = true; c.style = "bell"; });
  const SoundChoice styled = with([](SoundChoice& c) { c.style = "bell"; c.file_style = "ring"; });
  const SoundChoice file_custom = with([](SoundChoice& c) { c.file_style = "custom"; c.volume = 255; });
  const SoundChoice loud = with([](SoundChoice& c) { c.volume = 255; c.style = "whistle"; });

  const Step steps[] = {
      {10'000, base, SoundEvent::kMessage, "drop", 10'000, "the first event plays its style"},
      {11'499, base, SoundEvent::kMessage, nullptr, 10'000, "1,499 ms later: dropped"},
      {11'500, base, SoundEvent::kMessage, "drop", 11'500, "1,500 ms after the first: the dropped one did not count"},
      {13'000, off, SoundEvent::kMessage, nullptr, 11'500, "switched off: silent and not counted"},
      {13'100, pop, SoundEvent::kMessage, "pop", 13'100, "1,600 ms after the last sound, so the switched-off one did not count"},
      {14'700, base, SoundEvent::kClipboard, nullptr, 13'100, "clipboard switch off: silent and not counted"},
      {14'800, clip_on, SoundEvent::kClipboard, "tick", 14'800, "clipboard items tick whatever the style"},
      {16'300, styled, SoundEvent::kAsk, "ask", 16'300, "questions ask whatever the styles"},
      {17'800, styled, SoundEvent::kFile, "ring", 17'800, "file items play the file style"},
      {19'300, file_custom, SoundEvent::kFile, "custom", 19'300, "file style custom plays the installed file"},
      {5'000, base, SoundEvent::kMessage, nullptr, 19'300, "clock set back: silent"},
      {20'799, base, SoundEvent::kMessage, nullptr, 19'300, "still inside the gap"},
      {20'800, loud, SoundEvent::kMessage, "drop", 20'800, "unknown style plays drop, capped at volume 100"},
  };

  // Counts the streams since the start of the test, because the capture keeps them all. A silent
  // step must leave the total as it was.
  std::size_t expected_streams = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.why);
    rig.now = step.now;
    rig.sounds.play_event_sound(step.choice, step.kind);
    const auto streams = rig.played();
    EXPECT_EQ(rig.sounds.last_sound_ms(), step.last_after);
    if (!step.plays) {
      EXPECT_EQ(streams.size(), expected_streams) << "expected silence";
      continue;
    }
    // The increment sits inside the assertion, which evaluates its arguments once, so the total
    // grows by one for each audible step.
    ASSERT_EQ(streams.size(), ++expected_streams) << "expected a sound";
    const CapturedStream& s = streams.back();
    EXPECT_TRUE(s.drained);
    if (std::string(step.plays) == "custom") {
      EXPECT_EQ(s.format.rate, kCustomRate);
      EXPECT_EQ(s.format.channels, kCustomChannels);
      ASSERT_EQ(s.samples.size(), kCustomSamples.size());
      // 0.5 times 2.55 is 1.275: volume 255 amplifies a custom file beyond full scale instead of
      // stopping at 100.
      EXPECT_EQ(s.samples[0], kCustomSamples[0] * 2.55f);
    } else {
      EXPECT_EQ(s.format.rate, kSampleRate);
      EXPECT_EQ(s.format.channels, 1);
      EXPECT_EQ(s.samples, rendered(step.plays, step.choice.volume));
    }
  }
}

TEST(PlayEventSound, PreviewNeitherReadsNorMovesTheGap) {
  Rig rig;
  rig.now = 50'000;
  rig.sounds.play_named_sound("bell", 70);
  // Read without waiting for idle, as is the check after the event below: the time must be settled
  // by the call itself, not by the playback thread.
  EXPECT_EQ(rig.sounds.last_sound_ms(), 0u);
  rig.sounds.play_event_sound(SoundChoice{}, SoundEvent::kMessage);
  EXPECT_EQ(rig.sounds.last_sound_ms(), 50'000u) << "a preview just before must not silence the event";
  rig.now = 50'001;
  rig.sounds.play_named_sound("bell", 70);
  // The three are the preview, the event and a second preview 1 ms after the event, well inside
  // the 1,500 ms gap.
  EXPECT_EQ(rig.played().size(), 3u) << "previews ignore the gap";
}

TEST(PlayNamedSound, NamesFallBackToDrop) {
  struct Case {
    std::string name;
    const char* plays;
  };
  // Matching is case-sensitive: "Pop" gives "drop" although "pop" exists. "custom" falls back here
  // because nothing was put in the slot.
  const Case cases[] = {
      {"DROP", "drop"}, {"Pop", "drop"}, {"", "drop"}, {"whistle", "drop"},
      {"custom", "drop"},  // nothing installed
      {"pop", "pop"},   {"chime", "chime"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("name \"" + c.name + "\"");
    Rig rig;
    rig.sounds.play_named_sound(c.name, 70);
    const auto streams = rig.played();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].samples, rendered(c.plays, 70));
  }
}

TEST(PlayNamedSound, VolumeZeroStillPlaysItsSilence) {
  Rig rig;
  rig.sounds.play_named_sound("ring", 0);
  const auto streams = rig.played();
  ASSERT_EQ(streams.size(), 1u);
  // The full length of "ring": volume 0 scales the samples to zero but does not shorten the sound
  // or skip the output.
  EXPECT_EQ(streams[0].samples.size(), 78'057u);
  EXPECT_TRUE(std::all_of(streams[0].samples.begin(), streams[0].samples.end(), [](float v) { return v == 0.0f; }));
  EXPECT_TRUE(streams[0].drained);
}

TEST(PlayNamedSound, CustomFileGainHasNoUpperLimit) {
  struct Case {
    std::uint8_t volume;
    float gain;
  };
  // The gain is the volume divided by 100, so 35 gives 0.35 and 255 gives 2.55.
  const Case cases[] = {{100, 1.0f}, {255, 2.55f}, {35, 0.35f}, {0, 0.0f}};
  TempFolder dir;
  const auto path = write_custom(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.volume));
    Rig rig;
    rig.slot.set(path);
    rig.sounds.play_named_sound("custom", c.volume);
    const auto streams = rig.played();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].format.rate, kCustomRate);
    EXPECT_EQ(streams[0].format.channels, kCustomChannels);
    ASSERT_EQ(streams[0].samples.size(), kCustomSamples.size());
    for (std::size_t i = 0; i < kCustomSamples.size(); ++i) {
      EXPECT_EQ(streams[0].samples[i], kCustomSamples[i] * c.gain) << "sample " << i << " (not clipped)";
    }
  }
}

// Falling back to "drop" depends on the slot being empty. Once a path is set, a file that cannot
// be read or decoded gives silence instead.
TEST(PlayNamedSound, BrokenCustomFileIsSilenceNotDrop) {
  TempFolder dir;
  struct Case {
    const char* why;
    std::filesystem::path path;
  };
  test::write_file(dir / "custom.ogg", "this is text, not sound");
  const Case cases[] = {
      {"installed file deleted since", dir / "custom.mp3"},
      {"installed file does not decode", dir / "custom.ogg"},
      {"installed path is a folder", dir.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Rig rig;
    rig.slot.set(c.path);
    rig.sounds.play_named_sound("custom", 70);
    EXPECT_TRUE(rig.played().empty());
    // Zero opens shows that the file is decoded before the output is touched.
    EXPECT_EQ(rig.capture->opens, 0) << "the output is not even opened";
  }
}

TEST(PlayNamedSound, DecodesEveryFormatByContent) {
  // Each format under a name that says nothing about it: only the bytes tell.
  struct Case {
    const char* why;
    int format;
    std::size_t min_frames;  // lossy coders may pad or trim a little
  };
  // The lossless formats must return all 4,410 frames, a tenth of a second at 44,100 Hz; the lossy
  // ones may lose up to 410.
  const Case cases[] = {
      {"wav", testing::kWav16, 4'410},
      {"flac", testing::kFlac, 4'410},
      {"ogg vorbis", testing::kOggVorbis, 4'000},
      {"mp3", testing::kMp3, 4'000},
  };
  TempFolder dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto path = dir / (std::string("sound-") + c.why + ".bin");
    testing::write_audio(path, c.format, 44'100, 1, testing::test_tone(4'410));
    Rig rig;
    rig.slot.set(path);
    rig.sounds.play_named_sound("custom", 100);
    const auto streams = rig.played();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].format.rate, 44'100);
    EXPECT_EQ(streams[0].format.channels, 1);
    EXPECT_GE(streams[0].samples.size(), c.min_frames);
    // Allows for padding, but fewer than 4,000 extra frames.
    EXPECT_LT(streams[0].samples.size(), 4'410u + 4'000u);
    EXPECT_TRUE(streams[0].drained);
  }
}

TEST(PlayNamedSound, NoOutputDeviceIsSilence) {
  Rig rig;
  rig.capture->refuse = true;
  rig.sounds.play_named_sound("ring", 70);
  EXPECT_TRUE(rig.played().empty());
  // The sink was asked once and refused, so the silence comes from the output and not from a sound
  // that was never submitted.
  EXPECT_EQ(rig.capture->opens, 1);
}

TEST(SoundPlayer, ShutdownStopsALongSoundAndDropsTheQueue) {
  auto capture = std::make_shared<Capture>();
  capture->write_delay = 100ms;  // "ring" takes ~20 writes: two seconds
  auto player = std::make_unique<SoundPlayer>(std::make_unique<CapturingSink>(capture));
  player->submit(RenderedSound{render_tones(builtin_tones("ring"), 70)});
  player->submit(RenderedSound{render_tones(builtin_tones("bell"), 70)});
  // Without this wait the player could be destroyed before the first stream opens, and the single
  // stream expected below would be missing.
  ASSERT_TRUE(capture->wait_in_write(kWait));

  // Destroys the player while "ring" is still being written. The test holds its own share of
  // `capture`, so the snapshot can be taken afterwards.
  player.reset();
  const auto streams = capture->snapshot();
  ASSERT_EQ(streams.size(), 1u) << "the queued sound never starts";
  EXPECT_FALSE(streams[0].drained);
  EXPECT_LT(streams[0].samples.size(), 78'057u);
}

// With room for three waiting sounds, volume 10 is playing, 20, 30 and 40 wait, and 50 and 60 are
// dropped: a full queue refuses the newest and keeps the oldest.
TEST(SoundPlayer, QueueIsBoundedAndKeepsOrder) {
  auto capture = std::make_shared<Capture>();
  capture->hold = true;
  SoundPlayer player(std::make_unique<CapturingSink>(capture), 3);
  const Tone tone[] = {{0.0f, 0.01f, 440.0f, 440.0f, 1.0f, false}};
  auto job = [&](std::uint8_t volume) { return RenderedSound{render_tones(tone, volume)}; };

  player.submit(job(10));  // taken by the thread, held in its first write
  // Makes sure the first job has left the queue. If it still took up a place, 40 would overflow as
  // well and only three streams would follow.
  ASSERT_TRUE(capture->wait_in_write(kWait));
  for (std::uint8_t v : {20, 30, 40, 50, 60}) player.submit(job(v));  // 50 and 60 overflow
  // Must come before wait_idle: the held write keeps the player busy until it is released.
  capture->release();
  ASSERT_TRUE(player.wait_idle(kWait));

  const auto streams = capture->snapshot();
  ASSERT_EQ(streams.size(), 4u);
  const std::uint8_t order[] = {10, 20, 30, 40};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(streams[i].samples, job(order[i]).samples) << "stream " << i;
}

}  // namespace
}  // namespace qf::app::sounds
