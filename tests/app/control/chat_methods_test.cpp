// chat_read, chat_send and ask_human on the real chat store of one device,
// with items of another device stored as if they had arrived.
#include <future>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/chat/chat.h"
#include "app/sounds/sound_commands.h"
#include "app/sounds/sounds.h"
#include "core/crypto/encoding.h"
#include "core/crypto/sha256.h"
#include "method_fixture.h"
#include "support/capturing_sink.h"
#include "support/eventually.h"

namespace qf::test {
namespace {

namespace fs = std::filesystem;
using app::chat::ChatRecord;
using app::control::record_is_for_agent;

// Sends agent calls through call() and result_of(), then checks the JSON answers, the error texts
// and the records left in the store. SetUp configures three groups, from_b plays the other device,
// and start moves a waiting call to its own thread so that the test can store items meanwhile.
// Each group numbers its items from 1, and those numbers serve as cursors: a read returns what
// lies after one and gives back the next. Tests of waiting calls first wait until a listener is
// registered, and only then store items. Two helpers, record_is_for_agent and agent_message_json,
// are also checked directly on hand-made records.
app::storage::Group chat_group(const char* id, const char* name, bool agents) {
  app::storage::Group g;
  g.id = id;
  g.name = name;
  g.key = kZeroKey;
  g.agents = agents;
  g.members = {app::storage::Member{}};
  g.members[0].id = kIdA;
  g.members[0].name = "Alpha";
  return g;
}

class ChatMethods : public ControlMethodTest {
 protected:
  void SetUp() override {
    // The lambda holds its own copy of the shared pointer, so it does not depend on the fixture to
    // keep the capture alive.
    app::sounds::device_sounds(*device.state).set_sink_factory([c = capture] { return std::make_unique<CapturingSink>(c); });
    fs::create_directories(device.folder.path() / "chat" / "files");
    app::chat::install(device.handle());
    auto config = device.state->config.lock();
    // Closed differs from the others only in its agents flag, which is what makes a read of it
    // fail.
    config->groups = {chat_group("g-work", "Work", true), chat_group("g-other", "Other", true),
                      chat_group("g-closed", "Closed", false)};
  }

