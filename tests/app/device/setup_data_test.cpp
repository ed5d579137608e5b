#include "app/device/setup_data.h"
#include "app/sounds/sounds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "app/platform/paths.h"
#include "app/sounds/sounds.h"
#include "support/files.h"

namespace fs = std::filesystem;
using namespace qf::app;
using qf::test::read_file;
using qf::test::TempFolder;
using qf::test::write_file;

namespace {

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The top-level keys of a pretty-written document, in file order.
std::vector<std::string> top_level_keys(const std::string& doc) {
  std::vector<std::string> keys;
  static const std::regex line(R"re(\n  "([a-z_]+)": )re");
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), line); it != std::sregex_iterator(); ++it) {
    keys.push_back((*it)[1]);
  }
  return keys;
}

const std::vector<std::string> kAlwaysWrittenKeys = {
    "device_id",      "device_name", "sync_enabled",  "agent_access",      "manual_peers",
    "groups",         "appearance_group", "appearance", "appearance_at",   "pet_enabled",
    "relay_enabled",  "relay_addr",  "relay_fingerprint", "relay_secret",  "aliases",
    "sounds",         "dh_secret",   "assistant"};

// --- the data folder -------------------------------------------------------

TEST(DataFolder, FollowsXdgDataHomeThenHome) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<std::string> expected;  // none: no folder can be determined
    const char* why;
  };
  const Case cases[] = {
      {"/x/data", "/home/u", "/x/data/app.marlicot.desktop", "XDG_DATA_HOME wins"},
      {std::nullopt, "/home/u", "/home/u/.local/share/app.marlicot.desktop", "unset: home fallback"},
      {"", "/home/u", "/home/u/.local/share/app.marlicot.desktop", "empty counts as unset"},
      {"rel/data", "/home/u", "/home/u/.local/share/app.marlicot.desktop", "relative is invalid"},
      {std::nullopt, std::nullopt, std::nullopt, "nothing to go on"},
      {std::nullopt, "home/u", std::nullopt, "relative home is unusable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = qf::app::platform::data_folder_from(c.xdg, c.home);
    if (c.expected) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, fs::path(*c.expected));
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(qf::Error::Code::kNotFound));
    }
  }
}

// --- full preparation -------------------------------------------------------

class PrepareDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    const char* old = std::getenv("XDG_DATA_HOME");
    if (old) saved_xdg_ = old;
    ::setenv("XDG_DATA_HOME", (tmp_.path() / "xdg").c_str(), 1);
    data_ = tmp_.path() / "xdg" / "app.marlicot.desktop";
    env_.clock = [] { return qf::UnixMillis{1'700'000'000'123}; };
  }
  void TearDown() override {
    if (saved_xdg_) ::setenv("XDG_DATA_HOME", saved_xdg_->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }

  qf::Result<PreparedData> run() {
    return prepare_data([this](const fs::path& dir) { history_calls_.push_back(dir); }, env_);
  }

  TempFolder tmp_;
  fs::path data_;
  SetupEnv env_;
  std::optional<std::string> saved_xdg_;
  std::vector<fs::path> history_calls_;
};

// A clip still arriving when the program stopped left temporary files of
// unchecked bytes in "clipfiles"; the next start removes them, and only
// them (a link among them goes as a name, its target stays).
TEST_F(PrepareDataTest, AStartRemovesTheFilesOfClipsThatWereStillArriving) {
  const fs::path clips = data_ / "clipfiles";
  fs::create_directories(clips / "9d3e5f00-0000-4000-8000-000000000001");
  write_file(clips / "9d3e5f00-0000-4000-8000-000000000001" / ".arriving-kept.txt", "a received file keeps its name");
  write_file(clips / ".arriving-0f0e2f6c", "unchecked bytes");
  write_file(clips / ".arriving-", "");
  write_file(clips / "loose.txt", "stays");
  write_file(tmp_.path() / "outside.txt", "stays");
  fs::create_symlink(tmp_.path() / "outside.txt", clips / ".arriving-link");
  ASSERT_TRUE(run());
  EXPECT_FALSE(fs::exists(clips / ".arriving-0f0e2f6c"));
  EXPECT_FALSE(fs::exists(clips / ".arriving-"));
  EXPECT_FALSE(fs::is_symlink(clips / ".arriving-link"));
  EXPECT_EQ(read_file(tmp_.path() / "outside.txt"), "stays");
  EXPECT_EQ(read_file(clips / "loose.txt"), "stays");
  EXPECT_TRUE(fs::exists(clips / "9d3e5f00-0000-4000-8000-000000000001" / ".arriving-kept.txt"));
}

