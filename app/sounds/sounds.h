// Notification sounds: the built-in tone sounds, the user's custom sound
// file, and the one player thread that sends them to the audio output.
//
// Entry points:
// - Sounds::play_event_sound turns an event into a sound under the user's
//   switches and a limit of one event sound per 1,500 ms (a sound inside the
//   gap is dropped, not delayed).
// - Sounds::play_named_sound plays one sound by name at a volume, with no
//   switch and no limit (the preview of the settings page).
// - install_custom_sound puts a user-chosen audio file in place as the custom
//   sound; find_custom_sound finds the installed one at start.
//
// Thread safety: Sounds, SoundPlayer and CustomSoundSlot may be used from any
// thread. Built-in sounds are rendered on the caller's thread; playing happens
// on the player's own thread, so a caller never waits for a sound.
//
// Errors: playback never fails visibly. No output device, a sound server that
// does not answer, a custom file that is missing or does not decode: all give
// silence. Only install_custom_sound reports failures, as Error values whose
// detail() is the sentence the interface shows unchanged.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "app/platform/pulse_output.h"
#include "core/result.h"
#include "core/time/clock.h"

namespace qf::app::sounds {

// Built-in sounds are rendered as mono samples at this rate.
inline constexpr int kSampleRate = 44'100;

// At most one event sound per this many milliseconds of wall-clock time.
inline constexpr UnixMillis kEventGapMs = 1'500;

// A custom sound file may hold at most this many bytes (5 MiB).
inline constexpr std::uintmax_t kMaxCustomSoundBytes = 5'242'880;

// Jobs waiting for the player beyond the one playing. Sounds are short and
// rate-limited, so a full queue means someone is hammering previews; dropping
// the excess keeps memory bounded and the speaker from lagging far behind.
inline constexpr std::size_t kMaxQueuedSounds = 8;

// User-facing failure texts of install_custom_sound.
inline constexpr std::string_view kErrNotAudioName = "нужен аудиофайл: MP3, WAV, OGG или FLAC";
inline constexpr std::string_view kErrTooLarge = "файл больше 5 МБ";
inline constexpr std::string_view kErrUndecodable = "не удалось прочитать звук из файла";

// What happened, as far as sounds care. The numbering is fixed.
enum class SoundEvent : std::uint8_t { kMessage = 0, kFile = 1, kAsk = 2, kClipboard = 3 };

// The sound settings that playback reads, copied out of the settings record
// by the caller (under the configuration lock, released before playing).
struct SoundChoice {
  bool enabled = true;             // master switch for event sounds
  std::string style = "drop";      // sound for message events
  std::uint8_t volume = 70;        // percent; built-in sounds cap at 100
  bool clipboard = false;          // also sound for clipboard items from other devices
  std::string file_style = "chime";  // sound for chat items carrying a file
};

// One partial of a built-in sound. All values are single precision, and the
// renderer computes in single precision so every build gives the same samples.
struct Tone {
  float start;       // seconds from the start of the sound
  float duration;    // seconds
  float freq_start;  // Hz at the first sample
  float freq_end;    // Hz approached at the end, linearly
  float amplitude;   // level before the volume gain
  bool harmonic;     // adds a partial at twice the frequency, weight 0.3
};

// The tone list of the built-in sound with exactly this name ("pop", "ask",
// "drop", "bell", "tick", "ring", "chime"; case-sensitive). Any other name,
// "custom" included, gets the list of "drop".
std::span<const Tone> builtin_tones(std::string_view name);

// Renders tones to mono samples at kSampleRate: each tone has a 4 ms linear
// attack and an exponential decay, overlapping tones add, 50 ms of silence
// follow the longest tone, and the result is scaled by
// min(volume / 100, 1) * 0.35 and limited to [-1, 1].
std::vector<float> render_tones(std::span<const Tone> tones, std::uint8_t volume);

// ---------------------------------------------------------------------------
// Audio output

struct AudioFormat {
  int rate = kSampleRate;  // frames per second
  int channels = 1;        // samples per frame, interleaved
};

// One open output stream. Destroying it closes it at once, dropping whatever
// has not played yet.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  // Queues interleaved float samples (whole frames). May block while the
  // output catches up, but never without a bound. False when the stream broke;
  // the caller then gives up on the sound.
  virtual bool write(std::span<const float> samples) = 0;
  // Blocks, boundedly, until everything written has played.
  virtual void drain() = 0;
};

// The audio output: opens a stream on the default device (or, failing that,
// the first device on which one opens), converting the given format to the
// device's own. nullptr when there is no output: the sound is then silence.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  virtual std::unique_ptr<AudioStream> open(const AudioFormat& format) = 0;
};

// The product's output: the desktop sound server (PulseAudio, or PipeWire
// speaking its protocol), through the platform layer's stream
// (app/platform/pulse_output.h, which also describes the options). Never
// starts a server of its own.
using PulseOptions = platform::PulseOptions;
std::unique_ptr<AudioSink> make_pulse_sink(PulseOptions options = {});

// ---------------------------------------------------------------------------
// Playing

// Rendered built-in sound: mono samples at kSampleRate, already scaled.
struct RenderedSound {
  std::vector<float> samples;
};

// The custom sound file, decoded at play time and multiplied by gain
// (volume / 100, no upper limit and no clipping: the user asked for loud).
struct CustomFileSound {
  std::filesystem::path path;
  float gain = 1.0f;
};

