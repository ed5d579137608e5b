#include "app/sounds/sound_commands.h"

#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/state/app_state.h"
#include "app/storage/config.h"
#include "core/crypto/encoding.h"
#include "sound_fixtures.h"

namespace qf::sounds {
namespace {

namespace fs = std::filesystem;
using storage::SoundSettings;
using testing::TempDir;

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
  return out;
}

std::string base64(const std::string& bytes) { return crypto::base64_encode(crypto::as_bytes(bytes)); }

// A device's shared state over a temporary data folder, with a custom sound
// slot of its own so tests do not share the process's.
struct Device {
  TempDir dir;
  CustomSoundSlot slot;
  app::AppState state{init(dir.path())};

  static app::AppStateInit init(const fs::path& data_dir) {
    app::AppStateInit init;
    init.me = {"0b1c2d3e-4f50-4617-8899-aabbccddeeff", "Laptop", "linux", std::string(64, 'a')};
    init.data_dir = data_dir;
    init.config.device_id = init.me.id;
    init.config.device_name = init.me.name;
    init.chat_dir = data_dir / "chat";
    return init;
  }

  SoundSettings in_memory() { return sound_settings(state); }

  // The record as "config.json" holds it now; fails the test when the file
  // is missing or does not read.
  SoundSettings saved() {
    auto config = storage::deserialize_config(testing::read_bytes(dir / "config.json"));
    EXPECT_TRUE(config) << (config ? "" : config.error().detail());
    return config ? config->sounds : SoundSettings{};
  }

  fs::path wav(const std::string& name) {
    const fs::path path = dir / name;
    testing::write_audio(path, testing::kWav16, 44'100, 1, testing::test_tone(2'000));
    return path;
  }
};

SoundSettings customised() {
  SoundSettings s;
  s.enabled = false;
  s.style = "whistle";  // no sound of that name: stored anyway, playback picks "drop"
  s.volume = 255;
  s.clipboard = true;
  s.custom_name = std::nullopt;
  s.file_style = "ring";
  return s;
}

TEST(SoundSettingsRecord, ReplacedWholeAndSaved) {
  Device d;
  {
    auto config = d.state.config.lock();
    config->sounds.style = "custom";
    config->sounds.custom_name = "Song.mp3";
  }
  replace_sound_settings(d.state, customised());
  EXPECT_EQ(d.in_memory(), customised()) << "custom_name is replaced too, even by none";
  EXPECT_EQ(d.saved(), customised());
}