TEST_F(PrepareDataTest, FirstStartMakesPrivateFolderAndDocumentSecondStartWritesNothing) {
  bool chat_existed_at_history = true;
  auto first = prepare_data(
      [&](const fs::path& dir) {
        history_calls_.push_back(dir);
        chat_existed_at_history = fs::exists(dir / "chat");
      },
      env_);
  ASSERT_TRUE(first) << first.error().detail();
  EXPECT_EQ(first->data_dir, data_);
  EXPECT_EQ(mode_of(data_), 0700u);
  EXPECT_EQ(history_calls_, std::vector<fs::path>{data_});
  EXPECT_FALSE(chat_existed_at_history) << "chat folders come after the history";
  EXPECT_EQ(first->chat_dir, data_ / "chat");
  EXPECT_TRUE(fs::is_directory(data_ / "chat" / "files"));

  const fs::path config = data_ / "config.json";
  const std::string doc = read_file(config);
  EXPECT_EQ(top_level_keys(doc), kAlwaysWrittenKeys);
  EXPECT_EQ(mode_of(config), 0600u);
  EXPECT_NE(doc.back(), '\n');

  const PreparedData& p = *first;
  EXPECT_TRUE(std::regex_match(p.config.device_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(p.me.id, p.config.device_id);
  EXPECT_EQ(p.me.name, p.config.device_name);
  EXPECT_EQ(p.me.platform, "linux");
  EXPECT_TRUE(std::regex_match(p.me.dh, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(p.me.dh, public_dh_hex(p.config.dh_secret));

  const ino_t before = inode_of(config);
  auto second = run();
  ASSERT_TRUE(second);
  EXPECT_EQ(inode_of(config), before) << "a usable document is not rewritten";
  EXPECT_EQ(read_file(config), doc);
  EXPECT_EQ(second->config, p.config);
  EXPECT_EQ(second->me, p.me);
}

TEST_F(PrepareDataTest, EmptySecretsAreFilledAndEverythingElseKept) {
  struct Case {
    bool relay_empty;
    bool dh_empty;
  };
  const Case cases[] = {{true, false}, {false, true}, {true, true}};
  const std::string relay = std::string(64, 'c');
  const std::string dh = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("relay empty ") + (c.relay_empty ? "yes" : "no") + ", dh empty " +
                 (c.dh_empty ? "yes" : "no"));
    fs::remove_all(data_);
    fs::create_directories(data_);
    write_file(data_ / "config.json",
               "{\"device_id\": \"d-1\", \"device_name\": \"Desk\", \"pet_enabled\": false,\n"
               " \"relay_secret\": \"" + (c.relay_empty ? std::string() : relay) + "\",\n"
               " \"dh_secret\": \"" + (c.dh_empty ? std::string() : dh) + "\",\n"
               " \"blocked_nicks\": [\"zed\"]}");
    auto r = run();
    ASSERT_TRUE(r) << r.error().detail();
    const auto& cfg = r->config;
    EXPECT_EQ(cfg.device_id, "d-1");
    EXPECT_EQ(cfg.device_name, "Desk");
    EXPECT_FALSE(cfg.pet_enabled);
    EXPECT_EQ(cfg.blocked_nicks, std::vector<std::string>{"zed"});
    if (c.relay_empty) {
      EXPECT_TRUE(std::regex_match(cfg.relay_secret, std::regex("[0-9a-f]{64}")));
    } else {
      EXPECT_EQ(cfg.relay_secret, relay);
    }
    if (c.dh_empty) {
      EXPECT_EQ(cfg.dh_secret.size(), 44u);
    } else {
      EXPECT_EQ(cfg.dh_secret, dh);
    }
    // The repaired document is on disk, with the keys it was given and the
    // always-written ones.
    const std::string doc = read_file(data_ / "config.json");
    std::vector<std::string> expected = kAlwaysWrittenKeys;
    expected.push_back("blocked_nicks");
    EXPECT_EQ(top_level_keys(doc), expected);
    EXPECT_NE(doc.find(cfg.relay_secret), std::string::npos);
    EXPECT_NE(doc.find(cfg.dh_secret), std::string::npos);
    EXPECT_FALSE(fs::exists(data_ / "config.json.tmp"));
  }
}

TEST_F(PrepareDataTest, UnusableSecretIsLeftAsItIsWithAnEmptyKey) {
  fs::create_directories(data_);
  const std::string doc =
      "{\"device_id\": \"d-1\", \"device_name\": \"Desk\", \"relay_secret\": \"r\","
      " \"dh_secret\": \"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo\"}";  // "=" missing
  write_file(data_ / "config.json", doc);
  const ino_t before = inode_of(data_ / "config.json");
  auto r = run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->me.dh, "");
  EXPECT_EQ(inode_of(data_ / "config.json"), before);
  EXPECT_EQ(read_file(data_ / "config.json"), doc);
}

TEST_F(PrepareDataTest, UnusableDocumentIsKeptAsideAndReplaced) {
  const std::string valid = "{\"device_id\": \"old-id\", \"device_name\": \"Desk\"}";
  struct Case {
    std::string bytes;
    const char* why;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF" + valid, "byte-order mark"},
      {valid + "x", "stray character after the document"},
      {valid + "\n{}", "second document"},
      {"{\"device_name\": \"Desk\"}", "device_id missing"},
      {"{\"device_id\": \"a\", \"device_name\": \"b\", \"groups\": [], \"groups\": []}", "groups twice"},
      {"{\"device_id\": \"a\", \"device_name\": \"b\", \"sync_enabled\": \"true\"}", "boolean as text"},
      {"", "empty file"},
      {std::string(10, '\0'), "zeros after a crash"},
      {"{\"device_id\": \"a\", \"device_name\": \"b\"", "cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(data_);
    fs::create_directories(data_);
    write_file(data_ / "config.json", c.bytes);
    auto r = run();
    ASSERT_TRUE(r) << r.error().detail();
    EXPECT_NE(r->config.device_id, "old-id");
    EXPECT_EQ(r->config.device_id.size(), 36u);
    const fs::path aside = data_ / "config.json.bad-1700000000123";
    ASSERT_TRUE(fs::exists(aside));
    EXPECT_EQ(read_file(aside), c.bytes) << "the unusable file is kept byte for byte";
    EXPECT_EQ(top_level_keys(read_file(data_ / "config.json")), kAlwaysWrittenKeys);
  }
}

TEST_F(PrepareDataTest, UnreadableDocumentStopsTheStartInsteadOfBeingOverwritten) {
  fs::create_directories(data_ / "config.json" / "inside");  // reading a folder fails, not "not found"
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(qf::Error::Code::kIo));
  EXPECT_NE(r.error().detail().find("config.json"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(data_ / "config.json" / "inside"));
  EXPECT_TRUE(history_calls_.empty());
}

TEST_F(PrepareDataTest, DataFolderThatCannotBeCreatedStopsBeforeAnythingElse) {
  write_file(tmp_.path() / "xdg", "a file where the parent folder should be");
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(qf::Error::Code::kIo));
  EXPECT_TRUE(fs::is_regular_file(tmp_.path() / "xdg"));
  EXPECT_TRUE(history_calls_.empty());
}

TEST_F(PrepareDataTest, RecordsTheCustomSoundFoundAtStart) {
  fs::create_directories(data_ / "sounds");
  write_file(data_ / "sounds" / "custom.ogg", "OggS");
  auto prepared = run();
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->custom_sound, data_ / "sounds" / "custom.ogg");
}

