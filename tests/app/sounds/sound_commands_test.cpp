/*
 * Checks the commands that read, replace and preview sounds and that install a custom one. Most
 * tests call the functions directly on a Device, which has its own temporary data folder, and
 * compare three places that have to agree: the settings in memory, the record in "config.json" and
 * the custom sound slot. Refused calls must leave all of these, and the folder, as they were. The
 * preview tests read their arguments through the product's command table and play into a capturing
 * sink. The last tests send whole commands through the dispatcher of a started device and compare
 * the JSON answers.
 */
#include "app/sounds/sound_commands.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/commands/commands.h"
#include "app/device/device.h"
#include "app/state/app_state.h"
#include "app/platform/paths.h"
#include "app/storage/config.h"
#include "app/storage/record_json.h"
#include "core/crypto/encoding.h"
#include "core/json/json.h"
#include "sound_fixtures.h"
#include "support/command_client.h"
#include "support/recording_shell.h"

namespace qf::app::sounds {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::storage::SoundSettings;
using test::file_names;
using test::TempFolder;

std::string base64(const std::string& bytes) { return crypto::base64_encode(crypto::as_bytes(bytes)); }

// A device's shared state over a temporary data folder; its custom sound
// slot is its own.
struct Device {
  TempFolder dir;
  app::AppState state{init(dir.path())};
  // The order of these members matters: the state is built from the folder's path, and the slot is
  // a reference obtained from the state, so each needs the one above it.
  CustomSoundSlot& slot = device_sounds(state).custom();

  // Static because it runs while the members are still being initialized. The config repeats the
  // id and name from `me`, so both describe the same device.
  static app::AppStateInit init(const fs::path& data_dir) {
    app::AppStateInit init;
    init.me = {"0b1c2d3e-4f50-4617-8899-aabbccddeeff", "Laptop", "linux", std::string(64, 'a')};
    init.data_dir = data_dir;
    init.config.device_id = init.me.id;
    init.config.device_name = init.me.name;
    return init;
  }

  SoundSettings in_memory() { return sound_settings(state); }

  // The record as "config.json" holds it now; fails the test when the file
  // is missing or does not read.
  SoundSettings saved() {
    auto config = app::storage::deserialize_config(test::read_file(dir / "config.json"));
    // EXPECT rather than ASSERT, because an ASSERT returns without a value and cannot be used in a
    // function that returns one. After a failed read the default record is returned, and the test
    // goes on to its comparison.
    EXPECT_TRUE(config) << (config ? "" : config.error().detail());
    return config ? config->sounds : SoundSettings{};
  }

  // Writes real WAV content whatever the extension, so a file made as "notes.txt" can be refused
  // for its name but not for its bytes. It lands in the data folder itself and therefore appears
  // in listings of that folder.
  fs::path wav(const std::string& name) {
    const fs::path path = dir / name;
    testing::write_audio(path, testing::kWav16, 44'100, 1, testing::test_tone(2'000));
    return path;
  }
};

// Every field except custom_name differs from its default, so a setting that was lost or reset
// shows up in a comparison.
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
    // Fills in a custom name in memory so that the replacement has something to clear. The inner
    // block ends the lock before replace_sound_settings changes the same config.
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
  // The whole text is compared, so the order of the keys and the absence of spaces are part of
  // what is checked. A missing custom_name is written as null, as the default record below shows,
  // not left out.
  EXPECT_EQ(*ok,
            R"({"enabled":false,"style":"whistle","volume":255,"clipboard":true,"custom_name":"Song.MP3",)"
            R"("file_style":"ring"})");
  EXPECT_EQ(*reply_sound_settings(SoundSettings{}),
            R"({"enabled":true,"style":"drop","volume":70,"clipboard":false,"custom_name":null,"file_style":"chime"})");

  auto failed = reply_sound_settings(Error::invalid_argument(std::string(kErrTooLarge)));
  ASSERT_FALSE(failed);
  // The error text is passed on exactly as it stands, with nothing added around it.
  EXPECT_EQ(failed.error().text, kErrTooLarge);
}

