// Posting items from this device: the checks, what is stored and returned,
// the read mark, questions, the name posted under, delivery failures, and
// the interface commands that post.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/chat/chat.h"
#include "app/chat/internal.h"
#include "app/chat/chat_commands.h"
#include "app/device/device.h"
#include "app/state/notices.h"
#include "chat_fixture.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace qf::test {
namespace {

namespace chat = app::chat;
namespace commands = app::commands;
using chat::ChatAttachment;
using chat::ChatSendOptions;

// Drives posting from device A and checks what it leaves in the chat store, on disk, in the
// shell's events and in the log. Tests either call send_chat_message directly or go through
// run_command, which takes a call down the command table's path; chat_of then reads A's chat back
// to see the effect. The group "g" is shared with B, which never answers, so what is checked is
// A's own side. Both devices share one clock that the tests move by hand, which is why timestamps
// can be compared exactly.
class ChatSending : public ::testing::Test {
 protected:
  // The group needs both devices, so it is made in the constructor body, once the members exist.
  ChatSending() { group = make_shared_group("g", "Группа", {&a.device, &b.device}); }

  // Returns a copy made while the store's lock is still held. The lock is gone when the caller
  // gets the chat, so a test can post again while keeping an earlier copy.
  chat::GroupChat chat_of(std::string_view group_id = "g") {
    auto store = app::chat::chat_store(*a.device.state).lock();
    return app::chat::load_chat(*store, group_id);
  }

  // Follows a command in three steps: look up its spec by name, read the arguments against that
  // spec, run the sync handler. A failure to read the arguments comes back as the same kind of
  // outcome as a handler's error, so callers check both in one way.
  commands::CommandOutcome run_command(std::string_view name, app::CommandCall call) {
    const auto* spec = commands::find_command(app::product_command_table(), name);
    EXPECT_NE(spec, nullptr);
    auto args = commands::read_args(*spec, std::move(call));
    if (!args) return Unexpected<commands::CommandError>{args.error()};
    commands::CommandEnv env;
    env.app.emplace(a.device.handle());
    return spec->sync(env, *args);
  }

  static app::CommandCall json_call(std::string name, std::string args_json) {
    app::CommandCall call;
    call.name = std::move(name);
    call.args_json = std::move(args_json);
    return call;
  }

  // The order of these members matters: the devices take the runtime and the clock, so both must
  // be built before them and destroyed after them.
  TestRuntime rt;
  TestClock clock;
  ChatDevice a{rt, kIdA, "A", clock};
  ChatDevice b{rt, kIdB, "B", clock};  // a member that never answers
  app::storage::Group group;
};

// The checks of events and folders stand after the loop, so they cover all the rows at once: one
// stray file or event from any refused post fails the test.
TEST_F(ChatSending, FailedChecksLeaveNothingBehind) {
  struct Case {
    const char* why;
    std::string group_id;
    std::string text;
    // No value means a post without an attachment; a number is the size of the attachment to
    // build.
    std::optional<std::size_t> attachment_bytes;
    std::string error;
  };
  // The white space row ends in U+3000, three bytes in UTF-8, so a check that knew only ASCII
  // spaces would let it through. The last row pairs a 3-byte file with a long caption to show that
  // the text limit holds for captions too.
  const Case cases[] = {
      {"unknown group", "nope", "hi", std::nullopt, "группа не найдена"},
      {"only white space", "g", " \n\t\u3000", std::nullopt, "пустое сообщение"},
      {"empty", "g", "", std::nullopt, "пустое сообщение"},
      {"one byte over 100 MiB", "g", "", chat::kMaxAttachmentBytes + 1, "файл больше 100 МБ"},
      {"a text one byte over 1 MiB", "g", std::string(chat::kMaxChatTextBytes + 1, 'x'), std::nullopt,
       "сообщение больше 1 МБ"},
      {"a file's caption one byte over 1 MiB", "g", std::string(chat::kMaxChatTextBytes + 1, 'x'), 3,
       "сообщение больше 1 МБ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::optional<ChatAttachment> attachment;
    if (c.attachment_bytes) attachment = ChatAttachment{"big.bin", crypto::Bytes(*c.attachment_bytes, 1)};
    auto sent = chat::send_chat_message(a.device.handle(), c.group_id, c.text, std::move(attachment), {});
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), c.error);
  }
  EXPECT_TRUE(a.device.shell.events().empty());
  // The "files" folder is there even when nothing was posted; a chat file such as g.json would be
  // a second name in this set.
  EXPECT_EQ(file_names(a.device.folder.path() / "chat"), std::set<std::string>{"files"}) << "no chat file";
  EXPECT_TRUE(file_names(a.device.folder.path() / "chat" / "files").empty()) << "no attachment";
}