// --- custom sound -----------------------------------------------------------

TEST(FindCustomSound, MatchesTheExactStemWhateverTheExtension) {
  struct Case {
    std::vector<std::string> files;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"readme.txt", "custom.wav"}, "custom.wav"},
      {{"custom"}, "custom"},
      {{"custom."}, "custom."},
      {{"Custom.mp3"}, std::nullopt},
      {{".custom"}, std::nullopt},
      {{"custom.old.mp3"}, std::nullopt},
      {{"customs.mp3", "my-custom.mp3"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    TempFolder tmp;
    fs::create_directories(tmp.path() / "sounds");
    std::string listing;
    for (const auto& f : c.files) {
      write_file(tmp.path() / "sounds" / f, "x");
      listing += f + " ";
    }
    SCOPED_TRACE(listing);
    auto got = qf::app::sounds::find_custom_sound(tmp.path());
    if (c.expected) {
      EXPECT_EQ(got, tmp.path() / "sounds" / *c.expected);
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
}

TEST(FindCustomSound, FolderNamedCustomCountsAndFirstInListingWins) {
  TempFolder tmp;
  fs::create_directories(tmp.path() / "sounds" / "custom");
  EXPECT_EQ(qf::app::sounds::find_custom_sound(tmp.path()), tmp.path() / "sounds" / "custom");

  TempFolder two;
  fs::create_directories(two.path() / "sounds");
  write_file(two.path() / "sounds" / "custom.mp3", "a");
  write_file(two.path() / "sounds" / "custom.wav", "b");
  fs::path first_listed;
  for (auto& e : fs::directory_iterator(two.path() / "sounds")) {
    first_listed = e.path();
    break;
  }
  EXPECT_EQ(qf::app::sounds::find_custom_sound(two.path()), first_listed);
  EXPECT_EQ(qf::app::sounds::find_custom_sound(two.path() / "missing"), std::nullopt);
}

// --- clip folders -----------------------------------------------------------

void set_mtime(const fs::path& p, const timespec& t) {
  timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(RemoveOldClipFolders, RemovesOnlyFoldersOlderThanSevenDays) {
  TempFolder tmp;
  const fs::path clips = tmp.path() / "clipfiles";
  fs::create_directories(clips);
  const timespec written{1'700'000'000, 500};  // the instant every entry was last written
  const auto at = [&](int64_t seconds, int64_t nanos) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(written.tv_sec + seconds) + std::chrono::nanoseconds(written.tv_nsec + nanos)));
  };
  struct Case {
    const char* why;
    std::chrono::system_clock::time_point now;
    bool folder_removed;
  };
  const Case cases[] = {
      {"exactly 604,800 s old stays", at(604'800, 0), false},
      {"100 ns older is removed", at(604'800, 100), true},
      {"one day old stays", at(86'400, 0), false},
      {"dated an hour in the future stays", at(-3'600, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(clips);
    fs::create_directories(clips / "batch" / "sub");
    write_file(clips / "batch" / "sub" / "f.txt", "data");
    write_file(clips / "loose.txt", "a plain file never ages out");
    fs::create_directories(tmp.path() / "outside");
    write_file(tmp.path() / "outside" / "keep.txt", "k");
    fs::create_directory_symlink(tmp.path() / "outside", clips / "link");
    set_mtime(clips / "batch", written);
    set_mtime(clips / "loose.txt", written);
    set_mtime(clips / "link", written);

    remove_old_clip_folders(clips, c.now);

    EXPECT_EQ(fs::exists(clips / "batch"), !c.folder_removed);
    EXPECT_TRUE(fs::exists(clips / "loose.txt"));
    EXPECT_TRUE(fs::is_symlink(clips / "link"));
    EXPECT_TRUE(fs::exists(tmp.path() / "outside" / "keep.txt"));
  }
  remove_old_clip_folders(tmp.path() / "missing", at(10'000'000, 0));  // no folder: nothing happens
}

// --- identity ---------------------------------------------------------------

TEST(PublicDhHex, DerivesTheKeyOfAUsableSecretOnly) {
  struct Case {
    const char* secret;
    const char* expected;
    const char* why;
  };
  const Case cases[] = {
      // Alice's key pair of the X25519 reference vectors.
      {"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a", "32 bytes"},
      {"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo", "", "padding missing"},
      {"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LA==", "", "31 bytes"},
      {"", "", "empty"},
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a", "", "hex is not Base64 of 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(public_dh_hex(c.secret), c.expected);
  }
}

}  // namespace
