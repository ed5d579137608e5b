// The clipboard history commands through the product's command table, with
// the clipboard thread over an in-memory clipboard.
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/clipsync/clipsync.h"
#include "app/commands/commands.h"
#include "app/device/device.h"
#include "support/files.h"
#include "support/image_bytes.h"
#include "support/test_device.h"

namespace qf::test {
namespace {

namespace commands = app::commands;
namespace fs = std::filesystem;

// The device starts without its clipboard thread; a test that needs it calls start_clipboard()
// itself, which lets the same test see the "clipboard not ready" answers first.
class HistoryCommands : public ::testing::Test {
 protected:
  // Follows a command from its name and JSON to its outcome: the table gives the spec, read_args
  // checks the arguments, and the kind decides whether the body is run to its end by the device or
  // called directly on the test's thread. Arguments that are refused come back as an error like
  // one from the body. The off_main flag plays no part here; only the dispatcher test below covers
  // it.
  commands::CommandOutcome call(std::string_view name, std::string args_json = "{}") {
    const auto* spec = commands::find_command(app::product_command_table(), name);
    EXPECT_NE(spec, nullptr);
    app::CommandCall c;
    c.name = std::string(name);
    c.args_json = std::move(args_json);
    c.window_label = "main";
    auto args = commands::read_args(*spec, std::move(c));
    if (!args) return Unexpected<commands::CommandError>{args.error()};
    commands::CommandEnv env;
    env.app.emplace(d.handle());
    if (spec->kind == commands::CommandKind::kAsync) return d.run(spec->async(env, std::move(*args)));
    return spec->sync(env, *args);
  }
  // Writes to the history directly, without the clipboard, so items can be prepared before the
  // clipboard thread runs.
  void add(std::string id, app::clipboard::ClipContent content) {
    app::clipsync::add_to_history(*d.state, d.shell, id, content, "local", "A");
  }
  fs::path images() { return d.folder / "history" / "images"; }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& e : app::clipsync::history_entries(*d.state)) out.push_back(e.id);
    return out;
  }

  TestRuntime rt;
  TestDevice d{rt, kIdA, "A"};
};

TEST_F(HistoryCommands, GetHistoryListsEveryKeyNewestFirst) {
  auto empty = call("get_history");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "[]");

  add("t1", app::clipboard::ClipText{"hello"});
  auto listed = call("get_history");
  ASSERT_TRUE(listed);
  // The whole text is compared, so the order of the keys and the explicit nulls count too. The
  // size is the five bytes of "hello"; the time is read back from the stored entry because it is
  // not known beforehand.
  EXPECT_EQ(*listed, R"([{"id":"t1","kind":"text","text":"hello","preview":"hello","thumb":null,"width":null,)"
                     R"("height":null,"size_bytes":5,"origin":"local","device_name":"A","created_at":)" +
                         std::to_string(app::clipsync::history_entries(*d.state)[0].created_at) + "}]");
}

TEST_F(HistoryCommands, CopyHistoryItemPutsTheItemBack) {
  const fs::path kept = d.folder.write("kept.txt", "k");
  const fs::path gone = d.folder / "gone.txt";
  // Two pixels in one row, four bytes each, hence eight bytes.
  app::image::Image pic{2, 1, crypto::Bytes{1, 2, 3, 255, 4, 5, 6, 255}};
  add("pic", app::clipboard::ClipPicture{png_of(pic), 2, 1});
  add("pic-gone", app::clipboard::ClipPicture{png_of(pic), 2, 1});
  // The entry stays in the history while its file is gone, which is the state the "pic-gone" case
  // needs.
  fs::remove(images() / "pic-gone.png");
  add("files", app::clipboard::ClipFileList{{gone, kept}});
  add("all-gone", app::clipboard::ClipFileList{{gone}});
  add("text", app::clipboard::ClipText{"words"});

  // Before the clipboard thread runs: the item is looked up first.
  auto unknown = call("copy_history_item", R"({"id":"nope"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, "элемент не найден");
  // This id is known, so the call gets past the lookup and fails on the clipboard instead; the two
  // different errors show the order of the checks.
  auto not_ready = call("copy_history_item", R"({"id":"text"})");
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error().text, "clipboard not ready");

  d.start_clipboard();
  // An empty expectation means the copy must be refused.
  struct Case {
    const char* id;
    std::optional<app::clipboard::ClipContent> expected;
    const char* why;
  };
  const Case cases[] = {
      {"text", app::clipboard::ClipText{"words"}, "a text"},
      {"files", app::clipboard::ClipFileList{{kept}}, "only the paths that still exist"},
      {"all-gone", std::nullopt, "no path left"},
      {"pic-gone", std::nullopt, "the picture file was removed"},
      {"pic", app::clipboard::ClipPicture{png_of(pic), 2, 1}, "a picture from its file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto done = call("copy_history_item", std::string(R"({"id":")") + c.id + "\"}");
    if (!c.expected) {
      ASSERT_FALSE(done);
      // An item whose content has vanished gets the same words as an id that was never there.
      EXPECT_EQ(done.error().text, "элемент не найден");
      continue;
    }
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(clip_summary(d.clipboard_now()), clip_summary(*c.expected));
  }
}

TEST_F(HistoryCommands, CopyLocalIsNotRecorded) {
  auto not_ready = call("copy_local", R"({"text":"x"})");
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error().text, "clipboard not ready");
  // Unlike the copy above, this command succeeds with no clipboard thread running.
  auto ack = call("check_clipboard");
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, "null");

  d.start_clipboard();
  ASSERT_TRUE(call("copy_local", R"({"text":"local words"})"));
  EXPECT_EQ(clip_summary(d.clipboard_now()), "text:local words");
  // The history is read only after this succeeds: an empty list seen too early would not show that
  // the copy was left out.
  ASSERT_TRUE(d.clipboard_checked());
  EXPECT_TRUE(ids().empty());
}