// The rows post to one chat in turn, so the sequence numbers run from 1 to 5 and the stored list
// grows by one record per row.
TEST_F(ChatSending, WhatIsStoredAndReturned) {
  struct Case {
    const char* why;
    std::string text;
    std::optional<ChatAttachment> attachment;
    std::optional<std::string> react_to;
    std::string kind;
  };
  const Case cases[] = {
      {"a message", "привет", std::nullopt, std::nullopt, "text"},
      {"white space with a file keeps its spaces", " \n ", ChatAttachment{"a.bin", {'x', 'y', 'z'}}, std::nullopt,
       "file"},
      {"an empty file", "", ChatAttachment{"empty.txt", {}}, std::nullopt, "file"},
      {"a reaction with no emoji", "", std::nullopt, "some-id", "text"},
      {"a text of exactly 1 MiB", std::string(chat::kMaxChatTextBytes, 'x'), std::nullopt, std::nullopt, "text"},
  };
  std::uint64_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Drops the events of the row before, so the exact comparison below sees those of this post
    // alone.
    a.device.shell.clear();
    // Each post is newer than the last, which keeps it at the end of the chat, where
    // messages.back() looks for it.
    clock.advance(1000);
    auto sent = chat::send_chat_message(a.device.handle(), "g", c.text, c.attachment, ChatSendOptions{.author = {}, .to = {}, .react_to = c.react_to});
    ASSERT_TRUE(sent.has_value()) << sent.error();
    EXPECT_EQ(sent->seq, ++seq);
    EXPECT_EQ(sent->id.size(), 36u);
    // The text form of a UUID has groups of 8, 4, 4, 4 and 12 digits. The version digit opens the
    // third group, at index 8 + 1 + 4 + 1 = 14.
    EXPECT_EQ(sent->id[14], '4') << "a version 4 UUID";
    EXPECT_EQ(sent->device_id, kIdA);
    EXPECT_EQ(sent->device_name, "A");
    EXPECT_EQ(sent->created_at, clock.now->load());
    // The text comes back as given: " \n " beside a file is neither trimmed nor refused, though
    // white space alone would be.
    EXPECT_EQ(sent->text, c.text);
    EXPECT_EQ(sent->kind, c.kind);
    EXPECT_EQ(sent->react_to, c.react_to);
    const std::size_t size = c.attachment ? c.attachment->bytes.size() : 0;
    EXPECT_EQ(sent->file_size, size);
    // An empty file is still an attachment: it gets a path and a file on disk that reads back as
    // an empty string.
    if (c.attachment) {
      ASSERT_TRUE(sent->file_path.has_value());
      EXPECT_EQ(read_file(*sent->file_path), std::string(c.attachment->bytes.begin(), c.attachment->bytes.end()));
    }
    const chat::GroupChat stored = chat_of();
    ASSERT_EQ(stored.messages.size(), seq);
    EXPECT_EQ(stored.messages.back(), *sent);
    // The vectors are compared in order, so chat-changed must come before state-changed. The
    // payloads are JSON, hence the quotes inside the group id.
    const std::vector<RecordedEvent> expected = {{std::nullopt, "chat-changed", "\"g\""},
                                                 {std::nullopt, "state-changed", "null"}};
    EXPECT_EQ(a.device.shell.events(), expected);
  }
}

