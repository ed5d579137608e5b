// The interface's sound commands.
#include "app/sounds/sound_commands.h"

#include <system_error>
#include <utility>

#include "app/platform/paths.h"
#include "app/storage/atomic_file.h"
#include "app/storage/config.h"
#include "app/storage/record_json.h"
#include "core/crypto/encoding.h"
#include "core/text/unicode.h"

namespace qf::app::sounds {
namespace {

namespace fs = std::filesystem;
using app::commands::Args;
using app::commands::CommandEnv;
using app::commands::CommandError;
using app::commands::CommandOutcome;

Error os_error(int code) { return Error::io(storage::os_error_text(code)); }

// Whether a file name carries one of the extensions the installation takes,
// by the installation's own rule: the text after the last ".", none when
// that "." is the first character, case ignored. Checked up front so an
// upload with a wrong name writes nothing.
bool has_audio_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = text::ascii_lower(std::string_view(name).substr(dot + 1));
  return ext == "mp3" || ext == "wav" || ext == "ogg" || ext == "flac";
}

// Removes the upload folder when it goes out of scope, ignoring failures:
// a leftover is harmless and the next upload reuses it.
class UploadFolder {
 public:
  explicit UploadFolder(fs::path path) : path_(std::move(path)) {}
  UploadFolder(const UploadFolder&) = delete;
  UploadFolder& operator=(const UploadFolder&) = delete;
  ~UploadFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Selects the installed file: style "custom", custom_name the file's name.
storage::SoundSettings select_custom_sound(app::AppState& state, std::string name) {
  auto config = state.config.lock();
  config->sounds.style = "custom";
  config->sounds.custom_name = std::move(name);
  config.save();
  return config->sounds;
}

}  // namespace

DeviceSounds& device_sounds(app::AppState& state) { return state.module_state<DeviceSounds>(); }

void play_device_event_sound(app::AppState& state, SoundEvent kind) {
  SoundChoice choice;
  {
    auto config = state.config.lock();
    const auto& s = config->sounds;
    choice = SoundChoice{s.enabled, s.style, s.volume, s.clipboard, s.file_style};
  }
  if (!choice.enabled || (kind == SoundEvent::kClipboard && !choice.clipboard)) return;
  device_sounds(state).player(state.clock).play_event_sound(choice, kind);
}

storage::SoundSettings sound_settings(app::AppState& state) { return state.config.lock()->sounds; }

void replace_sound_settings(app::AppState& state, storage::SoundSettings settings) {
  auto config = state.config.lock();
  config->sounds = std::move(settings);
  config.save();
}

Result<storage::SoundSettings> set_custom_sound(app::AppState& state, const fs::path& chosen) {
  auto name = install_custom_sound(state.data_dir, chosen, device_sounds(state).custom());
  if (!name) return name.error();
  return select_custom_sound(state, std::move(*name));
}

Result<storage::SoundSettings> set_custom_sound_data(app::AppState& state, std::string_view name,
                                                     std::string_view data) {
  auto bytes = crypto::base64_decode_explained(data);
  if (!bytes) return Error::invalid_argument(std::move(bytes.error()));
  if (bytes->size() > kMaxCustomSoundBytes) return Error::invalid_argument(std::string(kErrTooLarge));

  // Only the last component names the file, so no name reaches outside the
  // upload folder; a name the installation would refuse is refused here,
  // before anything is written.
  const fs::path file_name = platform::last_path_component(name);
  if (!has_audio_extension(file_name.string())) return Error::invalid_argument(std::string(kErrNotAudioName));

  Result<std::string> installed = std::string();
  {
    const fs::path folder_path = state.data_dir / kUploadFolder;
    std::error_code ec;
    fs::create_directories(folder_path, ec);
    if (ec) return os_error(ec.value());
    UploadFolder folder(folder_path);
    const fs::path upload = folder.path() / file_name;
    auto written = storage::write_private_file(
        upload, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!written) return os_error(written.error());
    *bytes = crypto::Bytes{};  // the decoded copy is not needed while installing
    installed = install_custom_sound(state.data_dir, upload, device_sounds(state).custom());
  }
  if (!installed) return installed.error();
  return select_custom_sound(state, std::move(*installed));
}

CommandOutcome reply_sound_settings(const Result<storage::SoundSettings>& result) {
  if (!result) return app::commands::command_error(result.error().detail());
  return app::commands::reply_json(storage::serialize_sound_settings(*result));
}

CommandOutcome play_sound(Sounds& player, const Args& args) {
  player.play_named_sound(args.text("name"), args.u8("volume"));
  return app::commands::reply_null();
}

// ---------------------------------------------------------------------------
// Command bodies

CommandOutcome get_sounds_command(CommandEnv& env, const Args&) {
  return reply_sound_settings(sound_settings(env.app->state));
}

CommandOutcome set_sounds_command(CommandEnv& env, const Args& args) {
  auto settings = args.record("settings", storage::sound_settings_record().codec());
  if (!settings) return Unexpected<CommandError>{settings.error()};
  replace_sound_settings(env.app->state, std::move(*settings));
  return app::commands::reply_null();
}

CommandOutcome play_sound_command(CommandEnv& env, const Args& args) {
  return play_sound(device_sounds(env.app->state).player(env.app->state.clock), args);
}

// The copy runs here, on a worker of the runtime; it is bounded by the
// size limit.
asio::awaitable<CommandOutcome> set_custom_sound_command(CommandEnv& env, Args args) {
  // The path names a local file; only the main window picks one.
  if (!app::commands::from_main_window(args)) {
    co_return app::commands::command_error(std::string(app::commands::kMainWindowOnly));
  }
  co_return reply_sound_settings(set_custom_sound(env.app->state, fs::path(args.text("path"))));
}

CommandOutcome set_custom_sound_data_command(CommandEnv& env, const Args& args) {
  return reply_sound_settings(set_custom_sound_data(env.app->state, args.text("name"), args.text("data")));
}

}  // namespace qf::app::sounds