using SoundJob = std::variant<RenderedSound, CustomFileSound>;

// Plays one job to its end through the sink: open a stream, write, drain,
// close. Every failure ends it quietly. Checks `stop` between chunks so that
// shutdown does not wait for a long file.
void run_sound_player(const SoundJob& job, AudioSink& sink, const std::atomic<bool>& stop);

// The dedicated player thread and its queue. Jobs play one after another,
// each on a stream of its own. Destruction stops the sound in progress,
// drops what is queued and joins the thread.
class SoundPlayer {
 public:
  explicit SoundPlayer(std::unique_ptr<AudioSink> sink, std::size_t max_queued = kMaxQueuedSounds);
  ~SoundPlayer();
  SoundPlayer(const SoundPlayer&) = delete;
  SoundPlayer& operator=(const SoundPlayer&) = delete;

  // Queues a job and returns at once. The job is dropped when the queue is
  // full or the thread could not be started.
  void submit(SoundJob job);

  // Blocks until nothing is queued or playing, or the timeout passes; true
  // when idle. For tests and for an orderly shutdown that wants the last
  // sound heard.
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  void run();

  std::unique_ptr<AudioSink> sink_;
  const std::size_t max_queued_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<SoundJob> queue_;
  bool busy_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// The custom sound file

// The full path of the installed custom sound, or none; behind a lock of its
// own, held only to read or replace the path. Never cleared while running.
class CustomSoundSlot {
 public:
  std::optional<std::filesystem::path> get() const;
  void set(std::filesystem::path path);

 private:
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> path_;
};

// The first entry of data_dir/"sounds" whose file stem is exactly "custom",
// whatever its extension; none when the folder is missing or has no such
// entry.
std::optional<std::filesystem::path> find_custom_sound(const std::filesystem::path& data_dir);

// Whether the audio decoder recognises the file by its content and can read
// its headers; nothing is decoded beyond that. The same decoder plays the
// custom sound, so what passes here plays.
Result<void> probe_sound_file(const std::filesystem::path& path);

// Installs `chosen` as data_dir/"sounds"/"custom.<ext>" (ext: "mp3", "wav",
// "ogg" or "flac", lower case), points `slot` at it and returns the chosen
// file's own name (converted to UTF-8, invalid bytes replaced). Checks in
// order: the name's extension (before any file-system access), the file's
// metadata, its size (at most kMaxCustomSoundBytes), its decodability. The
// file is copied under a temporary name inside "sounds" and renamed into
// place; only then are the folder's other entries deleted, so a failed copy
// keeps the previous sound, and choosing the installed file itself works.
// Errors (detail is the user-facing text): kErrNotAudioName, kErrTooLarge,
// kErrUndecodable, or the operating system's description followed by
// " (os error N)".
Result<std::string> install_custom_sound(const std::filesystem::path& data_dir,
                                         const std::filesystem::path& chosen, CustomSoundSlot& slot);

// ---------------------------------------------------------------------------
// The two entry points

// Owns the player thread and the time of the last event sound. Each device
// has one (DeviceSounds); tests make their own with a capturing sink and a
// set clock.
class Sounds {
 public:
  Sounds(std::unique_ptr<AudioSink> sink, Clock clock, CustomSoundSlot& custom);

  // Plays the event's sound or nothing. Disabled sounds, clipboard events
  // with the clipboard switch off, and events within kEventGapMs of the last
  // event sound are silent; only a sound that starts moves the gap's start.
  // Sound names: message -> style, file -> file_style, ask -> "ask",
  // clipboard -> "tick".
  void play_event_sound(const SoundChoice& choice, SoundEvent kind);

  // Plays one sound: "custom" is the installed file at gain volume / 100 (or
  // "drop" when none is installed; silence when the file is gone); a
  // built-in name is rendered here, on the caller's thread; other names play
  // "drop". Neither reads nor moves the event gap.
  void play_named_sound(std::string_view name, std::uint8_t volume);

  // Wall-clock time of the last event sound, 0 before the first.
  UnixMillis last_sound_ms() const { return last_sound_ms_.load(); }

  bool wait_idle(std::chrono::milliseconds timeout) { return player_.wait_idle(timeout); }

 private:
  CustomSoundSlot& custom_;
  Clock clock_;
  // Read and stored in two steps without a lock: two events in the same
  // instant on two threads may both sound, which is harmless.
  std::atomic<UnixMillis> last_sound_ms_{0};
  SoundPlayer player_;
};

// ---------------------------------------------------------------------------
// One device's sounds

// Where a device's sounds are heard: made when the first sound plays.
using SinkFactory = std::function<std::unique_ptr<AudioSink>()>;

// The sounds of one device: its custom sound slot and its player, so two
// devices in one process never share a player, a slot or an event gap. The
// player (and its thread) is made on the first sound that plays, so a
// device whose sounds stay silent starts no thread. Without a sink factory
// every sound is silence: only a device that is given one (the program
// gives the desktop sound server) reaches an audio output.
class DeviceSounds {
 public:
  void set_sink_factory(SinkFactory make_sink);
  CustomSoundSlot& custom() { return custom_; }
  // The player, made on first use with `clock` and the factory's sink.
  Sounds& player(const Clock& clock);

 private:
  std::mutex mu_;
  SinkFactory make_sink_;
  CustomSoundSlot custom_;
  std::unique_ptr<Sounds> player_;
};

}  // namespace qf::app::sounds
