/*
 * Drives the command dispatcher and its tables without a real window: calls go into a Dispatcher,
 * and the tests check what its reply callback gets. Synchronous bodies wait in a queue until a
 * test pumps it, standing in for the main thread; asynchronous ones run on an asio context or on a
 * device's runtime. The first tests use the product table with no device attached, so accepted
 * arguments show up as the "not ready" answer. The later ones use a small table of bodies that
 * echo, fail, throw, suspend or park. Those bodies leave traces in globals, which the tests read
 * once the work has finished.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "app/commands/commands.h"
#include "app/device/device.h"
#include "support/command_client.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace qf::app::commands {
namespace {

// A shell whose "main thread" is whoever calls pump().
class QueueShell final : public Shell {
 public:
  // The window and opener calls have no effect and return fixed values; run_on_main is the one
  // call here that does real work.
  void emit(std::string_view, std::string) override {}
  std::optional<std::string> emit_to(std::string_view, std::string_view, std::string) override { return std::nullopt; }
  bool has_window(std::string_view) override { return false; }
  bool show_window(std::string_view) override { return false; }
  bool hide_window(std::string_view) override { return false; }
  // Only queues the task, even when the caller is already the pumping thread. That lets a test see
  // that a body has not run yet between invoke() and pump().
  void run_on_main(std::function<void()> task) override {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  bool open_with_system(std::string_view) override { return false; }
  std::optional<std::string> open_path(const std::string&) override { return "no opener"; }
  std::optional<std::string> reveal_path(const std::string&) override { return "no opener"; }
  void exit(int) override {}
  void restart() override {}

  // Runs queued tasks in order until the queue is empty and returns how many ran. A task queued by
  // a running task is picked up in the same call. The result 0 therefore means that nothing had
  // been sent to the main thread.
  std::size_t pump() {
    std::size_t n = 0;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mu_);
        if (tasks_.empty()) return n;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs with the lock released: a task may call run_on_main itself, which would deadlock on
      // the non-recursive mutex if it were still held.
      task();
      ++n;
    }
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
};

// What one call produced. `known` is the return value of invoke(), the rest comes from the reply
// callback. `replies` counts the callback's calls, so a missing answer (0) and a doubled one (2)
// both differ from the expected 1.
struct Answer {
  bool known = false;
  int replies = 0;
  bool ok = false;
  std::string json;
};

// Calls one command and runs everything it started to completion.
class DispatchTest : public ::testing::Test {
 protected:
  // Works for both kinds of row: the first pump runs a synchronous body, io_.run() carries an
  // asynchronous one to its end, and the last pump runs what the runtime queued for the main
  // thread. It blocks until the context has no work left, so a body that waits for an hour, such
  // as async_park, must not be called through it.
  Answer call(Dispatcher& d, std::string name, std::string args_json, bool raw = false, std::string body = {}) {
    CommandCall c;
    c.name = std::move(name);
    c.args_json = std::move(args_json);
    c.raw = raw;
    c.body = std::move(body);
    c.window_label = "main";
    c.local_page = true;
    // Shared with the callback, so a reply object that outlives this function still writes to
    // valid memory.
    auto answer = std::make_shared<Answer>();
    answer->known = d.invoke(std::move(c), [answer](bool ok, std::string json) {
      ++answer->replies;
      answer->ok = ok;
      answer->json = std::move(json);
    });
    shell_.pump();
    // An io_context that has run out of work is stopped, and run() would then return at once.
    // Without the restart, a second call in the same test would leave its asynchronous body unrun.
    io_.restart();
    io_.run();
    shell_.pump();
    return *answer;
  }
  Answer call(std::string name, std::string args_json, bool raw = false, std::string body = {}) {
    return call(real_, std::move(name), std::move(args_json), raw, std::move(body));
  }

  // Declared before the dispatcher because its initializer uses both the shell and the context.
  // Members are destroyed in reverse order, so the dispatcher also goes before them.
  QueueShell shell_;
  asio::io_context io_;
  Dispatcher real_{io_.get_executor(), &shell_, product_command_table(), true};
};

// Quotes and escapes a plain text as a JSON string, the form in which text answers and errors
// reach the reply callback.
std::string json_text(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

// Pins the table's shape. The counts belong together: 55 synchronous rows and the 28 names listed
// below make 83. A new command therefore changes the total and either the synchronous count or the
// list.
TEST(CommandTable, HoldsTheInterfaceCommands) {
  auto table = product_command_table();
  ASSERT_EQ(table.size(), 83u);
  std::set<std::string_view> names, async;
  int sync = 0;
  for (const auto& row : table) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_TRUE(names.insert(row.name).second) << "duplicate name";
    EXPECT_GE(row.name.size(), 7u);
    EXPECT_LE(row.name.size(), 21u);
    if (row.kind == CommandKind::kAsync) async.insert(row.name); else ++sync;
    // The body of the row's own kind, and only that one.
    EXPECT_EQ(row.sync != nullptr, row.kind == CommandKind::kSync);
    EXPECT_EQ(row.async != nullptr, row.kind == CommandKind::kAsync);
    // Compares addresses, not contents: the lookup must give back this very row. This also
    // requires separate calls of product_command_table() to refer to the same storage.
    EXPECT_EQ(find_command(product_command_table(), row.name), &row);
    EXPECT_EQ(row.raw_body, row.name == "send_chat_file");
    // Starts empty for every row: a key may recur in different commands but not within one.
    std::set<std::string_view> keys;
    for (const auto& a : row.arg_specs()) EXPECT_TRUE(keys.insert(a.key).second) << "duplicate key " << a.key;
  }
  EXPECT_EQ(sync, 55);
  const std::set<std::string_view> want_async = {
      "paste_files", "add_peer", "join_group", "send_chat_file_b64", "send_chat_paths", "send_chat_clipboard",
      "copy_history_item", "copy_chat_item",
      "call_signal", "call_ice_servers", "set_custom_sound", "test_assistant", "set_pet_enabled", "check_update",
      "install_update", "net_check", "net_probe", "net_fix", "nearby_ask", "nearby_answer", "nick_create",
      "nick_lookup", "nick_restore", "nick_share", "nick_answer_share", "nick_link_join", "nick_remove_device",
      "contact_request"};
  EXPECT_EQ(async, want_async);
}

// These two lend their addresses to the rows built below, which need a body of the right
// signature; the test does not run them.
CommandOutcome some_body(CommandEnv&, const Args&) { return reply_null(); }
asio::awaitable<CommandOutcome> some_task(CommandEnv&, Args) { co_return reply_null(); }

// A row without a body does not compile when written as nullptr, nor in a
// constexpr table; a null pointer that only arrives at run time is refused
// before the row exists.
TEST(CommandTable, ARowCannotBeBuiltWithoutItsBody) {
  // The literal nullptr is refused by the type system, with and without the optional parameters,
  // so the mistake cannot reach a running program.
  static_assert(!std::is_constructible_v<CommandSpec, std::string_view, std::nullptr_t>);
  static_assert(!std::is_constructible_v<CommandSpec, std::string_view, std::nullptr_t,
                                         std::initializer_list<ArgSpec>, SyncPlace>);
  static_assert(!std::is_default_constructible_v<CommandSpec>);
  // Null pointers that carry a body type get past the nullptr_t check and select the synchronous
  // or asynchronous constructor. Here the constructor itself has to notice the null and throw.
  SyncBody no_sync = nullptr;
  AsyncBody no_async = nullptr;
  EXPECT_THROW(CommandSpec("x", no_sync), std::invalid_argument);
  EXPECT_THROW(CommandSpec("x", no_sync, {}, SyncPlace::kBlockingPool), std::invalid_argument);
  EXPECT_THROW(CommandSpec("x", no_async), std::invalid_argument);
  EXPECT_THROW(CommandSpec::raw("x", no_sync), std::invalid_argument);

  // Being constexpr, these rows are checked by the compiler through the static_asserts.
  // kBlockingPool is what sets off_main; the row stays synchronous.
  constexpr CommandSpec kWaits("w", &some_body, {ArgSpec{"id"}}, SyncPlace::kBlockingPool);
  static_assert(kWaits.kind == CommandKind::kSync && kWaits.off_main && !kWaits.raw_body && kWaits.arg_count == 1);
  constexpr CommandSpec kRaw = CommandSpec::raw("r", &some_body);
  static_assert(kRaw.kind == CommandKind::kSync && kRaw.raw_body && !kRaw.off_main && kRaw.arg_count == 0);
  constexpr CommandSpec kTask("t", &some_task, {ArgSpec{"a"}, ArgSpec{"b", ArgType::kBool}});
  static_assert(kTask.kind == CommandKind::kAsync && kTask.sync == nullptr && kTask.arg_count == 2);
  // Six arguments are one too many: echo_all in the table below has five and is accepted.
  EXPECT_THROW(CommandSpec("x", &some_body, {ArgSpec{"1"}, ArgSpec{"2"}, ArgSpec{"3"}, ArgSpec{"4"}, ArgSpec{"5"},
                                              ArgSpec{"6"}}),
               std::invalid_argument);
}

// Near misses in case, spacing, and length by one character either way, plus an empty name and one
// longer than any in the table. A lookup that trimmed, folded case or matched prefixes would fail
// here.
TEST(CommandTable, NamesMatchExactly) {
  for (std::string_view name : {"Get_State", "get_state ", " get_state", "getState", "GET_STATE", "get_stat",
                                "get_statee", "", "x", "contact_safety_codes_", "a_name_far_longer_than_any"}) {
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(find_command(product_command_table(), name), nullptr);
  }
  ASSERT_NE(find_command(product_command_table(), "get_state"), nullptr);
  EXPECT_EQ(find_command(product_command_table(), "get_state")->name, "get_state");
}

// For an unknown name invoke() returns false and the callback stays unused, even after both queues
// have run. Answering is then up to the caller, who would otherwise send a second reply.
TEST_F(DispatchTest, UnknownNamesAreLeftToTheShell) {
  for (std::string name : {"Get_State", "get_state ", "getState"}) {
    SCOPED_TRACE(name);
    auto a = call(name, "{}");
    EXPECT_FALSE(a.known);
    EXPECT_EQ(a.replies, 0);
  }
}

// Pins the exact error texts. The cases cover both edges of the u8 range (0 and 255 pass, -1 and
// 256 fail), and null, which is accepted for the optional caption but refused for the required
// groupId.
TEST_F(DispatchTest, ArgumentTexts) {
  struct Case {
    std::string name;
    std::string args;
    std::string error;  // empty: the arguments are accepted
  };
  const Case cases[] = {
      {"copy_local", "{}",
       "invalid args `text` for command `copy_local`: command copy_local missing required key text"},
      {"call_diag", "{}", "invalid args `line` for command `call_diag`: command call_diag missing required key line"},
      {"set_sync_enabled", R"({"enabled":"true"})",
       "invalid args `enabled` for command `set_sync_enabled`: invalid type: string \"true\", expected a boolean"},
      {"set_sync_enabled", R"({"enabled":true})", ""},
      {"play_sound", R"({"name":"a","volume":256})",
       "invalid args `volume` for command `play_sound`: invalid value: integer `256`, expected u8"},
      {"play_sound", R"({"name":"a","volume":-1})",
       "invalid args `volume` for command `play_sound`: invalid value: integer `-1`, expected u8"},
      {"play_sound", R"({"name":"a","volume":1.5})",
       "invalid args `volume` for command `play_sound`: invalid type: floating point `1.5`, expected u8"},
      {"play_sound", R"({"name":"a","volume":255})", ""},
      {"play_sound", R"({"name":"a","volume":0})", ""},
      // Arguments are read in order: the first failing key is reported.
      {"play_sound", R"({"volume":999})",
       "invalid args `name` for command `play_sound`: command play_sound missing required key name"},
      {"send_chat_paths", R"({"groupId":"g","paths":["a","b"]})", ""},
      {"send_chat_paths", R"({"groupId":"g","paths":[],"caption":null})", ""},
      {"send_chat_paths", R"({"groupId":"g","paths":["a"],"caption":5})",
       "invalid args `caption` for command `send_chat_paths`: invalid type: integer `5`, expected a string"},
      {"send_chat_paths", R"({"groupId":"g","paths":"a"})",
       "invalid args `paths` for command `send_chat_paths`: invalid type: string \"a\", expected a sequence"},
      {"send_chat_paths", R"({"groupId":"g","paths":["a",1]})",
       "invalid args `paths` for command `send_chat_paths`: invalid type: integer `1`, expected a string"},
      {"send_chat_text", R"({"groupId":null,"text":"hi"})",
       "invalid args `groupId` for command `send_chat_text`: invalid type: null, expected a string"},
      // Other keys are ignored; a body that is not an object lacks every key.
      {"get_state", R"({"unrelated":1})", ""},
      {"get_state", "null", ""},
      {"remove_peer", "[\"x\"]",
       "invalid args `id` for command `remove_peer`: command remove_peer missing required key id"},
      {"remove_peer", "not json",
       "invalid args `id` for command `remove_peer`: command remove_peer missing required key id"},
      {"contact_answer", R"({"requestId":"r","accept":false,"devices":["d1"]})", ""},
      {"set_appearance_sync", R"({"appearance":"{}","changed":true})", ""},
      {"set_sounds", R"({"settings":{"enabled":true}})", ""},
      {"set_sounds", R"({})",
       "invalid args `settings` for command `set_sounds`: command set_sounds missing required key settings"},
      // Asynchronous rows answer argument errors from their task.
      {"add_peer", R"({})", "invalid args `address` for command `add_peer`: command add_peer missing required key address"},
      {"call_signal", R"({"group":"g","to":"t","callId":"c","kind":"k","data":"d"})", ""},
      {"call_signal", R"({"group":"g","to":"t","callId":"c","kind":"k"})",
       "invalid args `data` for command `call_signal`: command call_signal missing required key data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    auto a = call(c.name, c.args);
    EXPECT_TRUE(a.known);
    EXPECT_EQ(a.replies, 1);
    // False for every case, since accepted arguments end in an error too. The text compared below
    // is what tells the two outcomes apart.
    EXPECT_FALSE(a.ok);
    // Accepted arguments reach the body, which without a running device
    // answers that the program is still starting.
    EXPECT_EQ(a.json, json_text(!c.error.empty() ? c.error : std::string(kNotReady)));
  }
}

// With no shell there is no main thread to hand the body to, so the call must be answered with an
// error instead of staying open. The same dispatcher works normally once set_shell() has been
// called.
TEST_F(DispatchTest, WithoutAShellSynchronousCallsStillAnswer) {
  Dispatcher early(io_.get_executor(), nullptr, product_command_table(), true);
  auto a = call(early, "get_state", "{}");
  EXPECT_TRUE(a.known);
  EXPECT_EQ(a.replies, 1);
  EXPECT_EQ(a.json, json_text("shell not ready"));
  early.set_shell(shell_);
  // With the shell the body runs: without a device it says so.
  EXPECT_EQ(call(early, "get_state", "{}").json, json_text(std::string(kNotReady)));
}

// Covers a synchronous command (send_chat_text) and an asynchronous one (send_chat_paths); both
// must give the same text for the same mistake.
TEST_F(DispatchTest, RawBodies) {
  // A JSON command given bytes fails on its first key, whatever its type.
  auto a = call("send_chat_text", "{}", true, "bytes");
  EXPECT_EQ(a.json, json_text("invalid args `groupId` for command `send_chat_text`: command send_chat_text expected a "
                           "value for key groupId but the IPC call used a bytes payload"));
  a = call("send_chat_paths", "{}", true, "bytes");
  EXPECT_EQ(a.json, json_text("invalid args `groupId` for command `send_chat_paths`: command send_chat_paths expected a "
                           "value for key groupId but the IPC call used a bytes payload"));
  // The raw-body command reads no JSON keys, in either form: the call
  // reaches its body, which without a running device answers that the
  // program is still starting.
  for (bool raw : {true, false}) {
    a = call("send_chat_file", "{}", raw, "bytes");
    EXPECT_EQ(a.replies, 1);
    EXPECT_EQ(a.json, json_text(kNotReady));
  }
  // A command without arguments does not care about the form.
  a = call("get_state", "{}", true, "bytes");
  EXPECT_EQ(a.json, json_text(std::string(kNotReady)));
}

// ---------------------------------------------------------------------------
// Bodies, with a table of our own

std::thread::id g_body_thread;
std::string g_seen;

// Reads one argument of each of five types and writes them in its own fixed order, so the answer
// does not depend on the key order of the request. An absent caption becomes null.
CommandOutcome echo_body(CommandEnv&, const Args& args) {
  g_body_thread = std::this_thread::get_id();
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("text");
  w.string(args.text("text"));
  w.key("flag");
  w.boolean(args.flag("flag"));
  w.key("caption");
  if (args.opt_text("caption")) w.string(*args.opt_text("caption")); else w.null();
  w.key("list");
  w.begin_array();
  for (const auto& s : args.texts("list")) w.string(s);
  w.end_array();
  w.key("volume");
  w.u64(args.u8("volume"));
  w.key("window");
  w.string(args.window_label());
  w.end_object();
  return reply_json(out);
}

// Two ways to fail, returning an error and throwing. The caller must not see a difference: both
// give one reply with ok false and the message as JSON text.
CommandOutcome failing_body(CommandEnv&, const Args&) { return command_error("группа не найдена"); }
CommandOutcome throwing_body(CommandEnv&, const Args&) { throw std::runtime_error("body blew up"); }

struct Pair {
  std::uint32_t a = 0;
};
// The static is built on the first call and lives until the program ends, so the returned
// reference stays valid.
const json::Record<Pair>& pair_record() {
  static const json::Record<Pair> r("Pair", {json::field<&Pair::a>("a")});
  return r;
}
// Decodes a nested object and passes a decoding error on unchanged. For example
// {"settings":{"a":4}} answers 4, while {"settings":{"b":4}} answers that field `a` is missing.
CommandOutcome record_body(CommandEnv&, const Args& args) {
  auto p = args.record("settings", json::Codec<Pair>(pair_record()));
  if (!p) return Unexpected<CommandError>{p.error()};
  return reply_json(std::to_string(p->a));
}

// Refuses a call that came with JSON instead of bytes. Without an x-file-name header the name
// falls back to "file".
CommandOutcome raw_body(CommandEnv&, const Args& args) {
  if (!args.raw()) return command_error("нет данных файла");
  g_seen = args.body() + "|" + std::string(args.header("x-file-name").value_or("file"));
  return reply_null();
}

// Takes Args by value: the coroutine frame then owns them across the wait, after which the text is
// read. The short timer makes the body really suspend, so its answer comes from a later step of
// the runtime.
asio::awaitable<CommandOutcome> async_echo(CommandEnv& env, Args args) {
  g_body_thread = std::this_thread::get_id();
  asio::steady_timer t(env.runtime, std::chrono::milliseconds(1));
  co_await t.async_wait(asio::use_awaitable);
  co_return reply_text(args.text("text"));
}

// Counts the bodies that have reached async_park. Atomic because the test thread polls it while
// the device's runtime runs the body.
std::atomic<int> g_parked{0};

// Waits far longer than any test; only a cancellation ends it early.
asio::awaitable<CommandOutcome> async_park(CommandEnv& env, Args) {
  asio::steady_timer t(env.runtime, std::chrono::hours(1));
  ++g_parked;
  co_await t.async_wait(asio::use_awaitable);
  co_return reply_null();
}

// Throws after being resumed, so the exception has to be caught around the whole task and not just
// around the call that starts it.
asio::awaitable<CommandOutcome> async_throw(CommandEnv& env, Args) {
  asio::steady_timer t(env.runtime, std::chrono::milliseconds(1));
  co_await t.async_wait(asio::use_awaitable);
  throw std::runtime_error("task blew up");
}

// The type of the body decides whether a row is synchronous or asynchronous, so no row states its
// kind. Raw-body rows go through CommandSpec::raw.
const CommandSpec kTestTable[] = {
    {"echo_all", &echo_body,
     {ArgSpec{"text", ArgType::kText}, ArgSpec{"flag", ArgType::kBool}, ArgSpec{"caption", ArgType::kOptText},
      ArgSpec{"list", ArgType::kTextList}, ArgSpec{"volume", ArgType::kU8}}},
    {"failing", &failing_body},
    {"throwing", &throwing_body},
    {"record", &record_body, {ArgSpec{"settings", ArgType::kRecord}}},
    CommandSpec::raw("raw_file", &raw_body),
    {"async_echo", &async_echo, {ArgSpec{"text", ArgType::kText}}},
    {"async_throw", &async_throw},
    {"async_park", &async_park},
};

// Adds a dispatcher over the test table. As a member of the derived class it is built after the
// shell and context of the base and destroyed before them.
class BodyTest : public DispatchTest {
 protected:
  Dispatcher d_{io_.get_executor(), &shell_, kTestTable, false};
};

// The request has its keys out of order and one unknown key, and the answer must show neither. io_
// is not run here, so pump() alone has to be enough to complete a synchronous body.
TEST_F(BodyTest, SynchronousBodiesRunOnTheMainThreadOnly) {
  CommandCall c;
  c.name = "echo_all";
  c.args_json = R"({"list":["x","y"],"volume":7,"text":"hi","flag":true,"extra":0})";
  c.window_label = "pet";
  int replies = 0;
  std::string json;
  EXPECT_TRUE(d_.invoke(std::move(c), [&](bool ok, std::string j) {
    ++replies;
    EXPECT_TRUE(ok);
    json = std::move(j);
  }));
  EXPECT_EQ(replies, 0) << "the body must wait for the main thread";
  // Cleared first, so a thread id left by an earlier test cannot satisfy the comparison below.
  g_body_thread = {};
  std::thread other([&] { shell_.pump(); });
  // Read before join(): a joined std::thread returns an empty id, which would equal the cleared
  // g_body_thread even if the body had not run.
  auto main_id = other.get_id();
  other.join();
  EXPECT_EQ(g_body_thread, main_id);
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(json, R"({"text":"hi","flag":true,"caption":null,"list":["x","y"],"volume":7,"window":"pet"})");
}

// Runs success, returned error, thrown exception and bad arguments through both kinds of body.
// Whatever the path, the callback must be called exactly once.
TEST_F(BodyTest, OutcomesAreSettledOnce) {
  struct Case {
    std::string name;
    std::string args;
    bool ok;
    std::string json;
  };
  const Case cases[] = {
      {"failing", "{}", false, json_text("группа не найдена")},
      {"throwing", "{}", false, json_text("body blew up")},
      {"record", R"({"settings":{"a":4}})", true, "4"},
      {"record", R"({"settings":{"b":4}})", false,
       json_text("invalid args `settings` for command `record`: missing field `a`")},
      {"record", R"({"settings":"x"})", false,
       json_text("invalid args `settings` for command `record`: invalid type: string \"x\", expected struct Pair")},
      {"raw_file", "{}", false, json_text("нет данных файла")},
      {"async_echo", R"({"text":"привет"})", true, json_text("привет")},
      {"async_echo", R"({"text":false})", false,
       json_text("invalid args `text` for command `async_echo`: invalid type: boolean `false`, expected a string")},
      {"async_throw", "{}", false, json_text("task blew up")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    auto a = call(d_, c.name, c.args);
    EXPECT_TRUE(a.known);
    EXPECT_EQ(a.replies, 1);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.json, c.json);
  }
  // A custom table knows only its own names.
  EXPECT_FALSE(call(d_, "get_state", "{}").known);
}

TEST_F(BodyTest, RawBodyReachesItsCommand) {
  CommandCall c;
  c.name = "raw_file";
  c.raw = true;
  // The explicit length keeps the zero byte, at which a plain literal would be cut. The result is
  // 3 body bytes, the separator and the 9 characters of photo.png, hence 13 below.
  c.body = std::string("a\0b", 3);
  c.headers = {{"x-group-id", "g"}, {"x-file-name", "photo.png"}};
  int replies = 0;
  EXPECT_TRUE(d_.invoke(std::move(c), [&](bool ok, std::string j) {
    ++replies;
    EXPECT_TRUE(ok);
    EXPECT_EQ(j, "null");
  }));
  shell_.pump();
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(g_seen, std::string("a\0b|photo.png", 13));
}

TEST_F(BodyTest, AnEncodedRawBodyIsMadeWhereItsCommandRuns) {
  // The shell hands an upload over still encoded: the dispatcher makes the
  // bytes on the thread that runs the row, never at invoke().
  CommandCall c;
  c.name = "raw_file";
  c.raw = true;
  c.body = "ignored when a decoder is given";
  // An optional, so that "not decoded yet" can be told apart from any thread id.
  std::optional<std::thread::id> made_on;
  c.decode_body = [&made_on] {
    made_on = std::this_thread::get_id();
    return std::string("bytes");
  };
  c.headers = {{"x-file-name", "a.txt"}};
  int replies = 0;
  EXPECT_TRUE(d_.invoke(std::move(c), [&](bool ok, std::string) {
    ++replies;
    EXPECT_TRUE(ok);
  }));
  EXPECT_FALSE(made_on.has_value()) << "not made by the caller of invoke()";
  std::thread main([&] { shell_.pump(); });
  const auto main_id = main.get_id();
  main.join();
  EXPECT_EQ(replies, 1);
  // Fails also if the decoder was not called, as an empty optional equals no thread id.
  EXPECT_EQ(made_on, main_id);
  // The decoder's result replaces `body`: none of the text set there may show up.
  EXPECT_EQ(g_seen, "bytes|a.txt");
}

TEST_F(BodyTest, AsynchronousBodiesRunOnTheRuntime) {
  // The runtime runs on its own thread; invoke() returns before any answer.
  auto guard = asio::make_work_guard(io_);
  std::thread runtime([&] { io_.run(); });
  std::atomic<int> replies{0};
  std::string json;
  std::mutex mu;
  std::condition_variable cv;
  CommandCall c;
  c.name = "async_echo";
  c.args_json = R"({"text":"t"})";
  g_body_thread = {};
  EXPECT_TRUE(d_.invoke(std::move(c), [&](bool, std::string j) {
    // The answer is stored and counted under the mutex, so the waiting thread sees the complete
    // text as soon as it sees the count.
    std::lock_guard lock(mu);
    json = std::move(j);
    ++replies;
    cv.notify_all();
  }));
  {
    std::unique_lock lock(mu);
    // The predicate is tested before waiting, so a reply that arrives earlier is not missed. The
    // five seconds only limit how long a failure takes.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return replies.load() == 1; }));
  }
  EXPECT_EQ(g_body_thread, runtime.get_id());
  EXPECT_EQ(json, json_text("t"));
  EXPECT_EQ(shell_.pump(), 0u) << "asynchronous bodies never queue on the main thread";
  // Lets run() return once the remaining work is done; the join below would block forever if the
  // guard still held the context.
  guard.reset();
  runtime.join();
}

// A body still waiting when the device shuts down is cancelled with the
// device's other tasks and answers, rather than holding the shutdown until
// the end of its grace period.
TEST(AsyncBodiesOfADevice, EndWithTheDevicesShutdown) {
  test::CommandDevice device;
  ASSERT_TRUE(device.started());
  // Runs the bodies on the device's own runtime, and set_app() ties the dispatcher to that device.
  // Both are needed for the shutdown to reach a waiting body.
  Dispatcher d{device.app().runtime().executor(), &device.shell(), kTestTable, true};
  d.set_app(device.app().handle());
  g_parked = 0;
  std::atomic<int> replies{0};
  // Starts as true, so the false expected later has to come from an answer.
  std::atomic<bool> ok{true};
  auto park = [&] {
    CommandCall c;
    c.name = "async_park";
    c.args_json = "{}";
    return d.invoke(std::move(c), [&](bool answer_ok, std::string) {
      ok = answer_ok;
      ++replies;
    });
  };
  EXPECT_TRUE(park());
  // Waits until the body has started: the shutdown must meet a running body, not one still queued.
  ASSERT_TRUE(test::eventually([] { return g_parked.load() == 1; }));

  // Set up before the shutdown so that a warning logged during it is captured.
  test::LogCapture runtime_log("");
  device.app().shutdown();
  EXPECT_FALSE(runtime_log.contains("warning", "work still running after the grace period"))
      << testing::PrintToString(runtime_log.lines());
  // Checked without waiting, so the answer must have arrived by the time shutdown() returns.
  EXPECT_EQ(replies.load(), 1) << "the cancelled body still answers";
  EXPECT_FALSE(ok.load());

  // Once the device is stopping, a new call is answered at once.
  EXPECT_TRUE(park());
  EXPECT_EQ(replies.load(), 2);
  EXPECT_FALSE(ok.load());
}

}  // namespace
}  // namespace qf::app::commands
