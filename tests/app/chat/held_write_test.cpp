// Storing an attachment while the rest of the device goes on: the write of a
// 100 MiB file (posted here or received) is held at a known point by the
// device's attachment writer, and meanwhile the window's commands answer;
// a group removed while the write is held gets no chat back. Also where the
// posting commands run: off the window's thread, with an upload's body made
// there.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/chat/chat.h"
#include "app/chat/internal.h"
#include "app/commands/commands.h"
#include "app/device/device.h"
#include "chat_fixture.h"
#include "core/crypto/sha256.h"
#include "support/files.h"

namespace qf::test {
namespace {

using namespace std::chrono_literals;
namespace chat = app::chat;
namespace commands = app::commands;

// Bounds a failure only: a held write, a reply or a release that never comes.
constexpr auto kLimit = 60s;

struct Reply {
  bool ok = false;
  std::string json;
};

// The device's product commands, as the window calls them.
class Window {
 public:
  explicit Window(TestDevice& d) : dispatcher_(d.app_runtime->executor(), &d.shell, app::product_command_table(), true) {
    dispatcher_.set_app(d.handle());
  }

  std::future<Reply> call(app::CommandCall c) {
    c.window_label = "main";
    c.local_page = true;
    auto answer = std::make_shared<std::promise<Reply>>();
    auto future = answer->get_future();
    EXPECT_TRUE(dispatcher_.invoke(std::move(c), [answer](bool ok, std::string json) {
      answer->set_value(Reply{ok, std::move(json)});
    }));
    return future;
  }
  std::future<Reply> call(std::string name, std::string args_json) {
    app::CommandCall c;
    c.name = std::move(name);
    c.args_json = std::move(args_json);
    return call(std::move(c));
  }

 private:
  commands::Dispatcher dispatcher_;
};

app::CommandCall upload(std::string body, std::string name) {
  app::CommandCall c;
  c.name = "send_chat_file";
  c.raw = true;
  c.body = std::move(body);
  c.headers = {{"x-group-id", "g"}, {"x-file-name", std::move(name)}};
  return c;
}

class HeldWrite : public ::testing::Test {
 protected:
  HeldWrite() { make_shared_group("g", "Группа", {&a.device, &b.device}); }

  // A's 100 MiB item as B receives it.
  static std::pair<msg::ChatMeta, crypto::Bytes> largest_item(const msg::DeviceInfo& from) {
    crypto::Bytes payload(chat::kMaxAttachmentBytes, 0x5a);
    msg::ChatMeta meta = item_meta("big-1", 1'700'000'000'500, from, 0);
    meta.file_name = "big.bin";
    meta.file_len = payload.size();
    meta.file_size = payload.size();
    meta.sha256 = crypto::sha256_hex(payload);
    return {std::move(meta), std::move(payload)};
  }

