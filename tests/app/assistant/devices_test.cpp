// Two devices of one group on loopback; only B has the assistant switched
// on, answering through a fake provider on loopback.
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/assistant/assistant.h"
#include "app/chat/chat.h"
#include "app/groups/groups.h"
#include "app/storage/config.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"
#include "support/log_capture.h"
#include "support/test_device.h"

namespace qf::test {
namespace {

namespace chat = app::chat;
namespace assistant = app::assistant;

// Both devices are set up alike, and only B's configuration is changed afterwards. The declaration
// order matters: the fake server comes before the devices, so its address is known in the
// constructor and it outlives them when the members are destroyed in reverse.
class AssistantDevices : public ::testing::Test {
 protected:
  AssistantDevices() {
    // Listening comes last, after the chat, its mention hook and the groups are installed, so a
    // device takes connections only when these are in place.
    for (TestDevice* d : {&a, &b}) {
      std::filesystem::create_directories(d->folder.path() / "chat" / "files");
      chat::install(d->handle());
      chat::set_chat_hooks(*d->state, chat::ChatHooks{assistant::assistant_on_mention});
      d->install_groups();
      d->listen();
    }
    make_shared_group("g", "Группа", {&a, &b});
    auto config = b.state->config.lock();
    // The returned pointer leads into the configuration, so it is used while the lock is held. The
    // group was created just above, so it is found. A's own copy of the switch is left alone.
    app::storage::find_group(*config, "g")->assistant = true;
    config->assistant.mode = "api";
    config->assistant.provider = "custom";
    config->assistant.model = "m";
    config->assistant.base_url = server.base() + "/v1";
  }

  static std::vector<chat::ChatRecord> records(TestDevice& d) { return chat::chat_snapshot(*d.state, "g"); }
  // A record with an author is taken for an assistant's answer; messages sent by people leave that
  // field empty. The first such record is returned.
  static std::optional<chat::ChatRecord> answer_on(TestDevice& d) {
    for (auto& r : records(d)) {
      if (r.author) return r;
    }
    return std::nullopt;
  }

  // Guards reply, which a test may replace while the server's handler reads it.
  std::mutex mu;
  FakeHttpServer::Response reply{200, R"({"choices":[{"message":{"content":"  Всё хорошо!  "}}]})", {}, false};
  FakeHttpServer server{[this](const FakeHttpServer::Request&) {
    std::lock_guard lock(mu);
    return reply;
  }};
  TestRuntime rt;
  TestDevice a{rt, kIdA, "A"};
  TestDevice b{rt, kIdB, "B"};
};

TEST_F(AssistantDevices, OnlyTheSwitchedOnDeviceAnswersIntoTheChat) {
  ASSERT_TRUE(chat::send_chat_message(a.handle(), "g", "@ИИ как дела?", std::nullopt, {}).has_value());

  std::optional<chat::ChatRecord> on_a;
  // The assignment inside the condition keeps the record that ended the wait for the checks below.
  ASSERT_TRUE(eventually([&] { return (on_a = answer_on(a)).has_value(); }, std::chrono::seconds(20)));
  EXPECT_EQ(on_a->author, "ИИ (m)");
  // The provider's text has two blanks on each side, which are trimmed before posting.
  EXPECT_EQ(on_a->text, "Всё хорошо!");
  EXPECT_EQ(on_a->device_id, kIdB) << "B answered";
  ASSERT_TRUE(eventually([&] { return answer_on(b).has_value(); }));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u) << "A's switch is off, and the answer itself mentions no one";
  // The body is JSON, so a line break in the prompt appears as a backslash and an n. The doubled
  // backslashes match those two characters.
  EXPECT_NE(requests[0].body.find("Chat «Группа», recent messages (oldest first):\\n\\nA: @ИИ как дела?\\n\\n"
                                  "Answer the last message addressed to @ИИ."),
            std::string::npos)
      << requests[0].body;
}

TEST_F(AssistantDevices, FailingProviderGivesOneNoticeAndPostsNothing) {
  {
    std::lock_guard lock(mu);
    reply = FakeHttpServer::Response{500, R"({"error":{"message":"boom"}})", {}, false};
  }
  // The capture starts before the message is sent, so the warning cannot come too early for it.
  LogCapture log("assistant");
  ASSERT_TRUE(chat::send_chat_message(a.handle(), "g", "@ии помоги", std::nullopt, {}).has_value());

  ASSERT_TRUE(b.shell.wait_for_count("notice", 1, std::chrono::seconds(20)));
  const auto notices = b.shell.events_named("notice");
  ASSERT_EQ(notices.size(), 1u);
  // The payload is a JSON string, so the quotes belong to it. The text joins the HTTP status with
  // the message from the error body.
  EXPECT_EQ(notices[0].payload, "\"🤖 ИИ: ошибка ИИ-сервиса 500 (boom)\"");
  EXPECT_EQ(log.count("warning assistant: ошибка ИИ-сервиса 500 (boom)"), 1u);
  EXPECT_FALSE(answer_on(b).has_value()) << "nothing posted";
  // The one record is the question itself.
  EXPECT_EQ(records(b).size(), 1u);
  EXPECT_EQ(a.shell.count("notice"), 0u);
}

// A device answers at most two mentions at a time; the others wait their
// turn and are answered too.
TEST_F(AssistantDevices, MentionsBeyondTheCapWaitTheirTurn) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int active = 0;
  };
  // The handler shares ownership of the gate, so the gate lives as long as the handler does.
  auto gate = std::make_shared<Gate>();
  FakeHttpServer slow([gate](const FakeHttpServer::Request&) {
    std::unique_lock lock(gate->mu);
    ++gate->active;
    // Waiting releases the mutex, so other requests can enter and the test can open the gate.
    // After 30 seconds the handler replies anyway, so a failed test does not hang.
    gate->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->open; });
    --gate->active;
    return FakeHttpServer::Response{200, R"({"choices":[{"message":{"content":"ok"}}]})", {}, false};
  });
  b.state->config.lock()->assistant.base_url = slow.base();

  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(chat::send_chat_message(b.handle(), "g", "@ai вопрос " + std::to_string(i), std::nullopt, {}).has_value());
  }
  // One active request is enough to wait for: with a single blocking thread, a second would not
  // arrive until the gate opens.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(gate->mu);
    return gate->active >= 1;
  }));
  // The triggers queue synchronously: two answers hold a slot (the test
  // device's one blocking thread serves them in turn), three wait.
  EXPECT_EQ(assistant::answers_waiting(*b.state), 3u) << "two run, three wait";
  {
    std::lock_guard lock(gate->mu);
    // The flag is changed under the mutex, so a waiting handler cannot miss it. Requests that come
    // later find it set and pass straight through.
    gate->open = true;
  }
  gate->cv.notify_all();
  ASSERT_TRUE(eventually(
      [&] {
        std::size_t n = 0;
        for (auto& r : records(b)) n += r.author ? 1 : 0;
        return n == 5;
      },
      std::chrono::seconds(30)));
  // Five questions give five requests, since the answer "ok" mentions no one and starts no further
  // one.
  EXPECT_EQ(slow.request_count(), 5u);
  EXPECT_EQ(assistant::answers_waiting(*b.state), 0u);
}

}  // namespace
}  // namespace qf::test