// ---------------------------------------------------------------------------
// Installing from a path

TEST(SetCustomSound, SelectsTheInstalledFileAndKeepsTheFileStyle) {
  // Starts from settings that are switched off and name "whistle", so the test can tell what an
  // install changes: style and custom_name. The rest, "enabled" and "file_style" included, must
  // come through unchanged.
  Device d;
  replace_sound_settings(d.state, customised());
  const fs::path chosen = d.wav("Alarm.WAV");

  auto result = set_custom_sound(d.state, chosen);
  ASSERT_TRUE(result) << result.error().detail();

  SoundSettings expected = customised();
  expected.style = "custom";
  expected.custom_name = "Alarm.WAV";  // as the user's file is called
  EXPECT_EQ(*result, expected);
  EXPECT_EQ(d.in_memory(), expected);
  EXPECT_EQ(d.saved(), expected);
  // The stored name is "custom" plus the extension in lower case, so "Alarm.WAV" becomes
  // "custom.wav", while the settings keep the name as the user wrote it. Comparing the whole
  // folder also shows that no temporary file stays behind.
  EXPECT_EQ(file_names(d.dir / "sounds"), std::set<std::string>{"custom.wav"});
  EXPECT_EQ(d.slot.get(), d.dir / "sounds" / "custom.wav");
}

