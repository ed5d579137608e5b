// The two entry points, and the slot of the custom sound file.
#include "app/sounds/sounds.h"

#include <system_error>

namespace qf::app::sounds {

std::optional<std::filesystem::path> CustomSoundSlot::get() const {
  std::lock_guard lock(mu_);
  return path_;
}

void CustomSoundSlot::set(std::filesystem::path path) {
  std::lock_guard lock(mu_);
  path_ = std::move(path);
}

std::optional<std::filesystem::path> find_custom_sound(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(data_dir / "sounds", ec);
  if (ec) return std::nullopt;
  for (const std::filesystem::directory_iterator end; it != end;) {
    if (it->path().stem() == "custom") return it->path();
    it.increment(ec);
    if (ec) break;
  }
  return std::nullopt;
}

Sounds::Sounds(std::unique_ptr<AudioSink> sink, Clock clock, CustomSoundSlot& custom)
    : custom_(custom), clock_(std::move(clock)), player_(std::move(sink)) {}

void Sounds::play_event_sound(const SoundChoice& choice, SoundEvent kind) {
  if (!choice.enabled) return;
  if (kind == SoundEvent::kClipboard && !choice.clipboard) return;

  // A clock set back gives an elapsed time of 0, so sounds stay silent until
  // it is again a full gap past the last one.
  const UnixMillis now = clock_();
  const UnixMillis last = last_sound_ms_.load();
  const UnixMillis elapsed = now > last ? now - last : 0;
  if (elapsed < kEventGapMs) return;
  last_sound_ms_.store(now);

  switch (kind) {
    case SoundEvent::kMessage: return play_named_sound(choice.style, choice.volume);
    case SoundEvent::kFile: return play_named_sound(choice.file_style, choice.volume);
    case SoundEvent::kAsk: return play_named_sound("ask", choice.volume);
    case SoundEvent::kClipboard: return play_named_sound("tick", choice.volume);
  }
}

void Sounds::play_named_sound(std::string_view name, std::uint8_t volume) {
  if (name == "custom") {
    if (auto path = custom_.get()) {
      player_.submit(CustomFileSound{std::move(*path), static_cast<float>(volume) / 100.0f});
      return;
    }
    // Nothing installed: the default sound stands in.
  }
  player_.submit(RenderedSound{render_tones(builtin_tones(name), volume)});
}

// ---------------------------------------------------------------------------
// DeviceSounds

namespace {

// A sink with no output: every sound is silence.
class SilentSink final : public AudioSink {
 public:
  std::unique_ptr<AudioStream> open(const AudioFormat&) override { return nullptr; }
};

}  // namespace

void DeviceSounds::set_sink_factory(SinkFactory make_sink) {
  std::lock_guard lock(mu_);
  make_sink_ = std::move(make_sink);
}

Sounds& DeviceSounds::player(const Clock& clock) {
  std::lock_guard lock(mu_);
  if (!player_) {
    std::unique_ptr<AudioSink> sink = make_sink_ ? make_sink_() : nullptr;
    if (!sink) sink = std::make_unique<SilentSink>();
    player_ = std::make_unique<Sounds>(std::move(sink), clock, custom_);
  }
  return *player_;
}

}  // namespace qf::app::sounds
