/*
 * Checks the settings document all the way from text to disk: reading it strictly, writing it in a
 * fixed form, making a fresh one and saving it. small_config and full_config supply the documents,
 * which are compared as exact text or as whole values after a round trip. The save tests put a
 * folder at the temporary name to force a failure and expect the old file to remain. The
 * ConfigSaver tests mostly replace the disk with a writer function and number each copy, so that
 * the device name last written tells which copy won. Their retry delays are either an hour, to
 * keep retries out, or a few milliseconds, to let them run.
 */
#include "app/storage/config.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/storage/atomic_file.h"
#include "app/storage/record_json.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace fs = std::filesystem;
using namespace qf::app::storage;

namespace {

// Two members without the enclosing braces, so that each case can add its own keys behind them and
// close the object itself.
const std::string kIdName = R"("device_id":"id-1","device_name":"Desk")";

TEST(DeserializeConfig, RefusesAnythingButOneWellFormedDocument) {
  struct Case {
    const char* why;
    std::string input;
  };
  // Depth is counted over the whole document: the outer object and 127 arrays make 128 levels,
  // which is refused, while the next test reads 126 arrays, 127 levels in all.
  const Case cases[] = {
      {"device_id missing", R"({"device_name":"Desk"})"},
      {"device_name missing", R"({"device_id":"id-1"})"},
      {"groups twice", "{" + kIdName + R"(,"groups":[],"groups":[]})"},
      {"sync_enabled as text", "{" + kIdName + R"(,"sync_enabled":"true"})"},
      {"appearance_at negative", "{" + kIdName + R"(,"appearance_at":-1})"},
      {"appearance_at with a fraction", "{" + kIdName + R"(,"appearance_at":1.5})"},
      {"groups null", "{" + kIdName + R"(,"groups":null})"},
      {"aliases null", "{" + kIdName + R"(,"aliases":null})"},
      {"alias value a number", "{" + kIdName + R"(,"aliases":{"d":1})"},
      {"declined time negative", "{" + kIdName + R"(,"declined_nicks":{"bob":-5})"},
      {"a group in it fails", "{" + kIdName + R"(,"groups":[{"id":"g"}]})"},
      {"sounds as text", "{" + kIdName + R"(,"sounds":"loud"})"},
      {"byte-order mark", "\xEF\xBB\xBF{" + kIdName + "}"},
      {"stray character after", "{" + kIdName + "}x"},
      {"second value after", "{" + kIdName + "} {}"},
      {"empty", ""},
      {"only white space", " \n\t\r"},
      {"a number", "42"},
      {"null", "null"},
      {"array of one", R"(["id-1"])"},
      {"array of 23",
       R"(["i","n",true,true,[],[],null,null,0,true,true,"a","f","s",{},{},"d",{},null,[],{},[],0])"},
      {"too deep inside an unknown key",
       "{" + kIdName + R"(,"x":)" + std::string(127, '[') + std::string(127, ']') + "}"},
      {"invalid UTF-8 in a text", "{\"device_id\":\"id\xFF\",\"device_name\":\"Desk\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = deserialize_config(c.input);
    EXPECT_FALSE(got);
    if (!got) {
      EXPECT_TRUE(got.error().is(qf::Error::Code::kCorrupt));
    }
  }
}

TEST(DeserializeConfig, AbsentKeysTakeDefaultsAndKnownShapesRead) {
  struct Case {
    const char* why;
    std::string input;
    void (*check)(const Config&);
  };
  // In the array form values stand for the fields in order, so a third value sets sync_enabled. A
  // repeated key inside a map takes the later value, whereas a repeated field of the document
  // ("groups" twice, above) is refused. 18446744073709551615 is 2^64 - 1, the largest time that
  // fits.
  const Case cases[] = {
      {"only identity", "{" + kIdName + "}",
       [](const Config& c) {
         // Comparing with a Config that has only the identity set shows that keys absent from the
         // text and fields never assigned get the same defaults.
         Config expected;
         expected.device_id = "id-1";
         expected.device_name = "Desk";
         EXPECT_EQ(c, expected);
         EXPECT_EQ(c.relay_addr, "127.0.0.1:443");
         EXPECT_EQ(c.relay_fingerprint, std::string(64, '0'));
         EXPECT_EQ(c.relay_secret, "");
         EXPECT_EQ(c.dh_secret, "");
         EXPECT_EQ(c.sounds, default_sound_settings());
         EXPECT_EQ(c.assistant, default_assistant_settings());
       }},
      {"array form with two texts", R"(["id-1","Desk"])",
       [](const Config& c) {
         EXPECT_EQ(c.device_id, "id-1");
         EXPECT_TRUE(c.sync_enabled);
         EXPECT_FALSE(c.account);
       }},
      {"array form with three values", R"(["id-1","Desk",false])",
       [](const Config& c) { EXPECT_FALSE(c.sync_enabled); }},
      {"nulls where allowed", "{" + kIdName + R"(,"appearance_group":null,"appearance":null,"account":null})",
       [](const Config& c) {
         EXPECT_FALSE(c.appearance_group);
         EXPECT_FALSE(c.account);
       }},
      {"later alias wins", "{" + kIdName + R"(,"aliases":{"dev":"x","dev":"y"}})",
       [](const Config& c) { EXPECT_EQ(c.aliases.at("dev"), "y"); }},
      {"later declined time wins", "{" + kIdName + R"(,"declined_nicks":{"bob":1,"bob":18446744073709551615}})",
       [](const Config& c) { EXPECT_EQ(c.declined_nicks.at("bob"), UINT64_MAX); }},
      {"unknown key read and dropped", "{" + kIdName + R"(,"future":{"a":[1,2,{"b":null}]}})",
       [](const Config& c) { EXPECT_EQ(serialize_config(c).find("future"), std::string::npos); }},
      {"126 levels inside an unknown key",
       "{" + kIdName + R"(,"x":)" + std::string(126, '[') + std::string(126, ']') + "}",
       [](const Config& c) { EXPECT_EQ(c.device_id, "id-1"); }},
      {"white space around", " \r\n\t{" + kIdName + "}\n\n ",
       [](const Config& c) { EXPECT_EQ(c.device_name, "Desk"); }},
      {"text of any shape accepted", R"({"device_id":"not a uuid","device_name":""})",
       [](const Config& c) { EXPECT_EQ(c.device_id, "not a uuid"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = deserialize_config(c.input);
    ASSERT_TRUE(got) << got.error().detail();
    c.check(*got);
  }
}

// Sets few fields and leaves the rest at their defaults. The device name mixes characters that
// JSON must escape (tab, 0x01, quote, backslash) with ones that may stand as they are (Cyrillic,
// slash, 0x7F), so an exact comparison covers both.
Config small_config() {
  Config c;
  c.device_id = "id-1";
  c.device_name = "Стол\tA\x01\"\\/\x7F";
  Group g;
  g.id = "g";
  g.name = "n";
  g.key = "k";
  c.groups.push_back(g);
  c.relay_secret = "r";
  c.dh_secret = "d";
  return c;
}

TEST(SerializeConfig, PrettyFormExactBytes) {
  const std::string expected = R"({
  "device_id": "id-1",
  "device_name": "Стол\tA\u0001\"\\/)" "\x7F" R"(",
  "sync_enabled": true,
  "agent_access": true,
  "manual_peers": [],
  "groups": [
    {
      "id": "g",
      "name": "n",
      "key": "k",
      "clipboard": true,
      "agents": true,
      "created_at": 0,
      "members": []
    }
  ],
  "appearance_group": null,
  "appearance": null,
  "appearance_at": 0,
  "pet_enabled": true,
  "relay_enabled": true,
  "relay_addr": "127.0.0.1:443",
  "relay_fingerprint": "0000000000000000000000000000000000000000000000000000000000000000",
  "relay_secret": "r",
  "aliases": {},
  "sounds": {
    "enabled": true,
    "style": "drop",
    "volume": 70,
    "clipboard": false,
    "custom_name": null,
    "file_style": "chime"
  },
  "dh_secret": "d",
  "assistant": {
    "mode": "account",
    "cli": "",
    "provider": "openrouter",
    "api_key": "",
    "model": "",
    "base_url": "",
    "name": "ИИ"
  }
})";
  EXPECT_EQ(serialize_config(small_config()), expected);
}

// Adds non-default values, optional parts and limits such as UINT64_MAX and 255 to small_config,
// so that a field lost in writing or reading makes the round trip unequal.
Config full_config() {
  Config c = small_config();
  c.sync_enabled = false;
  c.agent_access = false;
  c.manual_peers = {"192.168.1.5:47845", "[fe80::1]:47845"};
  DeviceRef me{"id-1", "Desk", "linux"};
  DeviceRef them{"id-2", "Lap", ""};
  c.groups.push_back(Group{.id = "ct-00", .name = "@bob", .key = "K", .clipboard = false, .agents = false,
                           .created_at = UINT64_MAX,
                           .members = {Member{"id-2", "Lap", "linux", {"10.0.0.2:1"}, std::string(64, 'a')}},
                           .direct = true, .hidden = true, .assistant = true,
                           .contact = ContactLink{"ann", "bob", std::string(64, 'b'), {me}, {them}}});
  c.appearance_group = "g";
  c.appearance = R"({"theme":"dark"})";
  c.appearance_at = 42;
  c.pet_enabled = false;
  c.relay_enabled = false;
  c.aliases = {{"id-2", "Laptop"}, {"id-3", ""}};
  c.sounds.custom_name = "my tune.mp3";
  c.sounds.volume = 255;
  c.assistant.api_key = "sk-secret";
  c.account = Account{"ann", std::string(32, 'f'), {me}, 9, true, true};
  c.contact_requests = {ContactRequest{"r1", "in", "carl", std::string(64, 'c'), {them}, "привет", 77}};
  c.declined_nicks = {{"dan", 5}};
  c.blocked_nicks = {"eve"};
  return c;
}

TEST(SerializeConfig, EverythingWrittenReadsBackEqual) {
  for (const Config& c : {small_config(), full_config()}) {
    auto back = deserialize_config(serialize_config(c));
    ASSERT_TRUE(back) << back.error().detail();
    EXPECT_EQ(*back, c);
  }
}

TEST(SerializeConfig, LeavesOutOnlyTheFourOptionalKeysWhenEmpty) {
  Config c = full_config();
  c.account.reset();
  c.contact_requests.clear();
  c.declined_nicks.clear();
  c.blocked_nicks.clear();
  c.aliases.clear();
  c.appearance_group.reset();
  const std::string text = serialize_config(c);
  // The line break, two spaces and colon pin the match to a top-level key. A bare "account" would
  // also be found as the assistant's mode, and deeper keys are indented further.
  for (const char* gone : {"\n  \"account\": ", "\n  \"contact_requests\": ", "\n  \"declined_nicks\": ",
                           "\n  \"blocked_nicks\": "}) {
    SCOPED_TRACE(gone);
    EXPECT_EQ(text.find(gone), std::string::npos);
  }
  // Unlike the four keys above, these are written even when empty: a map as {}, a missing group as
  // null.
  EXPECT_NE(text.find("\n  \"aliases\": {},\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"appearance_group\": null,\n"), std::string::npos);

  const std::string full = serialize_config(full_config());
  const size_t assistant = full.find("\n  \"assistant\": ");
  const size_t account = full.find("\n  \"account\": ");
  const size_t requests = full.find("\n  \"contact_requests\": ");
  const size_t declined = full.find("\n  \"declined_nicks\": ");
  const size_t blocked = full.find("\n  \"blocked_nicks\": ");
  EXPECT_LT(assistant, account);
  EXPECT_LT(account, requests);
  EXPECT_LT(requests, declined);
  EXPECT_LT(declined, blocked);
  EXPECT_EQ(full.back(), '}');
}

TEST(DefaultConfig, FreshIdentityAndSecretsEachTime) {
  // The name is taken from the host name up to its first dot; an empty host name gives a fixed
  // fallback.
  const Config a = default_config_for_host("office-pc.corp.example");
  const Config b = default_config_for_host("");
  EXPECT_EQ(a.device_name, "office-pc");
  EXPECT_EQ(b.device_name, "Quillfern device");
  for (const Config* c : {&a, &b}) {
    EXPECT_TRUE(std::regex_match(c->device_id,
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    // Two UUID v4 without hyphens: version digit at the 13th and 45th
    // characters, variant at the 17th and 49th.
    ASSERT_TRUE(std::regex_match(c->relay_secret, std::regex("[0-9a-f]{64}")));
    // Without hyphens a UUID has 8 + 4 = 12 digits before the version and 16 before the variant,
    // hence the indexes 12 and 16; the second UUID starts at 32, giving 44 and 48.
    EXPECT_EQ(c->relay_secret[12], '4');
    EXPECT_EQ(c->relay_secret[44], '4');
    EXPECT_NE(std::string("89ab").find(c->relay_secret[16]), std::string::npos);
    EXPECT_NE(std::string("89ab").find(c->relay_secret[48]), std::string::npos);
    // In Base64, 32 bytes make ten full groups and two bytes over: 11 groups of 4 characters, 44
    // in all, the last one a '='.
    EXPECT_EQ(c->dh_secret.size(), 44u);
    EXPECT_EQ(c->dh_secret.back(), '=');
    EXPECT_TRUE(c->sync_enabled && c->agent_access && c->pet_enabled && c->relay_enabled);
    EXPECT_TRUE(c->groups.empty() && c->manual_peers.empty() && !c->account);
    EXPECT_EQ(c->sounds, default_sound_settings());
    EXPECT_EQ(c->assistant, default_assistant_settings());
  }
  EXPECT_NE(a.device_id, b.device_id);
  EXPECT_NE(a.relay_secret, b.relay_secret);
  EXPECT_NE(a.dh_secret, b.dh_secret);
  EXPECT_NE(new_relay_secret().substr(0, 32), new_relay_secret().substr(32)) << "halves drawn separately";
}

class SaveConfigTest : public ::testing::Test {
 protected:
  qf::test::TempFolder folder_;
  const fs::path& dir_ = folder_.path();
};

TEST_F(SaveConfigTest, WritesPrivateFileThatReadsBack) {
  const Config c = full_config();
  ASSERT_TRUE(save_config(c, dir_));
  const fs::path file = dir_ / "config.json";
  EXPECT_EQ(qf::test::read_file(file), serialize_config(c));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "config.json.tmp"));
  auto back = deserialize_config(qf::test::read_file(file));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST_F(SaveConfigTest, FailureKeepsThePreviousFile) {
  ASSERT_TRUE(save_config(small_config(), dir_));
  const std::string before = qf::test::read_file(dir_ / "config.json");
  fs::create_directory(dir_ / "config.json.tmp");  // the temporary file cannot be made
  EXPECT_FALSE(save_config(full_config(), dir_));
  EXPECT_EQ(qf::test::read_file(dir_ / "config.json"), before);
  EXPECT_FALSE(save_config(full_config(), dir_ / "missing"));
}

TEST_F(SaveConfigTest, TextThatIsNotUtf8IsNeverWritten) {
  ASSERT_TRUE(save_config(small_config(), dir_));
  const std::string before = qf::test::read_file(dir_ / "config.json");
  Config bad = small_config();
  bad.device_name = "Desk\xC3";  // cut in the middle of a character
  EXPECT_FALSE(save_config(bad, dir_));
  EXPECT_EQ(qf::test::read_file(dir_ / "config.json"), before);
  EXPECT_FALSE(fs::exists(dir_ / "config.json.tmp"));
}

// The saver gets numbered copies in whatever order the writing threads reach
// it; the file must end at the newest copy written, never go back to an older
// one, and each caller learns whether the file holds its change.
TEST(ConfigSaver, NeverWritesAnOlderCopyOverANewerOne) {
  struct Write {
    // Orders the copies: a higher number is newer, whatever the order in which they arrive.
    std::uint64_t version;
    std::string name;  // stands for the document's content
    bool writer_ok;    // how the write ends, if it is made
    // What write must answer: whether the file holds this copy or a newer one, which can be true
    // for a call that made no write.
    bool answer;
  };
  struct Case {
    std::vector<Write> writes;
    std::optional<std::string> file;  // the name in the file at the end
    int writer_calls;
    const char* why;
  };
  // In the last case copy 1 is written and copy 3 fails but stays due; the save of copy 2 then
  // writes "c", and saving copy 3 again finds it in the file. That makes three writer calls for
  // four saves.
  const Case cases[] = {
      {{{1, "a", true, true}, {2, "b", true, true}}, "b", 2, "copies in order are all written"},
      {{{2, "b", true, true}, {1, "a", true, true}},
       "b",
       1,
       "an older copy arriving late is skipped and counts as saved: the newer file holds its change"},
      {{{1, "a", true, true}, {1, "a", true, true}}, "a", 1, "a copy already in the file is not written again"},
      {{{1, "a", false, false}, {2, "b", true, true}}, "b", 2, "a failure is reported; the next copy is written"},
      {{{2, "b", false, false}, {1, "a", true, true}},
       "b",
       2,
       "a failed newer copy stays due: the next write takes it, not the older copy"},
      {{{1, "a", true, true}, {3, "c", false, false}, {2, "b", true, true}, {3, "c", true, true}},
       "c",
       3,
       "after a failed write the due copy goes with the next save, and counts as saved after"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::optional<std::string> file;
    int calls = 0;
    bool writer_ok = true;
    const fs::path dir = "/nowhere";
    // No retry of its own within the test: only the saves write.
    ConfigSaver saver(
        dir,
        [&](const Config& doc, const fs::path& data_dir) {
          EXPECT_EQ(data_dir, dir);
          ++calls;
          // Only a successful write changes the content, so a failed one leaves file at the
          // earlier name or at nullopt.
          if (writer_ok) file = doc.device_name;
          return writer_ok;
        },
        SaveRetry{std::chrono::hours(1), std::chrono::hours(1)});
    for (const auto& w : c.writes) {
      SCOPED_TRACE(::testing::Message() << "copy " << w.version);
      Config doc = small_config();
      doc.device_name = w.name;
      writer_ok = w.writer_ok;
      EXPECT_EQ(saver.write(w.version, doc), w.answer);
    }
    EXPECT_EQ(file, c.file);
    EXPECT_EQ(calls, c.writer_calls);
  }
}

TEST_F(SaveConfigTest, SaverWritesThePrivateSettingsFileOfItsFolder) {
  // Given only a folder and no writer function, the saver works on the real disk, so the file's
  // bytes and mode can be checked.
  ConfigSaver saver(dir_);
  ASSERT_TRUE(saver.write(1, full_config()));
  const fs::path file = dir_ / "config.json";
  EXPECT_EQ(qf::test::read_file(file), serialize_config(full_config()));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::create_directory(dir_ / "config.json.tmp");  // the temporary file cannot be made
  EXPECT_FALSE(saver.write(2, small_config()));
  EXPECT_EQ(qf::test::read_file(file), serialize_config(full_config()));
}

// A stand-in for the file: what the last successful write held, how many
// writes were made, and a script of how each one ends. Writes can also be
// held until released. Thread-safe.
class ScriptedWriter {
 public:
  // The first `failures` writes fail, the rest succeed; -1: all fail.
  explicit ScriptedWriter(int failures) : failures_(failures) {}

  // The function keeps a pointer to this object, so the ScriptedWriter has to outlive the saver
  // that calls it; the tests declare it first, which destroys it last.
  ConfigWriter writer() {
    return [this](const Config& doc, const fs::path&) {
      std::unique_lock lock(mu_);
      // Counted before the wait, so calls() shows a write that has begun and is still held.
      ++calls_;
      changed_.notify_all();
      // Waiting gives up mu_, which lets hold(), calls() and file() work while a write is held.
      // Without a hold the condition is already true and the write goes straight on.
      changed_.wait(lock, [&] { return !held_; });
      // calls_ includes this write: with failures_ = 2, calls 1 and 2 fail and call 3 stores the
      // name. With -1 the first condition is false and no call succeeds.
      if (failures_ >= 0 && calls_ > failures_) {
        file_ = doc.device_name;
        return true;
      }
      return false;
    };
  }
  void hold(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    // Wakes a held write so that it looks at held_ again; setting held_ alone would leave it
    // asleep.
    changed_.notify_all();
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::optional<std::string> file() {
    std::lock_guard lock(mu_);
    return file_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  const int failures_;
  int calls_ = 0;
  bool held_ = false;
  // Empty until a write succeeds, so has_value() tells whether anything reached the file.
  std::optional<std::string> file_;
};

Config named(std::string name) {
  Config doc = small_config();
  doc.device_name = std::move(name);
  return doc;
}

// Short enough for several retries to run inside a test; where retries must stay out, the tests
// use an hour.
constexpr SaveRetry kQuickRetry{std::chrono::milliseconds(1), std::chrono::milliseconds(4)};

// A disk that refuses twice, then takes the file: the last change saved is
// not lost, though nothing is saved after it.
TEST(ConfigSaverRetry, AWriteThatFailedIsTriedAgainUntilTheNewestIsOnDisk) {
  ScriptedWriter disk(/*failures=*/2);
  ConfigSaver saver("/nowhere", disk.writer(), kQuickRetry);
  EXPECT_FALSE(saver.write(2, named("newest")));
  // No further save is made here: the retries run without a caller, so the test polls for their
  // outcome.
  ASSERT_TRUE(qf::test::eventually([&] { return disk.file().has_value(); }, std::chrono::seconds(60)))
      << "no retry reached the file";
  EXPECT_EQ(disk.file(), "newest");
  EXPECT_EQ(disk.calls(), 3) << "two failures, then one write that holds";
  EXPECT_TRUE(saver.finish(std::chrono::seconds(60))) << "nothing is left due at quit";
  // Copy 2 is already in the file, so this answers true with no fourth call to the writer.
  EXPECT_TRUE(saver.write(2, named("newest"))) << "the file holds it";
  EXPECT_EQ(disk.calls(), 3);
}

// Changes saved while a write is under way wait for it, then go to the file
// together as one newer copy.
TEST(ConfigSaverRetry, ChangesMadeDuringAWriteAreWrittenTogether) {
  ScriptedWriter disk(/*failures=*/0);
  ConfigSaver saver("/nowhere", disk.writer(), kQuickRetry);
  disk.hold(true);
  std::vector<std::thread> savers;
  std::atomic<int> saved{0};
  savers.emplace_back([&] { saved += saver.write(1, named("v1")) ? 1 : 0; });
  // The first write has to be inside the writer before the others start; otherwise a later copy
  // could reach the file first and the call count would differ.
  ASSERT_TRUE(qf::test::eventually([&] { return disk.calls() == 1; }, std::chrono::seconds(60)));
  for (std::uint64_t v = 2; v <= 6; ++v) {
    savers.emplace_back([&, v] { saved += saver.write(v, named("v" + std::to_string(v))) ? 1 : 0; });
  }
  // The five threads may arrive in any order. Once copy 6 is due, a late copy 3, say, is older
  // than it and is covered by the same write.
  ASSERT_TRUE(qf::test::eventually([&] { return saver.due_version() == 6; }, std::chrono::seconds(60)));
  disk.hold(false);
  for (auto& t : savers) t.join();
  EXPECT_EQ(saved.load(), 6) << "every save learns that the file holds its change";
  EXPECT_EQ(disk.file(), "v6");
  EXPECT_EQ(disk.calls(), 2) << "the held write, then one for the five changes made meanwhile";
}

// Quitting while the disk refuses: one more try, a bounded wait, and an
// error in the log; also when the write itself never ends.
TEST(ConfigSaverRetry, QuitWhileTheWriteFailsKeepsItsDeadlineAndLogs) {
  {
    qf::test::LogCapture log("storage");
    ScriptedWriter disk(/*failures=*/-1);
    ConfigSaver saver("/nowhere", disk.writer(), SaveRetry{std::chrono::hours(1), std::chrono::hours(1)});
    EXPECT_FALSE(saver.write(1, named("lost?")));
    EXPECT_EQ(disk.calls(), 1);
    // The 60 seconds are an upper limit, not a pause: the write made at quit fails without being
    // held, and finish answers false.
    EXPECT_FALSE(saver.finish(std::chrono::seconds(60)));
    EXPECT_EQ(disk.calls(), 2) << "tried once more at quit, though its retry was an hour away";
    EXPECT_TRUE(log.contains("error", "the newest settings were not written before quitting (the write failed)"))
        << ::testing::PrintToString(log.lines());
  }
  {
    qf::test::LogCapture log("storage");
    // The first write fails and leaves the copy due; the second, made by finish, would succeed if
    // it were let through.
    ScriptedWriter disk(/*failures=*/1);
    ConfigSaver saver("/nowhere", disk.writer(), SaveRetry{std::chrono::hours(1), std::chrono::hours(1)});
    EXPECT_FALSE(saver.write(1, named("stuck")));
    // Held only after the first write has failed; with an earlier hold that save would be stuck in
    // the writer and not return.
    disk.hold(true);
    // The quit's own write hangs: the wait ends at its deadline all the same.
    EXPECT_FALSE(saver.finish(std::chrono::milliseconds(50)));
    EXPECT_TRUE(log.contains("error", "the write did not end in time")) << ::testing::PrintToString(log.lines());
    disk.hold(false);
    // The write ends on its own thread; the stand-in must outlive it.
    EXPECT_TRUE(qf::test::eventually([&] { return disk.file() == "stuck"; }, std::chrono::seconds(60)));
  }
}

}  // namespace