// The three posts are made at different times, so the value of last_read tells which post moved it
// last.
TEST_F(ChatSending, ReadMarkAndAssistantFollowTheWriter) {
  auto calls = std::make_shared<AssistantCalls>();
  // Recording starts before the first post, whose call would otherwise be missed.
  record_assistant_calls(*a.device.state, calls);

  clock.set(1'700'000'100'000);
  ASSERT_TRUE(chat::send_chat_message(a.device.handle(), "g", "@bot hi", std::nullopt, {}));
  EXPECT_EQ(chat_of().last_read, 1'700'000'100'000u) << "what the user posts marks the chat read";

  clock.set(1'700'000'200'000);
  ASSERT_TRUE(chat::send_chat_message(a.device.handle(), "g", "an agent's note", std::nullopt, ChatSendOptions{.author = "Claude", .to = {}, .react_to = {}}));
  EXPECT_EQ(chat_of().last_read, 1'700'000'100'000u) << "an agent's item leaves the mark";

  clock.set(1'700'000'300'000);
  ASSERT_TRUE(chat::send_chat_message(a.device.handle(), "g", "👍", std::nullopt, ChatSendOptions{.author = {}, .to = {}, .react_to = "x"}));
  EXPECT_EQ(chat_of().last_read, 1'700'000'300'000u) << "a reaction is the user's too";

  // Only the user's own messages reach the assistant.
  EXPECT_EQ(calls->snapshot(), (std::vector<std::pair<std::string, std::string>>{{"g", "@bot hi"}}));
}

TEST_F(ChatSending, QuestionsWakeThePetAndPlayTheirSound) {
  const std::string question = "Можно удалить папку?";
  // This question has no author, so the pet event below carries the name "ИИ-агент"; the second
  // one gives "Claude", which is used as it stands.
  ASSERT_TRUE(chat::send_chat_message(a.device.handle(), "g", question, std::nullopt, ChatSendOptions{.author = {}, .to = "human", .react_to = {}, .ask = true}));
  clock.advance(2'000);  // past the gap between event sounds
  ASSERT_TRUE(
      chat::send_chat_message(a.device.handle(), "g", question, std::nullopt, ChatSendOptions{.author = "Claude", .to = {}, .react_to = {}, .ask = true}));
  // The expected payloads are built with the app's own serializer, so this pins the fields and the
  // order of the events, not the JSON layout.
  const std::vector<RecordedEvent> expected = {
      {"pet", "pet-event", app::serialize_pet_event(app::make_pet_event("ask", "ИИ-агент", question))},
      {"pet", "pet-event", app::serialize_pet_event(app::make_pet_event("ask", "Claude", question))},
  };
  EXPECT_EQ(a.device.shell.events_named("pet-event"), expected);
  EXPECT_EQ(sounds_heard(a), (std::vector<std::string>{"ask", "ask"}));
  EXPECT_EQ(chat_of().messages.at(0).to, "human");
}

TEST_F(ChatSending, ContactChatsPostUnderTheNick) {
  struct Case {
    const char* why;
    bool contact;
    bool account;
    bool show_device;
    std::string name;
  };
  // The nick replaces the device name only when the group has a contact and the config has an
  // account. With show_device set, the device name follows it, as in "@kit · A"; with either part
  // missing, the plain "A" is posted.
  const Case cases[] = {
      {"an ordinary group", false, true, true, "A"},
      {"a contact chat", true, true, false, "@kit"},
      {"a contact chat showing the device", true, true, true, "@kit · A"},
      {"a contact chat without an account here", true, false, false, "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    {
      // The config lock lives in this inner block, so it is released before the post below, whose
      // name depends on the same config.
      auto config = a.device.state->config.lock();
      auto* g = app::storage::find_group(*config, "g");
      // Contact and account are both reset first, so that no row inherits the setup of the row
      // before.
      g->contact.reset();
      if (c.contact) g->contact = app::storage::ContactLink{"kit", "sam", "", {}, {}};
      config->account.reset();
      if (c.account) config->account = app::storage::Account{"kit", std::string(32, '0'), {}, 0, c.show_device, false};
    }
    auto sent = chat::send_chat_message(a.device.handle(), "g", "hi", std::nullopt, {});
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->device_name, c.name);
  }
}

