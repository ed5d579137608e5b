/*
 * Checks how a user's own notification sound is recognised, installed and found again, with real
 * audio files written into temporary folders. The install takes a chosen file through checks of
 * name, size and content, and then places it in the data folder's "sounds" as "custom" plus the
 * lower-case extension. Success shows in three places that must agree: the returned name, the
 * files on disk and the CustomSoundSlot passed in. After a failure the tests look at the same
 * places and expect them as they were before.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/sounds/sounds.h"
#include "sound_fixtures.h"

namespace qf::app::sounds {
namespace {

namespace fs = std::filesystem;
using test::file_names;
using test::TempFolder;

// A headerless MP3 (no ID3 tag): the encoder here writes none, which the
// test checks, so recognition rests on the MPEG frames alone.
fs::path write_mp3(const fs::path& path) {
  // 4,410 samples at 44,100 per second make a tenth of a second of sound. The path is returned so
  // that a call can stand directly as an argument of install_custom_sound.
  testing::write_audio(path, testing::kMp3, 44'100, 1, testing::test_tone(4'410));
  return path;
}

// A WAV of exactly `bytes` bytes: 8-bit mono, so every frame is one byte. The
// format pads an odd-sized data chunk, so an odd size gets a stray byte after
// the chunks instead, which readers skip.
void write_wav_of_size(const fs::path& path, std::uintmax_t bytes) {
  // The header's length is measured and not assumed: a probe with 100 one-byte frames is written,
  // and what exceeds 100 is header. An even count is used so that no padding byte gets into the
  // result.
  const fs::path probe = path.string() + ".probe";
  testing::write_audio(probe, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8'000, 1, std::vector<float>(100, 0.0f));
  const std::uintmax_t header = fs::file_size(probe) - 100;
  fs::remove(probe);
  // Rounds down to an even number of frames. With a header of 44 bytes, 5,242,881 leaves
  // 5,242,837, which becomes 5,242,836 frames and a file of 5,242,880 bytes; the byte added below
  // makes up the rest. `bytes` must not be smaller than the header, as the unsigned subtraction
  // would wrap around.
  const std::uintmax_t frames = (bytes - header) & ~std::uintmax_t{1};
  testing::write_audio(path, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8'000, 1,
                       std::vector<float>(static_cast<std::size_t>(frames), 0.0f));
  if (fs::file_size(path) < bytes) {
    // The temporary stream is closed at the end of this statement, so the size check that follows
    // sees the added byte.
    std::ofstream(path, std::ios::binary | std::ios::app).put('\0');
  }
  ASSERT_EQ(fs::file_size(path), bytes);
}

// The files are all named .dat, so the extension gives no hint. Things that are not regular files,
// or do not exist, must give an empty result just like undecodable content.
TEST(ProbeSoundFile, RecognisesFormatsByContentOnly) {
  TempFolder dir;
  struct Case {
    const char* why;
    std::function<void(const fs::path&)> make;
    bool decodable;
  };
  const auto tone = testing::test_tone(2'000);
  const Case cases[] = {
      {"wav", [&](const fs::path& p) { testing::write_audio(p, testing::kWav16, 44'100, 1, tone); }, true},
      {"flac", [&](const fs::path& p) { testing::write_audio(p, testing::kFlac, 44'100, 1, tone); }, true},
      {"ogg vorbis", [&](const fs::path& p) { testing::write_audio(p, testing::kOggVorbis, 44'100, 1, tone); }, true},
      {"mp3 without ID3 tag",
       [&](const fs::path& p) {
         write_mp3(p);
         const std::string bytes = test::read_file(p);
         ASSERT_GE(bytes.size(), 2u);
         ASSERT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF) << "expected a bare MPEG frame first";
       },
       true},
      {"mp3 behind an ID3v2 tag",
       [&](const fs::path& p) {
         write_mp3(p);
         // The explicit length of 20 keeps the zero bytes, which would otherwise end the string.
         // The tag's header takes ten bytes, and its last one, 0x0A, announces the ten that
         // follow.
         const std::string tag("ID3\x03\x00\x00\x00\x00\x00\x0A" "TIT2\x00\x00\x00\x00\x00\x00", 20);
         test::write_file(p, tag + test::read_file(p));
       },
       true},
      {"plain text", [](const fs::path& p) { test::write_file(p, "hello, this is not a sound\n"); }, false},
      {"empty file", [](const fs::path& p) { test::write_file(p, ""); }, false},
      {"wav header cut short",
       [&](const fs::path& p) {
         testing::write_audio(p, testing::kWav16, 44'100, 1, tone);
         // The file is read in full before it is written again, so it can be cut down in place.
         test::write_file(p, test::read_file(p).substr(0, 20));
       },
       false},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, false},
      {"missing", [](const fs::path&) {}, false},
      // A FIFO would block a plain open until a writer comes: never here.
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path p = dir / ("case" + std::to_string(n++) + ".dat");
    c.make(p);
    // Runs on a thread of its own so that the wait can have a limit: a probe that blocks, as on
    // the FIFO, shows up at the next check.
    auto result = std::async(std::launch::async, [&] { return probe_sound_file(p).has_value(); });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "probe hangs";
    EXPECT_EQ(result.get(), c.decodable);
  }
}

TEST(InstallCustomSound, NameIsCheckedBeforeTheDisk) {
  // The folder does not exist: a name that passes reaches the metadata step
  // and fails there with the system's text; a refused name never gets that far.
  TempFolder data;
  const fs::path nowhere = data / "no-such-folder";
  struct Case {
    std::string name;
    bool name_ok;
  };
  // What counts is the part from the last dot on, compared without regard to case. A leading dot
  // starts a hidden file's name and not an extension, so ".mp3" is refused, while "..wav" has a
  // second dot and passes. "sound.mp3.txt" ends in .txt, whatever comes before.
  const Case cases[] = {
      {"notes.txt", false}, {"sound.mp3.txt", false}, {".mp3", false}, {"README", false},
      {"..", false},        {"sound.", false},        {"mp3", false},  {"sound.mp4", false},
      {"Song.MP3", true},   {"a.b.Flac", true},       {"x.OGG", true}, {"..wav", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("name \"" + c.name + "\"");
    CustomSoundSlot slot;
    auto result = install_custom_sound(data.path(), nowhere / c.name, slot);
    ASSERT_FALSE(result.has_value());
    if (c.name_ok) {
      EXPECT_EQ(result.error().detail(), "No such file or directory (os error 2)");
    } else {
      EXPECT_EQ(result.error().detail(), kErrNotAudioName);
    }
    // Neither kind of failure may create the sounds folder or fill the slot.
    EXPECT_FALSE(fs::exists(data / "sounds"));
    EXPECT_FALSE(slot.get().has_value());
  }
}

TEST(InstallCustomSound, InstallsUnderTheLowerCaseExtension) {
  TempFolder data, pick;
  const fs::path chosen = write_mp3(pick / "Song.MP3");
  CustomSoundSlot slot;
  auto result = install_custom_sound(data.path(), chosen, slot);
  ASSERT_TRUE(result.has_value()) << result.error().detail();
  // The caller gets the name as the user knows it, while the copy on disk is custom.mp3.
  EXPECT_EQ(*result, "Song.MP3");
  EXPECT_EQ(file_names(data / "sounds"), std::set<std::string>{"custom.mp3"});
  EXPECT_EQ(test::read_file(data / "sounds" / "custom.mp3"), test::read_file(chosen));
  // The slot has the path in memory and find_custom_sound looks for it on disk. Both must name the
  // same file, or the sound would change once the path is looked up afresh.
  EXPECT_EQ(slot.get(), data / "sounds" / "custom.mp3");
  EXPECT_EQ(find_custom_sound(data.path()), data / "sounds" / "custom.mp3");
  EXPECT_TRUE(fs::exists(chosen)) << "the user's file stays where it was";
}

TEST(InstallCustomSound, SizeLimitIsFiveMebibytesInclusive) {
  struct Case {
    std::uintmax_t bytes;
    bool accepted;
  };
  // 5 × 1024 × 1024 = 5,242,880 bytes is still accepted, and one byte more is not.
  const Case cases[] = {{5'242'880, true}, {5'242'881, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    TempFolder data, pick;
    const fs::path chosen = pick / "big.wav";
    write_wav_of_size(chosen, c.bytes);
    // Makes sure that the larger file is refused for its size and not because it cannot be
    // decoded.
    ASSERT_TRUE(probe_sound_file(chosen).has_value()) << "the fixture itself must decode";
    CustomSoundSlot slot;
    auto result = install_custom_sound(data.path(), chosen, slot);
    if (c.accepted) {
      ASSERT_TRUE(result.has_value()) << result.error().detail();
      EXPECT_EQ(fs::file_size(data / "sounds" / "custom.wav"), c.bytes);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().detail(), kErrTooLarge);
      EXPECT_FALSE(fs::exists(data / "sounds"));
      EXPECT_FALSE(slot.get().has_value());
    }
  }
}

// The name passes and the content does not, so the refusal comes after an earlier sound is already
// in place. That sound must keep its bytes and its slot entry.
TEST(InstallCustomSound, UndecodableFileLeavesEverythingAsItWas) {
  TempFolder data, pick;
  CustomSoundSlot slot;
  ASSERT_TRUE(install_custom_sound(data.path(), write_mp3(pick / "old.mp3"), slot).has_value());
  const std::string old_bytes = test::read_file(data / "sounds" / "custom.mp3");

  test::write_file(pick / "fake.wav", "RIFF? no: just a text file with a sound's name\n");
  auto result = install_custom_sound(data.path(), pick / "fake.wav", slot);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().detail(), kErrUndecodable);
  EXPECT_EQ(file_names(data / "sounds"), std::set<std::string>{"custom.mp3"});
  EXPECT_EQ(test::read_file(data / "sounds" / "custom.mp3"), old_bytes);
  EXPECT_EQ(slot.get(), data / "sounds" / "custom.mp3");
}

// The old sound has another extension, so the new file does not overwrite it and it has to be
// deleted. Otherwise two files with the stem "custom" would be left for find_custom_sound to
// choose from.
TEST(InstallCustomSound, NewSoundReplacesEveryOtherFile) {
  TempFolder data, pick;
  CustomSoundSlot slot;
  ASSERT_TRUE(install_custom_sound(data.path(), write_mp3(pick / "b.mp3"), slot).has_value());
  test::write_file(data / "sounds" / "stray.txt", "left by someone");
  fs::create_directory(data / "sounds" / "subfolder");

  testing::write_audio(pick / "a.ogg", testing::kOggVorbis, 44'100, 1, testing::test_tone(2'000));
  auto result = install_custom_sound(data.path(), pick / "a.ogg", slot);
  ASSERT_TRUE(result.has_value()) << result.error().detail();
  EXPECT_EQ(*result, "a.ogg");
  // Files go; a subfolder cannot be deleted as a file and is left alone.
  EXPECT_EQ(file_names(data / "sounds"), (std::set<std::string>{"custom.ogg", "subfolder"}));
  EXPECT_EQ(slot.get(), data / "sounds" / "custom.ogg");
}

// Source and destination are the same file here. Clearing the destination before reading the
// source, or deleting the source as a leftover, would lose the sound.
TEST(InstallCustomSound, ChoosingTheInstalledFileItselfKeepsIt) {
  TempFolder data, pick;
  CustomSoundSlot slot;
  testing::write_audio(pick / "x.wav", testing::kWav16, 44'100, 1, testing::test_tone(2'000));
  ASSERT_TRUE(install_custom_sound(data.path(), pick / "x.wav", slot).has_value());
  const fs::path installed = data / "sounds" / "custom.wav";
  const std::string bytes = test::read_file(installed);

  auto result = install_custom_sound(data.path(), installed, slot);
  ASSERT_TRUE(result.has_value()) << result.error().detail();
  // The chosen file's own name is returned, which in this case is the installed one.
  EXPECT_EQ(*result, "custom.wav");
  EXPECT_EQ(file_names(data / "sounds"), std::set<std::string>{"custom.wav"});
  EXPECT_EQ(test::read_file(installed), bytes);
}

// The new sound has to be in its place before the old one is removed. If placing it fails, the old
// file and the slot still belong together.
TEST(InstallCustomSound, FailedPlacementKeepsThePreviousSound) {
  TempFolder data, pick;
  CustomSoundSlot slot;
  ASSERT_TRUE(install_custom_sound(data.path(), write_mp3(pick / "old.mp3"), slot).has_value());
  // Something the new file cannot be renamed over.
  fs::create_directories(data / "sounds" / "custom.wav" / "inside");

  testing::write_audio(pick / "new.wav", testing::kWav16, 44'100, 1, testing::test_tone(2'000));
  auto result = install_custom_sound(data.path(), pick / "new.wav", slot);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().detail().find(" (os error "), std::string::npos) << result.error().detail();
  EXPECT_EQ(file_names(data / "sounds"), (std::set<std::string>{"custom.mp3", "custom.wav"}))
      << "the old sound stays and no partial copy is left behind";
  EXPECT_TRUE(fs::is_regular_file(data / "sounds" / "custom.mp3"));
  EXPECT_EQ(slot.get(), data / "sounds" / "custom.mp3");
}

TEST(InstallCustomSound, ReturnsTheNameAsText) {
  TempFolder data, pick;
  // File names on Linux are bytes and need not be valid UTF-8. The lone byte E9 is not, so in the
  // returned text it becomes U+FFFD, the bytes EF BF BD, while the valid Cyrillic part stays as it
  // is.
  const fs::path chosen = pick / "caf\xE9 \xD0\xB7\xD0\xB2\xD1\x83\xD0\xBA.WAV";  // Latin-1 é, then UTF-8
  testing::write_audio(chosen, testing::kWav16, 44'100, 1, testing::test_tone(2'000));
  CustomSoundSlot slot;
  auto result = install_custom_sound(data.path(), chosen, slot);
  ASSERT_TRUE(result.has_value()) << result.error().detail();
  EXPECT_EQ(*result, "caf\xEF\xBF\xBD \xD0\xB7\xD0\xB2\xD1\x83\xD0\xBA.WAV");
  EXPECT_EQ(file_names(data / "sounds"), std::set<std::string>{"custom.wav"});
}

// The part before the last dot must be exactly "custom", in lower case; the extension may be
// anything or missing. "custom.wav.bak" fails because its stem is "custom.wav", and ".custom"
// because a leading dot belongs to the stem. The files contain a single letter, so the search goes
// by name and does not test whether the sound decodes.
TEST(FindCustomSound, TakesOnlyTheStemCustom) {
  struct Case {
    std::vector<std::string> files;
    const char* found;
  };
  const Case cases[] = {
      {{}, nullptr},
      {{"custom.wav"}, "custom.wav"},
      {{"other.mp3", "custom.FLAC"}, "custom.FLAC"},
      {{"custom"}, "custom"},
      {{"custom.wav.bak", ".custom", "Custom.mp3", "customs.ogg"}, nullptr},
  };
  for (const Case& c : cases) {
    TempFolder data;
    fs::create_directory(data / "sounds");
    for (const auto& f : c.files) test::write_file(data / "sounds" / f, "x");
    SCOPED_TRACE(c.files.empty() ? "empty folder" : c.files.front());
    const auto found = find_custom_sound(data.path());
    if (c.found) {
      EXPECT_EQ(found, data / "sounds" / c.found);
    } else {
      EXPECT_FALSE(found.has_value());
    }
  }
  // Before a first install there is no sounds folder, and the search has to treat that as nothing
  // found.
  TempFolder bare;
  EXPECT_FALSE(find_custom_sound(bare.path()).has_value()) << "no sounds folder at all";
}

}  // namespace
}  // namespace qf::app::sounds