  TestRuntime rt;
  TestClock clock;
  ChatDevice a{rt, kIdA, "A", clock};
  ChatDevice b{rt, kIdB, "B", clock};  // not listening: A's deliveries fail at once
};

TEST_F(HeldWrite, TheWindowAnswersWhileTheLargestFileIsStored) {
  struct Case {
    const char* why;
    ChatDevice* device;
    // Starts storing the item; the future gives its outcome ("ok" or the error).
    std::function<std::future<std::string>(Window&)> start;
  };
  const Case cases[] = {
      {"posted here: the page's upload", &a,
       [](Window& w) {
         return std::async(std::launch::async, [f = w.call(upload(std::string(chat::kMaxAttachmentBytes, 'x'), "big.bin"))]() mutable {
           if (f.wait_for(kLimit) != std::future_status::ready) return std::string("no answer");
           Reply r = f.get();
           return r.ok ? std::string("ok") : r.json;
         });
       }},
      {"received from another device", &b,
       [this](Window&) {
         return std::async(std::launch::async, [this] {
           auto [meta, payload] = largest_item(a.device.state->me);
           auto stored = chat::store_received_chat(b.device.handle(), "g", meta, payload);
           return stored ? std::string("ok") : stored.error();
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TestDevice& d = c.device->device;
    HeldWrites held(*d.state);
    Window window(d);
    std::future<std::string> storing = c.start(window);
    ASSERT_TRUE(held.started()) << "the attachment write began";

    // The write is held: the window's thread and the state are free.
    const std::vector<std::pair<const char*, const char*>> probes = {
        {"get_state", "{}"}, {"get_chat", R"({"groupId":"g"})"}, {"mark_chat_read", R"({"groupId":"g"})"}};
    for (const auto& [name, args] : probes) {
      SCOPED_TRACE(name);
      auto reply = window.call(name, args);
      ASSERT_EQ(reply.wait_for(kLimit), std::future_status::ready) << "no answer while the file is written";
      Reply r = reply.get();
      EXPECT_TRUE(r.ok) << r.json;
      if (std::string_view(name) == "get_chat") {
        EXPECT_EQ(r.json, "[]") << "the item is stored after its file";
      }
    }

    held.release();
    ASSERT_EQ(storing.wait_for(kLimit), std::future_status::ready);
    EXPECT_EQ(storing.get(), "ok");
    const auto records = chat::chat_snapshot(*d.state, "g");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].file_size, chat::kMaxAttachmentBytes);
    ASSERT_TRUE(records[0].file_path.has_value());
    EXPECT_EQ(std::filesystem::file_size(*records[0].file_path), chat::kMaxAttachmentBytes);
  }
}

TEST_F(HeldWrite, AGroupRemovedDuringTheWriteGetsNoChatBack) {
  struct Case {
    const char* why;
    ChatDevice* device;
    std::function<std::string()> store;  // "ok" or the error
    std::string outcome;
  };
  const Case cases[] = {
      {"posted here", &a,
       [this] {
         auto sent = chat::send_chat_message(a.device.handle(), "g", "caption",
                                             chat::ChatAttachment{"a.txt", crypto::Bytes{'a', 'b', 'c'}}, {});
         return sent ? std::string("ok") : sent.error();
       },
       "группа не найдена"},
      {"received: dropped quietly", &b,
       [this] {
         msg::ChatMeta meta = item_meta("r-1", 1'700'000'000'500, a.device.state->me, 2);
         meta.file_name = "a.txt";
         meta.file_len = 3;
         meta.file_size = 3;
         const std::string payload = "hiabc";
         auto stored = chat::store_received_chat(b.device.handle(), "g", meta,
                                                 crypto::ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
         return stored ? std::string("ok") : stored.error();
       },
       "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TestDevice& d = c.device->device;
    HeldWrites held(*d.state);
    d.shell.clear();
    std::future<std::string> storing = std::async(std::launch::async, c.store);
    ASSERT_TRUE(held.started());

    // Removed as leaving does it: the settings first, then the chat.
    {
      auto config = d.state->config.lock();
      std::erase_if(config->groups, [](const app::storage::Group& g) { return g.id == "g"; });
    }
    chat::forget_group_chat(*d.state, "g");

    held.release();
    ASSERT_EQ(storing.wait_for(kLimit), std::future_status::ready);
    EXPECT_EQ(storing.get(), c.outcome);
    EXPECT_EQ(file_names(d.folder.path() / "chat"), std::set<std::string>{"files"}) << "no chat file came back";
    EXPECT_TRUE(file_names(d.folder.path() / "chat" / "files").empty()) << "the written attachment went again";
    EXPECT_EQ(d.shell.count("chat-changed"), 0u);
    EXPECT_TRUE(chat::chat_snapshot(*d.state, "g").empty());
  }
}

TEST_F(HeldWrite, PostingCommandsRunOffTheWindowThread) {
  for (const char* name : {"send_chat_text", "send_chat_file"}) {
    SCOPED_TRACE(name);
    const auto* spec = commands::find_command(app::product_command_table(), name);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->kind, commands::CommandKind::kSync) << "the page's kind stays";
    EXPECT_TRUE(spec->off_main);
  }

  // The window's thread is held by a task of its own: the text and the
  // upload are stored and answered all the same, the upload's body made
  // away from that thread.
  Window window(a.device);
  std::promise<void> release_main;
  std::shared_future<void> main_released = release_main.get_future().share();
  std::promise<std::thread::id> main_thread;
  a.device.shell.run_on_main([&main_thread, main_released] {
    main_thread.set_value(std::this_thread::get_id());
    main_released.wait();
  });
  const std::thread::id main_id = main_thread.get_future().get();

  auto text = window.call("send_chat_text", R"({"groupId":"g","text":"hello"})");
  std::promise<std::thread::id> decoded_on;
  app::CommandCall file = upload({}, "a.txt");
  file.decode_body = [&decoded_on] {
    decoded_on.set_value(std::this_thread::get_id());
    return std::string("abc");
  };
  auto sent_file = window.call(std::move(file));
  const bool in_time = text.wait_for(kLimit) == std::future_status::ready &&
                       sent_file.wait_for(kLimit) == std::future_status::ready;
  release_main.set_value();
  ASSERT_TRUE(in_time) << "an answer waited for the window thread";
  Reply t = text.get();
  Reply f = sent_file.get();
  EXPECT_TRUE(t.ok) << t.json;
  EXPECT_TRUE(f.ok) << f.json;
  EXPECT_NE(decoded_on.get_future().get(), main_id);
  // Both ran on the pool at once: their order in the chat is not fixed.
  std::vector<std::string> stored;
  for (const auto& r : chat::chat_snapshot(*a.device.state, "g")) {
    stored.push_back(r.file_path ? "file:" + read_file(*r.file_path) : "text:" + r.text);
  }
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"file:abc", "text:hello"}));
}

}  // namespace
}  // namespace qf::test