TEST(SoundSettingsRecord, ReplyIsTheCompactRecordOrTheErrorText) {
  SoundSettings s = customised();
  s.custom_name = "Song.MP3";
  auto ok = reply_sound_settings(s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok,
            R"({"enabled":false,"style":"whistle","volume":255,"clipboard":true,"custom_name":"Song.MP3",)"
            R"("file_style":"ring"})");
  EXPECT_EQ(*reply_sound_settings(SoundSettings{}),
            R"({"enabled":true,"style":"drop","volume":70,"clipboard":false,"custom_name":null,"file_style":"chime"})");

  auto failed = reply_sound_settings(Error::invalid_argument(std::string(kErrTooLarge)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, kErrTooLarge);
}

// ---------------------------------------------------------------------------
// Installing from a path

TEST(SetCustomSound, SelectsTheInstalledFileAndKeepsTheFileStyle) {
  Device d;
  replace_sound_settings(d.state, customised());
  const fs::path chosen = d.wav("Alarm.WAV");

  auto result = set_custom_sound(d.state, chosen, d.slot);
  ASSERT_TRUE(result) << result.error().detail();

  SoundSettings expected = customised();
  expected.style = "custom";
  expected.custom_name = "Alarm.WAV";  // as the user's file is called
  EXPECT_EQ(*result, expected);
  EXPECT_EQ(d.in_memory(), expected);
  EXPECT_EQ(d.saved(), expected);
  EXPECT_EQ(entries(d.dir / "sounds"), std::set<std::string>{"custom.wav"});
  EXPECT_EQ(d.slot.get(), d.dir / "sounds" / "custom.wav");
}

TEST(SetCustomSound, FailureChangesNoSetting) {
  struct Case {
    const char* why;
    std::function<fs::path(Device&)> chosen;
    std::string error;  // exact text, or a prefix-free fragment when os_error
    bool os_error;
  };
  const Case cases[] = {
      {"not an audio name", [](Device& d) { return d.wav("notes.txt"); }, std::string(kErrNotAudioName), false},
      {"missing file", [](Device& d) { return d.dir / "gone.mp3"; }, "(os error 2)", true},
      {"not decodable",
       [](Device& d) {
         testing::write_bytes(d.dir / "fake.wav", "plain text, not a sound");
         return d.dir / "fake.wav";
       },
       std::string(kErrUndecodable), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Device d;
    replace_sound_settings(d.state, customised());
    const std::string file_before = testing::read_bytes(d.dir / "config.json");

    auto result = set_custom_sound(d.state, c.chosen(d), d.slot);
    ASSERT_FALSE(result);
    if (c.os_error) {
      EXPECT_NE(result.error().detail().find(c.error), std::string::npos) << result.error().detail();
    } else {
      EXPECT_EQ(result.error().detail(), c.error);
    }
    EXPECT_EQ(d.in_memory(), customised());
    EXPECT_EQ(testing::read_bytes(d.dir / "config.json"), file_before);
    EXPECT_FALSE(d.slot.get().has_value());
    EXPECT_FALSE(fs::exists(d.dir / "sounds"));
  }
}

// ---------------------------------------------------------------------------
// Installing uploaded content

TEST(SetCustomSoundData, InstallsTheUploadAndRemovesItsFolder) {
  Device d;
  const std::string content = testing::read_bytes(d.wav("source.wav"));

  // Only the last path component names the file: a name with folders in it
  // cannot place the upload anywhere else.
  auto result = set_custom_sound_data(d.state, "../../elsewhere/Ping.Flac.WAV", base64(content), d.slot);
  ASSERT_TRUE(result) << result.error().detail();

  EXPECT_EQ(result->style, "custom");
  EXPECT_EQ(result->custom_name, "Ping.Flac.WAV");
  EXPECT_EQ(d.saved(), *result);
  EXPECT_EQ(testing::read_bytes(d.dir / "sounds" / "custom.wav"), content);
  EXPECT_EQ(d.slot.get(), d.dir / "sounds" / "custom.wav");
  EXPECT_FALSE(fs::exists(d.dir.path() / kUploadFolder));
  EXPECT_EQ(entries(d.dir.path()), (std::set<std::string>{"config.json", "sounds", "source.wav"}));
}

TEST(SetCustomSoundData, RefusalsLeaveSettingsAndDiskAlone) {
  struct Case {
    const char* why;
    std::string name;
    std::function<std::string(Device&)> data;
    std::string error;
    bool reaches_disk;  // the upload folder was made (and must be gone again)
  };
  const auto wav_content = [](Device& d) { return base64(testing::read_bytes(d.wav("source.wav"))); };
  const Case cases[] = {
      {"not Base64", "a.wav", [](Device&) { return std::string("not base64!"); }, std::string(kErrBadUpload), false},
      {"Base64 without padding", "a.wav", [](Device&) { return std::string("UklGRg"); }, std::string(kErrBadUpload),
       false},
      {"one byte over the limit", "a.wav",
       [](Device&) { return base64(std::string(kMaxCustomSoundBytes + 1, '\0')); }, std::string(kErrTooLarge), false},
      {"text name", "notes.txt", wav_content, std::string(kErrNotAudioName), false},
      {"double extension", "sound.mp3.txt", wav_content, std::string(kErrNotAudioName), false},
      {"only an extension", ".mp3", wav_content, std::string(kErrNotAudioName), false},
      {"no extension", "README", wav_content, std::string(kErrNotAudioName), false},
      {"a folder, not a file", "music/", wav_content, std::string(kErrNotAudioName), false},
      {"parent folder", "x/..", wav_content, std::string(kErrNotAudioName), false},
      {"content that does not decode", "a.wav", [](Device&) { return base64("plain text, not a sound"); },
       std::string(kErrUndecodable), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Device d;
    replace_sound_settings(d.state, customised());
    const std::string data = c.data(d);
    const auto before = entries(d.dir.path());

    auto result = set_custom_sound_data(d.state, c.name, data, d.slot);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().detail(), c.error);
    EXPECT_EQ(d.in_memory(), customised());
    EXPECT_EQ(d.saved(), customised());
    EXPECT_FALSE(d.slot.get().has_value());
    EXPECT_EQ(entries(d.dir.path()), before) << "nothing left behind";
  }
}

TEST(SetCustomSoundData, SizeLimitCountsDecodedBytes) {
  // 8-bit mono WAV: one byte per frame, so the file can be made exactly the
  // limit long. Its Base64 text is a third longer than the limit.
  Device d;
  const fs::path probe = d.dir / "probe.wav";
  testing::write_audio(probe, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8'000, 1, std::vector<float>(100, 0.0f));
  const std::uintmax_t header = fs::file_size(probe) - 100;
  fs::remove(probe);
  testing::write_audio(probe, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8'000, 1,
                       std::vector<float>(static_cast<std::size_t>(kMaxCustomSoundBytes - header), 0.0f));
  const std::string content = testing::read_bytes(probe);
  fs::remove(probe);
  ASSERT_EQ(content.size(), kMaxCustomSoundBytes);

  auto result = set_custom_sound_data(d.state, "big.wav", base64(content), d.slot);
  ASSERT_TRUE(result) << result.error().detail();
  EXPECT_EQ(fs::file_size(d.dir / "sounds" / "custom.wav"), kMaxCustomSoundBytes);
  EXPECT_FALSE(fs::exists(d.dir.path() / kUploadFolder));
}

TEST(SetCustomSoundData, UploadFolderThatCannotBeMadeGivesTheSystemText) {
  Device d;
  testing::write_bytes(d.dir.path() / kUploadFolder, "a file where the folder should be");
  // The file is not ours to remove.
  auto result = set_custom_sound_data(d.state, "a.wav", base64(testing::read_bytes(d.wav("a.wav"))), d.slot);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().detail().find("(os error "), std::string::npos) << result.error().detail();
  EXPECT_EQ(d.in_memory(), SoundSettings{});
  EXPECT_FALSE(d.slot.get().has_value());
  EXPECT_TRUE(fs::is_regular_file(d.dir.path() / kUploadFolder));
}

}  // namespace
}  // namespace qf::sounds