TEST_F(HistoryCommands, DeleteAndClearTouchOnlyTheFilesOfRemovedItems) {
  app::image::Image pic{1, 1, crypto::Bytes{1, 2, 3, 255}};
  add("p1", app::clipboard::ClipPicture{png_of(pic), 1, 1});
  add("p2", app::clipboard::ClipPicture{png_of(pic), 1, 1});
  add("t", app::clipboard::ClipText{"t"});
  // None of these three files belongs to an item. "unknown.png" matches the id of the first case,
  // and "x.png" is where "../../x" would lead from history/images: two folders up, into the
  // device's folder.
  write_file(images() / "stray.png", "not an item's");
  write_file(d.folder / "x.png", "outside the history");
  write_file(images() / "unknown.png", "no entry names it");

  struct Case {
    const char* id;
    std::vector<std::string> left;
    std::set<std::string> files;
    const char* why;
  };
  // The cases run in order on one history, so each starts from what the one before left: the first
  // two remove nothing, and the third takes p2 away and leaves t and p1.
  const Case cases[] = {
      {"unknown", {"t", "p2", "p1"}, {"p1.png", "p2.png", "stray.png", "unknown.png"},
       "an unknown id removes nothing, not even a file of its name"},
      {"../../x", {"t", "p2", "p1"}, {"p1.png", "p2.png", "stray.png", "unknown.png"}, "a climbing id touches no file"},
      {"p2", {"t", "p1"}, {"p1.png", "stray.png", "unknown.png"}, "a picture item goes with its file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Events of earlier steps are dropped, so the count of one below belongs to this deletion
    // alone.
    d.shell.clear();
    // With the file removed first, finding it afterwards proves that this very call saved the
    // history.
    fs::remove(d.folder / "history" / "history.json");
    auto done = call("delete_history_item", std::string(R"({"id":")") + c.id + "\"}");
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, "null");
    EXPECT_EQ(ids(), c.left);
    EXPECT_EQ(file_names(images()), c.files);
    EXPECT_TRUE(fs::exists(d.folder / "history" / "history.json")) << "saved even when nothing changed";
    EXPECT_EQ(d.shell.count("history-changed"), 1u);
  }
  EXPECT_TRUE(fs::exists(d.folder / "x.png"));

  d.shell.clear();
  ASSERT_TRUE(call("clear_history"));
  EXPECT_TRUE(ids().empty());
  // Clearing removes p1.png, the last picture an item still owned; files that no item names
  // survive.
  EXPECT_EQ(file_names(images()), (std::set<std::string>{"stray.png", "unknown.png"}));
  // An empty history is saved as an empty list, and the file itself remains.
  EXPECT_EQ(read_file(d.folder / "history" / "history.json"), "[]");
  EXPECT_EQ(d.shell.count("history-changed"), 1u);
}

TEST_F(HistoryCommands, CommandsThatMayWaitRunOffTheWindowThread) {
  // The copies wait on the clipboard thread; opening a chat file asks the
  // desktop's MIME table first, which can take seconds.
  for (const char* name : {"copy_local", "open_chat_file"}) {
    SCOPED_TRACE(name);
    const auto* spec = commands::find_command(app::product_command_table(), name);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->kind, commands::CommandKind::kSync) << "the page's kind stays";
    EXPECT_TRUE(spec->off_main);
  }
  // A copy of an item also waits for its picture's turn, which holds no
  // thread: asynchronous.
  for (const char* name : {"copy_history_item", "copy_chat_item"}) {
    SCOPED_TRACE(name);
    const auto* spec = commands::find_command(app::product_command_table(), name);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->kind, commands::CommandKind::kAsync);
  }

  // Through the dispatcher: the body answers from the blocking pool while
  // the window thread is held by a task of its own.
  commands::Dispatcher dispatcher(d.app_runtime->executor(), &d.shell, app::product_command_table(), true);
  dispatcher.set_app(d.handle());
  std::promise<void> release_main;
  // Shared, because run_on_main takes a std::function, whose target must be copyable; a lambda
  // holding a plain future would not be.
  std::shared_future<void> main_released = release_main.get_future().share();
  // Queued before the command is invoked, so the window thread is already spoken for when the
  // answer is due.
  d.shell.run_on_main([main_released] { main_released.wait(); });
  std::promise<std::pair<bool, std::string>> answered;
  app::CommandCall c;
  c.name = "copy_local";
  c.args_json = R"({"text":"x"})";
  c.window_label = "main";
  ASSERT_TRUE(dispatcher.invoke(std::move(c), [&](bool ok, std::string json) { answered.set_value({ok, json}); }));
  auto answer = answered.get_future();
  // The result is kept and asserted only after the window thread has been released, so a failure
  // does not leave the test with that thread still held.
  const bool in_time = answer.wait_for(10s) == std::future_status::ready;
  release_main.set_value();
  ASSERT_TRUE(in_time) << "the answer waited for the window thread";
  // The clipboard was not started, so the refusal itself is the proof that the body ran. Errors
  // reach the page as JSON, hence the quotes inside the text.
  EXPECT_EQ(answer.get(), (std::pair<bool, std::string>{false, "\"clipboard not ready\""}));
}

}  // namespace
}  // namespace qf::test