// The post succeeds although B cannot be reached: failed delivery shows up in the log, not in the
// result.
TEST_F(ChatSending, UnreachableDeviceGivesOneInfoLine) {
  LogCapture log("chat");
  ASSERT_TRUE(chat::send_chat_message(a.device.handle(), "g", "hi", std::nullopt, {}));
  // The line may come after send_chat_message has returned, so the test waits for it before it
  // counts lines.
  ASSERT_TRUE(eventually([&] { return log.contains("info", "it will catch up later"); }));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("info chat message to B not delivered now (не в сети")) << log.lines()[0];
}

// Two outcomes must be told apart: a forbidden raw byte rejects the whole header, while a broken
// escape is kept as it was written.
TEST(RequestHeader, DecodesVisibleAsciiOnly) {
  struct Case {
    std::optional<std::string> raw;
    std::optional<std::string> decoded;
    const char* why;
  };
  // In "%%41" the first % is followed by "%4", which is no pair of hex digits, so it stays; then
  // %41 gives "A". In the last row the byte FF becomes U+FFFD, and its literal is split before "A"
  // because A would otherwise be read as one more hex digit of \xBD.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "no header"},
      {"plain", "plain", "nothing to decode"},
      {"%D0%BF%D1%80%D0%B8", "при", "percent-escaped UTF-8"},
      {"a%20b%2fc", "a b/c", "either case of hex digit"},
      {"a%zzb", "a%zzb", "no hex digits after %"},
      {"ab%4", "ab%4", "a trailing % with one character"},
      {"ab%", "ab%", "a trailing %"},
      {"%%41", "%A", "the first % is kept, the second decodes"},
      {"a\tb", "a\tb", "a tab is allowed"},
      {"g\x80", std::nullopt, "a byte of 0x80 or above"},
      {"a\nb", std::nullopt, "a control character"},
      {"a\x7f", std::nullopt, "DEL"},
      {"%FF%41", "\xEF\xBF\xBD" "A", "decoded bytes that are not UTF-8 are replaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The view points into the row's own string, which outlives the call.
    std::optional<std::string_view> raw;
    if (c.raw) raw = *c.raw;
    EXPECT_EQ(chat::decode_request_header(raw), c.decoded);
  }
}

// The file's bytes travel in the body, while group, name and caption come as headers that go
// through percent-decoding.
TEST_F(ChatSending, FileCommandReadsTheBodyAndItsHeaders) {
  struct Case {
    const char* why;
    bool raw;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> error;
    std::string name;
    std::string caption;
  };
  // A group header that cannot be decoded gives the same error as no header. The caption
  // "%20%20hi%0A" decodes to two spaces, "hi" and a line break, then is trimmed to "hi"; an
  // escaped line break is accepted where a raw one would reject the header.
  const Case cases[] = {
      {"a JSON call", false, {{"x-group-id", "g"}}, "нет данных файла", "", ""},
      {"no group", true, {{"x-file-name", "a.txt"}}, "нет группы", "", ""},
      {"a group header with a byte above ASCII", true, {{"x-group-id", "g\xc3\xa9"}}, "нет группы", "", ""},
      {"an unknown group", true, {{"x-group-id", "nope"}}, "группа не найдена", "", ""},
      {"no name, no caption", true, {{"x-group-id", "g"}}, std::nullopt, "file", ""},
      {"escaped name and caption, the caption trimmed", true,
       {{"x-group-id", "g"}, {"x-file-name", "%D0%BE%D1%82%D1%87%D1%91%D1%82.txt"}, {"x-caption", "%20%20hi%0A"}},
       std::nullopt, "отчёт.txt", "hi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    app::CommandCall call;
    call.name = "send_chat_file";
    call.raw = c.raw;
    call.body = "bytes";
    call.headers = c.headers;
    // Rows that succeed add to the same chat, so a refused row is compared with the count just
    // before it.
    const std::size_t before = chat_of().messages.size();
    auto outcome = run_command("send_chat_file", std::move(call));
    if (c.error) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().text, *c.error);
      EXPECT_EQ(chat_of().messages.size(), before);
      continue;
    }
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
    EXPECT_EQ(*outcome, "null");
    // Copied into a local, because chat_of() returns a temporary that is gone at the end of this
    // statement.
    const chat::ChatRecord stored = chat_of().messages.back();
    EXPECT_EQ(stored.file_name, c.name);
    EXPECT_EQ(stored.text, c.caption);
    EXPECT_EQ(stored.file_size, 5u);
    ASSERT_TRUE(stored.file_path.has_value());
    EXPECT_EQ(read_file(*stored.file_path), "bytes");
  }
}