  // An item from device B (a person unless `author`), stored as received.
  void from_b(std::string text, std::optional<std::string> author = std::nullopt, std::string group = "g-work",
              std::optional<std::string> react_to = std::nullopt) {
    msg::ChatMeta meta;
    meta.id = crypto::new_uuid_v4();
    // The counter makes each item one step later than the last even when the test clock stands
    // still: the first gets now + 1, the second now + 2.
    meta.created_at = clock.now->load() + (++items_);
    meta.device_id = kIdB;
    meta.device_name = "Bee";
    meta.author = std::move(author);
    // The length is in bytes, not characters, so a single thumbs-up emoji counts as 4. It must
    // describe the same bytes as the payload and the hash.
    meta.text_len = text.size();
    meta.react_to = std::move(react_to);
    const crypto::Bytes payload(text.begin(), text.end());
    meta.sha256 = crypto::sha256_hex(payload);
    // A failed ASSERT returns from this helper only; the calling test runs on.
    ASSERT_TRUE(app::chat::store_received_chat(device.handle(), group, meta, payload));
  }
  // Despite the name, this is the number of the newest stored item: 1 once the first item is in.
  std::uint64_t next_seq(const char* group) { return app::chat::chat_cursor(*device.state, group); }
  std::vector<std::uint64_t> seqs(const json::Value& result) {
    std::vector<std::uint64_t> out;
    for (const auto& m : result.find("messages")->as_array()) out.push_back(m.find("seq")->as_u64());
    return out;
  }
  // Runs a call on another thread, for calls that wait.
  std::future<app::control::ControlOutcome> start(std::string method, std::string params) {
    // The method and params are copied, but the fixture is used through this. A future from
    // std::async waits in its destructor, so a test that returns early still cannot leave the call
    // running on a destroyed fixture.
    return std::async(std::launch::async, [this, method, params] { return call(method, params, std::chrono::seconds(60)); });
  }

  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
  // A plain int, so from_b may be used by one thread at a time.
  int items_ = 0;
};

TEST_F(ChatMethods, ReadKeepsTheNewestAndMovesPastReactions) {
  for (int i = 1; i <= 45; ++i) from_b(fmt::format("m{}", i));
  auto read = call("chat_read", R"({"group":"work","limit":10})");
  ASSERT_TRUE(read) << read.error();
  // With 45 items and a limit of 10, the read starts at 45 - 10 + 1 = 36. Items 1 to 35 are
  // skipped for good, since the cursor goes to 45.
  EXPECT_EQ(seqs(*read), (std::vector<std::uint64_t>{36, 37, 38, 39, 40, 41, 42, 43, 44, 45}));
  EXPECT_EQ(read->find("cursor")->as_u64(), 45u);
  // The call asked for "work"; the answer carries the name as configured.
  EXPECT_EQ(read->find("group")->as_string(), "Work");

  from_b("👍", std::nullopt, "g-work", "some-id");
  // The reaction took number 46 but is no message. With the cursor left at 45, every later read
  // would come across it again.
  read = call("chat_read", R"({"group":"Work","after":45})");
  ASSERT_TRUE(read);
  EXPECT_EQ(seqs(*read), std::vector<std::uint64_t>{});
  EXPECT_EQ(read->find("cursor")->as_u64(), 46u) << "the cursor passes the reaction";

  EXPECT_EQ(result_of("chat_read", R"({"group":"Closed"})"), "error: в группе «Closed» пользователь выключил доступ ИИ-агентов");
  EXPECT_EQ(result_of("chat_read", R"({"group":"nope"})"), "error: группа «nope» не найдена — см. marlicot_groups");
}

TEST_F(ChatMethods, WhichRecordsAnAgentSees) {
  auto rec = [](const char* device, std::optional<std::string> author, std::optional<std::string> to, const char* text) {
    ChatRecord r;
    r.device_id = device;
    r.author = std::move(author);
    r.to = std::move(to);
    r.text = text;
    return r;
  };
  struct Case {
    ChatRecord record;
    // When set, only records aimed at the agent pass: either to equals its name or the text holds
    // an at sign and the full name. When clear, everything but the agent's own records passes.
    bool addressed;
    bool want;
    const char* why;
  };
  // A record is the agent's own only if the device and the exact author name both match; a
  // difference in one is enough for it to be shown.
  const std::vector<Case> cases = {
      {rec(kIdA, "Claude Code", {}, "x"), false, false, "its own record"},
      {rec(kIdA, "claude code", {}, "x"), false, true, "another name on this device (case counts)"},
      {rec(kIdB, "Claude Code", {}, "x"), false, true, "the same name on another device"},
      {rec(kIdA, std::nullopt, {}, "x"), false, true, "the person on this device"},
      {rec(kIdB, std::nullopt, "CLAUDE CODE", "x"), true, true, "to in other ASCII case"},
      {rec(kIdB, std::nullopt, "Claude Codes", "x"), true, false, "to of another length"},
      {rec(kIdB, std::nullopt, {}, "hey @claude code, look"), true, true, "a mention"},
      {rec(kIdB, std::nullopt, {}, "hey @Claude"), true, false, "a mention of part of the name"},
      {rec(kIdB, std::nullopt, {}, "hey claude code"), true, false, "no at sign"},
      {rec(kIdA, "Claude Code", "Claude Code", "@claude code"), true, false, "own records never, addressed or not"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(record_is_for_agent(kIdA, "Claude Code", c.addressed, c.record), c.want);
  }
  // Full Unicode lower-casing on both sides of a mention.
  EXPECT_TRUE(record_is_for_agent(kIdA, "Ёжик", true, rec(kIdB, std::nullopt, {}, "@ЁЖИК, привет")));
  // The same pair of names matches as a mention above but not here, because the letters that
  // differ in case are Cyrillic.
  EXPECT_FALSE(record_is_for_agent(kIdA, "Ёжик", true, rec(kIdB, std::nullopt, "ЁЖИК", "x")))
      << "to folds ASCII letters only";
}

TEST_F(ChatMethods, MessageView) {
  ChatRecord r;
  r.seq = 4;
  r.device_id = kIdA;
  r.device_name = "Alpha";
  r.author = "Bot";
  r.kind = "file";
  r.text = "see";
  r.file_name = "a.txt";
  r.to = "human";
  r.ask = true;
  r.created_at = 12;
  // Set only to show that it stays out of the view: the expected JSON has no such field.
  r.react_to = "hidden";
  EXPECT_EQ(json::to_compact(app::control::agent_message_json(r, kIdA)),
            R"j({"seq":4,"from":"Bot (Alpha)","is_human":false,"this_device":true,"text":"see","kind":"file",)j"
            R"j("file_name":"a.txt","file_path":null,"to":"human","is_question":true,"created_at":12})j");
  // Without an author the sender counts as a person. Viewing the record as device B also turns
  // this_device to false.
  r.author.reset();
  const auto person = app::control::agent_message_json(r, kIdB);
  EXPECT_EQ(person.find("from")->as_string(), "человек (Alpha)");
  EXPECT_TRUE(person.find("is_human")->as_bool());
  EXPECT_FALSE(person.find("this_device")->as_bool());
}

TEST_F(ChatMethods, SendPostsUnderTheAgentName) {
  // Blank text counts as none, yet text that passes is not trimmed, as the stored " hi " shows
  // below.
  EXPECT_EQ(result_of("chat_send", R"({"group":"Work","text":"   "})"), "error: нужен text и/или file_path");
  EXPECT_EQ(result_of("chat_send", R"({"group":"Work"})"), "error: нужен text и/или file_path");
  // One character over the limit, so the name comes back cut to 60 rather than refused.
  const std::string long_name(61, 'n');
  EXPECT_EQ(result_of("chat_send", R"({"group":"Work","text":" hi ","as":")" + long_name + R"(","to":"Bee"})"),
            R"({"as":")" + std::string(60, 'n') + R"(","cursor":1,"group":"Work","sent":true})");
  const fs::path file = device.folder.write("report.txt", "data");
  // Without "as" the default name is used. The cursor is 2 because the two refused calls at the
  // top stored nothing.
  EXPECT_EQ(result_of("chat_send", R"({"group":"Work","file_path":")" + file.string() + R"("})"),
            R"({"as":"ИИ-агент","cursor":2,"group":"Work","sent":true})");
  EXPECT_TRUE(result_of("chat_send", R"({"group":"Work","text":"x","file_path":"/nonexistent/f"})")
                  .starts_with("error: файл /nonexistent/f: "));

  const auto records = app::chat::chat_snapshot(*device.state, "g-work");
  // Five calls, two records: the unreadable file stopped its whole message, so the text "x" was
  // not posted alone.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text, " hi ") << "stored exactly as given";
  EXPECT_EQ(records[0].to, "Bee");
  EXPECT_FALSE(records[0].ask);
  EXPECT_EQ(records[1].file_name, "report.txt");
}

TEST_F(ChatMethods, AskHumanWithoutWaitGivesTheHint) {
  EXPECT_EQ(result_of("ask_human", R"({"group":"Work"})"), "error: нужен question");
  // With no wait the call returns at once. Cursor 1 is the question's own number, so a later read
  // after it sees only what follows the question.
  EXPECT_EQ(result_of("ask_human", R"({"group":"Work","question":"ok?","wait_seconds":0})"),
            R"({"answered":false,"cursor":1,"group":"Work","hint":"Человек пока не ответил. Позже вызовите )"
            R"(marlicot_chat_read с after=cursor и wait_seconds, чтобы дождаться ответа."})");
  const auto q = app::chat::chat_snapshot(*device.state, "g-work").at(0);
  EXPECT_EQ(q.to, "human");
  EXPECT_TRUE(q.ask);
  EXPECT_EQ(q.author, "ИИ-агент");
}

TEST_F(ChatMethods, AskHumanIsAnsweredByAPersonOnly) {
  auto asked = start("ask_human", R"({"group":"Work","question":"deploy?","as":"Bot","wait_seconds":60})");
  // Both conditions matter: the cursor shows that the question is stored, the registration that
  // someone is listening. Items stored earlier could get numbers below the question and would not
  // be replies to it.
  ASSERT_TRUE(eventually([&] { return next_seq("g-work") == 1 && app::chat::chat_signal(*device.state).registered() > 0; }));
  from_b("I am an agent, not an answer", std::string("Other bot"));
  from_b("👍", std::nullopt, "g-work", "x");
  from_b("not this group", std::nullopt, "g-other");
  // In this group the question is 1, the other agent's text 2 and the reaction 3, so this reply is
  // 4. The item in the other group is numbered there and does not count.
  from_b("yes, go");
  // Shorter than the 60 seconds the call may wait, so an outcome in time means that the reply
  // ended the wait, not the timeout.
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto outcome = asked.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->find("answered")->as_bool());
  EXPECT_EQ(outcome->find("answer")->find("text")->as_string(), "yes, go");
  EXPECT_EQ(outcome->find("answer")->find("from")->as_string(), "человек (Bee)");
  EXPECT_EQ(outcome->find("cursor")->as_u64(), 4u) << "the answer's number";
}