TEST(SetCustomSound, FailureChangesNoSetting) {
  struct Case {
    const char* why;
    // A function rather than a path, because each case gets a fresh Device and the file has to be
    // made in that device's own folder.
    std::function<fs::path(Device&)> chosen;
    std::string error;  // exact text, or a prefix-free fragment when os_error
    bool os_error;
  };
  const Case cases[] = {
      {"not an audio name", [](Device& d) { return d.wav("notes.txt"); }, std::string(kErrNotAudioName), false},
      {"missing file", [](Device& d) { return d.dir / "gone.mp3"; }, "(os error 2)", true},
      {"not decodable",
       [](Device& d) {
         test::write_file(d.dir / "fake.wav", "plain text, not a sound");
         return d.dir / "fake.wav";
       },
       std::string(kErrUndecodable), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Device d;
    // This also saves the record, so "config.json" exists and holds known content before the call
    // that must not alter it.
    replace_sound_settings(d.state, customised());
    const std::string file_before = test::read_file(d.dir / "config.json");

    auto result = set_custom_sound(d.state, c.chosen(d));
    ASSERT_FALSE(result);
    if (c.os_error) {
      // The words of a system error can vary, so a fragment is enough here; 2 is the number Linux
      // gives for a file that does not exist. The other cases compare the full text.
      EXPECT_NE(result.error().detail().find(c.error), std::string::npos) << result.error().detail();
    } else {
      EXPECT_EQ(result.error().detail(), c.error);
    }
    EXPECT_EQ(d.in_memory(), customised());
    EXPECT_EQ(test::read_file(d.dir / "config.json"), file_before);
    // The slot stays empty, so playing "custom" after a failed install still falls back to "drop".
    EXPECT_FALSE(d.slot.get().has_value());
    EXPECT_FALSE(fs::exists(d.dir / "sounds"));
  }
}

// ---------------------------------------------------------------------------
// Installing uploaded content

TEST(SetCustomSoundData, InstallsTheUploadAndRemovesItsFolder) {
  Device d;
  // The source file stays in the data folder, which is why "source.wav" is part of the final
  // listing below.
  const std::string content = test::read_file(d.wav("source.wav"));

  // Only the last path component names the file: a name with folders in it
  // cannot place the upload anywhere else.
  auto result = set_custom_sound_data(d.state, "../../elsewhere/Ping.Flac.WAV", base64(content));
  ASSERT_TRUE(result) << result.error().detail();

  EXPECT_EQ(result->style, "custom");
  EXPECT_EQ(result->custom_name, "Ping.Flac.WAV");
  EXPECT_EQ(d.saved(), *result);
  // The stored file matches the upload byte for byte: the content is checked by decoding but kept
  // as it came. Of the two extensions in "Ping.Flac.WAV", the last one decides the stored name.
  EXPECT_EQ(test::read_file(d.dir / "sounds" / "custom.wav"), content);
  EXPECT_EQ(d.slot.get(), d.dir / "sounds" / "custom.wav");
  EXPECT_FALSE(fs::exists(d.dir.path() / kUploadFolder));
  // Listing the whole data folder catches a leftover under any name, not just the upload folder.
  EXPECT_EQ(file_names(d.dir.path()), (std::set<std::string>{"config.json", "sounds", "source.wav"}));
}

TEST(SetCustomSoundData, TakesTheLastComponentOfAPathFromEitherSystem) {
  struct Case {
    const char* name;
    const char* file;
    const char* why;
  };
  // Backslashes have to be split by hand: on Linux they are ordinary characters in a file name, so
  // std::filesystem would take "C:\music\ding.mp3" for one component. A final ".." gives an empty
  // name and not the folder before it, so "x/.." does not become "x".
  const Case cases[] = {
      {"ding.mp3", "ding.mp3", "a plain name"},
      {"C:\\music\\ding.mp3", "ding.mp3", "a path where folders end in a backslash"},
      {"/home/u/ding.mp3", "ding.mp3", "a path where folders end in a slash"},
      {"a\\b/c\\ding.mp3", "ding.mp3", "both separators mixed"},
      {"music/", "music", "a trailing separator names the folder"},
      {"x/./ding.mp3/.", "ding.mp3", "\".\" components are no names"},
      {"x/..", "", "a parent reference names nothing"},
      {"..\\..\\ding.mp3", "ding.mp3", "parent references before the name go"},
      {"", "", "nothing at all"},
      {"\\", "", "separators only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(app::platform::last_path_component(c.name), c.file);
  }

  // The page's example end to end: the upload is stored and named by its
  // last component.
  Device d;
  // The content is valid audio and the name uses backslashes, so success depends on the last
  // component being taken out before the name is checked and stored.
  auto result = set_custom_sound_data(d.state, "C:\\music\\ding.wav", base64(test::read_file(d.wav("s.wav"))));
  ASSERT_TRUE(result) << result.error().detail();
  EXPECT_EQ(result->custom_name, "ding.wav");
  EXPECT_FALSE(fs::exists(d.dir.path() / kUploadFolder));
}

TEST(SetCustomSoundData, RefusalsLeaveSettingsAndDiskAlone) {
  struct Case {
    const char* why;
    std::string name;
    std::function<std::string(Device&)> data;
    std::string error;
  };
  // Valid audio, so the cases that use it can be refused for nothing but their name. It also
  // writes "source.wav" into the data folder.
  const auto wav_content = [](Device& d) { return base64(test::read_file(d.wav("source.wav"))); };
  // The Base64 cases follow from the text. In "not base64!" the space, character 32, is at offset
  // 3. "UklGRg" has two characters after its first group of four and lacks the "==". "UklGR" has
  // one left over, whose six bits cannot fill a byte. In "UklGRh==" the "h" stands for 33, binary
  // 100001: its last four bits belong to no byte and must be zero, but are 0001.
  const Case cases[] = {
      // The decoder's own description of the first fault reaches the page.
      {"not Base64", "a.wav", [](Device&) { return std::string("not base64!"); }, "Invalid symbol 32, offset 3."},
      {"Base64 without padding", "a.wav", [](Device&) { return std::string("UklGRg"); }, "Invalid padding"},
      {"a lone last character", "a.wav", [](Device&) { return std::string("UklGR"); }, "Invalid input length: 5"},
      {"bits past the last byte", "a.wav", [](Device&) { return std::string("UklGRh=="); },
       "Invalid last symbol 104, offset 5."},
      {"one byte over the limit", "a.wav",
       [](Device&) { return base64(std::string(kMaxCustomSoundBytes + 1, '\0')); }, std::string(kErrTooLarge)},
      {"text name", "notes.txt", wav_content, std::string(kErrNotAudioName)},
      {"double extension", "sound.mp3.txt", wav_content, std::string(kErrNotAudioName)},
      {"only an extension", ".mp3", wav_content, std::string(kErrNotAudioName)},
      {"no extension", "README", wav_content, std::string(kErrNotAudioName)},
      {"a folder, not a file", "music/", wav_content, std::string(kErrNotAudioName)},
      {"parent folder", "x/..", wav_content, std::string(kErrNotAudioName)},
      {"content that does not decode", "a.wav", [](Device&) { return base64("plain text, not a sound"); },
       std::string(kErrUndecodable)},  // written, refused, and the upload folder removed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Device d;
    replace_sound_settings(d.state, customised());
    const std::string data = c.data(d);
    // Taken after the data is made, because wav_content adds "source.wav" to the folder; an
    // earlier listing would differ even if the command wrote nothing.
    const auto before = file_names(d.dir.path());

    auto result = set_custom_sound_data(d.state, c.name, data);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().detail(), c.error);
    EXPECT_EQ(d.in_memory(), customised());
    // Memory and disk are checked separately, since a refusal could otherwise alter one and leave
    // the other as it was.
    EXPECT_EQ(d.saved(), customised());
    EXPECT_FALSE(d.slot.get().has_value());
    EXPECT_EQ(file_names(d.dir.path()), before) << "nothing left behind";
  }
}

TEST(SetCustomSoundData, SizeLimitCountsDecodedBytes) {
  // 8-bit mono WAV: one byte per frame, so the file can be made exactly the
  // limit long. Its Base64 text is a third longer than the limit.
  Device d;
  const fs::path probe = d.dir / "probe.wav";
  testing::write_audio(probe, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8'000, 1, std::vector<float>(100, 0.0f));
  // With one byte per frame, whatever exceeds the 100 frames is header. If that were 44 bytes, the
  // second file would need the limit minus 44 frames to come out at the limit exactly.
  const std::uintmax_t header = fs::file_size(probe) - 100;
  fs::remove(probe);
  testing::write_audio(probe, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8'000, 1,
                       std::vector<float>(static_cast<std::size_t>(kMaxCustomSoundBytes - header), 0.0f));
  const std::string content = test::read_file(probe);
  fs::remove(probe);
  // Guards the calculation above: if the header grew with the length of the file, the test would
  // stop here instead of testing the wrong size.
  ASSERT_EQ(content.size(), kMaxCustomSoundBytes);

  auto result = set_custom_sound_data(d.state, "big.wav", base64(content));
  ASSERT_TRUE(result) << result.error().detail();
  // Exactly the limit is accepted, and the refusal cases use one byte more, so together they fix
  // the boundary. Measuring the Base64 text instead would refuse this upload.
  EXPECT_EQ(fs::file_size(d.dir / "sounds" / "custom.wav"), kMaxCustomSoundBytes);
  EXPECT_FALSE(fs::exists(d.dir.path() / kUploadFolder));
}

TEST(SetCustomSoundData, ChecksComeBeforeTheUploadFolder) {
  // A file stands where the upload folder would go: every refusal that
  // happens before the folder is made keeps its own text; a valid upload
  // meets the system's error. The file is not ours to remove.
  struct Case {
    const char* why;
    std::string name;
    std::function<std::string(Device&)> data;
    std::string error;  // empty: an operating-system text
  };
  const auto wav_content = [](Device& d) { return base64(test::read_file(d.wav("a.wav"))); };
  // The first three cases fail on name, content and size, so they must never reach the blocked
  // folder. In "%%%%" the first character, 37, is already outside the Base64 alphabet, hence
  // offset 0. The last case passes these checks and meets the file in its way.
  const Case cases[] = {
      {"bad name", "README", wav_content, std::string(kErrNotAudioName)},
      {"bad content", "a.wav", [](Device&) { return std::string("%%%%"); }, "Invalid symbol 37, offset 0."},
      {"too large", "a.wav", [](Device&) { return base64(std::string(kMaxCustomSoundBytes + 1, '\0')); },
       std::string(kErrTooLarge)},
      {"valid upload", "a.wav", wav_content, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Device d;
    test::write_file(d.dir.path() / kUploadFolder, "a file where the folder should be");
    const std::string data = c.data(d);

    auto result = set_custom_sound_data(d.state, c.name, data);
    ASSERT_FALSE(result);
    if (c.error.empty()) {
      EXPECT_NE(result.error().detail().find(" (os error "), std::string::npos) << result.error().detail();
    } else {
      EXPECT_EQ(result.error().detail(), c.error);
    }
    // No settings were replaced in this test, so unchanged means the defaults.
    EXPECT_EQ(d.in_memory(), SoundSettings{});
    EXPECT_FALSE(d.slot.get().has_value());
    // Cleaning up after a failure must not remove something the command did not create.
    EXPECT_TRUE(fs::is_regular_file(d.dir.path() / kUploadFolder));
  }
}

// ---------------------------------------------------------------------------
// Previews

// The arguments of one play_sound call, read as the dispatcher reads them.
Result<app::commands::Args, app::commands::CommandError> play_args(std::string args_json) {
  // Looks up "play_sound" in the product's own table, so the tests use the argument names and
  // types declared there and not a copy that could drift. `args_json` is taken by value because it
  // is moved into the call.
  app::CommandCall call;
  call.name = "play_sound";
  call.args_json = std::move(args_json);
  return app::commands::read_args(*app::commands::find_command(app::product_command_table(), "play_sound"), std::move(call));
}

TEST(PlaySound, PlaysTheNamedSoundAtTheVolumeWithoutTheEventGap) {
  TempFolder dir;
  const fs::path custom = dir / "custom.wav";
  const std::vector<float> custom_samples = {0.5f, -0.25f, 0.125f, 0.75f};
  testing::write_audio(custom, testing::kWavFloat, 8'000, 2, custom_samples);

  struct Case {
    const char* args;
    bool installed;            // the custom slot holds `custom`
    const char* builtin;       // the rendered sound expected, or nullptr: the custom file
    std::uint8_t volume;       // the volume it is expected at
  };
  // The second case gives the keys in reverse order, which must make no difference. Volume 255
  // appears twice to show the two rules side by side: a built-in sound is expected as rendered at
  // 100, a custom file at a gain of 2.55.
  const Case cases[] = {
      {R"({"name":"ring","volume":25})", false, "ring", 25},
      {R"({"volume":0,"name":"pop"})", false, "pop", 0},
      {R"({"name":"DROP","volume":255})", false, "drop", 100},  // unknown name; loudness caps at 100
      {R"({"name":"","volume":70})", false, "drop", 70},
      {R"({"name":"custom","volume":80})", false, "drop", 80},  // nothing installed
      {R"({"name":"custom","volume":255})", true, nullptr, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto capture = std::make_shared<testing::Capture>();
    CustomSoundSlot slot;
    if (c.installed) slot.set(custom);
    Sounds player(std::make_unique<testing::CapturingSink>(capture), [] { return UnixMillis{1'000'000}; }, slot);

    auto args = play_args(c.args);
    ASSERT_TRUE(args) << args.error().text;
    auto reply = play_sound(player, *args);
    ASSERT_TRUE(reply);
    // The command has no value to return, so its reply is the JSON null.
    EXPECT_EQ(*reply, "null");
    ASSERT_TRUE(player.wait_idle(5s));
    // Zero is the value before any event sound. The clock stands at 1,000,000, so a preview that
    // recorded its time would be noticed.
    EXPECT_EQ(player.last_sound_ms(), 0u) << "a preview does not start the event gap";

    const auto streams = capture->snapshot();
    ASSERT_EQ(streams.size(), 1u);
    if (c.builtin) {
      EXPECT_EQ(streams[0].format.rate, kSampleRate);
      EXPECT_EQ(streams[0].samples, render_tones(builtin_tones(c.builtin), c.volume));
    } else {
      EXPECT_EQ(streams[0].format.rate, 8'000);
      EXPECT_EQ(streams[0].format.channels, 2);
      ASSERT_EQ(streams[0].samples.size(), custom_samples.size());
      for (std::size_t i = 0; i < custom_samples.size(); ++i) {
        // The first sample, 0.5, must arrive as 1.275 and the last, 0.75, as 1.9125, both beyond
        // 1.0 and so not clipped. The comparison tolerates float rounding.
        EXPECT_FLOAT_EQ(streams[0].samples[i], custom_samples[i] * 2.55f) << "sample " << i;
      }
    }
  }
}

TEST(PlaySound, ArgumentsAreReadNameFirstAndVolumeAsAByte) {
  struct Case {
    const char* args;
    const char* key;  // the argument the error names
  };
  // A volume must be a whole number from 0 to 255, so 256, -1 and 70.5 fail, as does leaving it
  // out. In the first case "name" is missing and the volume is out of range too; the error names
  // just the argument read first.
  const Case cases[] = {
      {R"({"volume":256})", "name"},  // both wrong: "name" is read first
      {R"({"name":"pop","volume":256})", "volume"},
      {R"({"name":"pop","volume":-1})", "volume"},
      {R"({"name":"pop","volume":70.5})", "volume"},
      {R"({"name":"pop"})", "volume"},
      {R"({"name":7,"volume":70})", "name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto args = play_args(c.args);
    ASSERT_FALSE(args);
    // rfind with position 0 tests whether the text starts with this prefix. The reason after the
    // colon is left open.
    EXPECT_EQ(args.error().text.rfind(std::string("invalid args `") + c.key + "` for command `play_sound`: ", 0), 0u)
        << args.error().text;
  }
}

// ---------------------------------------------------------------------------
// Through the dispatcher of a started device

using Answer = test::CommandAnswer;
using test::CommandDevice;

// Used in both directions: to put paths and data into the arguments of a call, and to write the
// expected error, which the dispatcher returns as a JSON string.
std::string json_string(std::string_view text) { return test::json_text(text); }

TEST(SoundCommands, SettingsAreReadAndReplacedThroughTheDispatcher) {
  CommandDevice d;
  ASSERT_TRUE(d.started());
  const std::string defaults =
      R"({"enabled":true,"style":"drop","volume":70,"clipboard":false,"custom_name":null,"file_style":"chime"})";

  Answer got = d.call("get_sounds", "{}");
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.json, defaults);

  // Missing keys take their defaults; unknown keys are skipped.
  Answer set = d.call("set_sounds", R"({"settings":{"volume":100,"style":"bell","whistle":1}})");
  EXPECT_TRUE(set.ok) << set.json;
  EXPECT_EQ(set.json, "null");
  const std::string changed =
      R"({"enabled":true,"style":"bell","volume":100,"clipboard":false,"custom_name":null,"file_style":"chime"})";
  EXPECT_EQ(d.call("get_sounds", "{}").json, changed);
  auto saved = app::storage::deserialize_config(test::read_file(d.data() / "config.json"));
  ASSERT_TRUE(saved);
  // Writes the saved record out again, so it can be compared with the same text that get_sounds
  // answers.
  EXPECT_EQ(app::storage::serialize_sound_settings(saved->sounds), changed);

  // The array lists the six fields in order plus a seventh entry, and is refused. The last case
  // leaves out "settings" altogether: its fields may be missing, but the argument itself may not.
  const char* refused[] = {
      R"({"settings":{"volume":256}})",
      R"({"settings":{"volume":-1}})",
      R"({"settings":{"volume":70.5}})",
      R"({"settings":{"enabled":"yes"}})",
      R"({"settings":[true,"drop",70,false,null,"chime","extra"]})",
      R"({"settings":"drop"})",
      R"({})",
  };
  for (const char* args : refused) {
    SCOPED_TRACE(args);
    Answer a = d.call("set_sounds", args);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.json.find("invalid args `settings` for command `set_sounds`"), std::string::npos) << a.json;
    // Asked after each refusal, since the device is shared by the whole loop and a later call
    // could hide an earlier change.
    EXPECT_EQ(d.call("get_sounds", "{}").json, changed) << "nothing changes";
  }
}

TEST(SoundCommands, CustomSoundFromAPathAndFromContent) {
  CommandDevice d;
  ASSERT_TRUE(d.started());
  const fs::path chosen = d.folder() / "Song.WAV";
  testing::write_audio(chosen, testing::kWav16, 44'100, 1, testing::test_tone(2'000));
  // Moves the file style away from its default, so the answer to the install can show that it was
  // kept.
  ASSERT_EQ(d.call("set_sounds", R"({"settings":{"file_style":"pop"}})").json, "null");

  // A path names a local file: only the main window may hand one over.
  for (const char* window : {"pet", "petfloor"}) {
    SCOPED_TRACE(window);
    // The file exists and is valid, and the same call without a window name succeeds further down,
    // so the window is the only ground for refusing it here.
    Answer other = d.call("set_custom_sound", R"({"path":)" + json_string(chosen.string()) + "}", window);
    EXPECT_FALSE(other.ok);
    EXPECT_EQ(other.json, json_string(app::commands::kMainWindowOnly));
  }
  EXPECT_FALSE(fs::exists(d.data() / "sounds" / "custom.wav"));

  Answer by_path = d.call("set_custom_sound", R"({"path":)" + json_string(chosen.string()) + "}");
  EXPECT_TRUE(by_path.ok) << by_path.json;
  EXPECT_EQ(by_path.json,
            R"({"enabled":true,"style":"custom","volume":70,"clipboard":false,"custom_name":"Song.WAV",)"
            R"("file_style":"pop"})");
  EXPECT_EQ(file_names(d.data() / "sounds"), std::set<std::string>{"custom.wav"});
  // The slot must point at the installed copy, not at the file the user chose: that is the path
  // "custom" plays from.
  EXPECT_EQ(device_sounds(d.state()).custom().get(), d.data() / "sounds" / "custom.wav");

  // "x.txt" is never created, yet the error is about the name and not a missing file: the name is
  // checked first.
  Answer refused = d.call("set_custom_sound", R"({"path":)" + json_string((d.folder() / "x.txt").string()) + "}");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, json_string(kErrNotAudioName));

  // A FLAC upload replaces the WAV.
  const fs::path flac = d.folder() / "up.flac";
  testing::write_audio(flac, testing::kFlac, 44'100, 1, testing::test_tone(2'000));
  Answer uploaded = d.call("set_custom_sound_data",
                           R"({"name":"Chime.flac","data":)" + json_string(base64(test::read_file(flac))) + "}");
  EXPECT_TRUE(uploaded.ok) << uploaded.json;
  EXPECT_NE(uploaded.json.find(R"("custom_name":"Chime.flac")"), std::string::npos) << uploaded.json;
  // The stored name follows the extension, so the FLAC would not overwrite "custom.wav". The old
  // file has to be removed as a separate step for a single one to remain.
  EXPECT_EQ(file_names(d.data() / "sounds"), std::set<std::string>{"custom.flac"});
  EXPECT_FALSE(fs::exists(d.data() / kUploadFolder));

  // The name is acceptable, so the call fails on the content: "@" is character 64 and not in the
  // Base64 alphabet.
  Answer bad = d.call("set_custom_sound_data", R"({"name":"a.mp3","data":"@@@@"})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.json, json_string("Invalid symbol 64, offset 0."));
  // The earlier upload stays selected after the failed one.
  EXPECT_NE(d.call("get_sounds", "{}").json.find(R"("custom_name":"Chime.flac")"), std::string::npos);
}

}  // namespace
}  // namespace qf::app::sounds