// The steps build on one another: the reaction needs the id of the first message, and the view
// needs both records.
TEST_F(ChatSending, TextReactionViewAndReadCommands) {
  auto sent = run_command("send_chat_text", json_call("send_chat_text", R"({"groupId":"g","text":"hello"})"));
  ASSERT_TRUE(sent.has_value()) << sent.error().text;
  EXPECT_EQ(*sent, "null");
  auto blank = run_command("send_chat_text", json_call("send_chat_text", R"({"groupId":"g","text":"  "})"));
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().text, "пустое сообщение");

  // The refused blank text stored nothing, so the first record is "hello".
  const std::string target = chat_of().messages.at(0).id;
  clock.advance(10);
  // Ten emoji go in and eight stay. Each takes four bytes in UTF-8, so the limit counts
  // characters: eight bytes would hold only two of them.
  auto reacted = run_command("react_chat", json_call("react_chat", R"({"groupId":"g","id":")" + target +
                                                               R"(","emoji":"😀😁😂🤣😃😄😅😆😉😊"})"));
  ASSERT_TRUE(reacted.has_value()) << reacted.error().text;
  EXPECT_EQ(chat_of().messages.back().text, "😀😁😂🤣😃😄😅😆") << "the first 8 characters";
  EXPECT_EQ(chat_of().messages.back().react_to, target);
  auto unknown = run_command("react_chat", json_call("react_chat", R"({"groupId":"nope","id":"x","emoji":"👍"})"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text, "группа не найдена");

  auto view = run_command("get_chat", json_call("get_chat", R"({"groupId":"g"})"));
  ASSERT_TRUE(view.has_value());
  // The view is parsed back with the record description, so the checks below compare fields and
  // not JSON text.
  auto records = json::list_of(chat::chat_record_record()).parse(*view);
  ASSERT_TRUE(records.has_value()) << view.value();
  ASSERT_EQ(records->size(), 1u) << "reactions are folded, not listed";
  EXPECT_EQ(records->at(0).text, "hello");
  EXPECT_EQ(records->at(0).reactions,
            (std::vector<chat::ReactionView>{{"😀😁😂🤣😃😄😅😆", 1, true, {kIdA}}}));
  // Viewing an unknown group gives an empty list, where reacting in one is an error.
  EXPECT_EQ(run_command("get_chat", json_call("get_chat", R"({"groupId":"nope"})")).value(), "[]");

  // The reaction has already moved the read mark to its own time, so the clock must move on for
  // the command's effect to show.
  clock.advance(10);
  a.device.shell.clear();
  EXPECT_EQ(run_command("mark_chat_read", json_call("mark_chat_read", R"({"groupId":"g"})")).value(), "null");
  EXPECT_EQ(chat_of().last_read, clock.now->load());
  EXPECT_EQ(a.device.shell.events(), (std::vector<RecordedEvent>{{std::nullopt, "state-changed", "null"}}));
  const std::filesystem::path dir = a.device.folder.path() / "chat";
  // Reads the chat from disk instead of the store's cache, which shows that the new mark was
  // written out.
  EXPECT_EQ(chat::read_chat_file(dir / "g.json", dir / "files", clock.now->load()).last_read, clock.now->load())
      << "saved";

  // An id that names no group leaves no chat file behind.
  EXPECT_EQ(run_command("mark_chat_read", json_call("mark_chat_read", R"({"groupId":"stray"})")).value(), "null");
  EXPECT_FALSE(std::filesystem::exists(a.device.folder.path() / "chat" / "stray.json"));
}

}  // namespace
}  // namespace qf::test