TEST_F(ChatMethods, WaitingReadEndsOnlyForItsGroup) {
  auto read = start("chat_read", R"({"group":"Work","wait_seconds":60})");
  // Without this the items might be stored before the read looks, and it would return without ever
  // waiting.
  ASSERT_TRUE(eventually([&] { return app::chat::chat_signal(*device.state).registered() > 0; }));
  from_b("👍", std::nullopt, "g-work", "x");
  from_b("elsewhere", std::nullopt, "g-other");
  from_b("here");
  ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto outcome = read.get();
  ASSERT_TRUE(outcome);
  // Had the reaction or the other group's item ended the wait, the list would be empty or hold the
  // wrong text.
  ASSERT_EQ(outcome->find("messages")->as_array().size(), 1u);
  EXPECT_EQ(outcome->find("messages")->as_array()[0].find("text")->as_string(), "here");
}

TEST_F(ChatMethods, ReadingWhileItemsArriveLosesNone) {
  // Items stored while an agent reads on: every one reaches the agent once,
  // since each cursor comes from the same look as the items returned.
  constexpr int kItems = 300;
  // The writer stays at most 100 items ahead, so no read meets the limit
  // (which would rightly skip the oldest).
  std::atomic<std::uint64_t> read_up_to{0};
  // With read_up_to at 0 the writer pauses at i = 101 until the reader reports progress, well
  // below the read limit of 200.
  std::thread writer([&] {
    for (int i = 0; i < kItems; ++i) {
      while (i > static_cast<int>(read_up_to.load()) + 100) std::this_thread::yield();
      from_b(fmt::format("w{}", i));
    }
  });
  std::set<std::string> got;
  std::uint64_t cursor = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (got.size() < kItems && std::chrono::steady_clock::now() < end) {
    auto read = call("chat_read", fmt::format(R"({{"group":"Work","after":{},"limit":200,"wait_seconds":5}})", cursor));
    if (!read) {
      // ADD_FAILURE rather than ASSERT: returning here would destroy a thread that is still
      // joinable, which ends the whole program.
      ADD_FAILURE() << read.error();
      read_up_to = kItems;  // lets the writer finish
      break;
    }
    for (const auto& m : read->find("messages")->as_array()) {
      // The texts w0 to w299 are all different, so a failed insert means a repeat, and the size of
      // the set counts the items that arrived.
      EXPECT_TRUE(got.insert(m.find("text")->as_string()).second) << "offered twice";
    }
    cursor = read->find("cursor")->as_u64();
    // Only the writer's items are in this group, so the cursor equals the number of items passed:
    // 150 means w0 to w149.
    read_up_to = cursor;
  }
  writer.join();
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kItems));
}

}  // namespace
}  // namespace qf::test
