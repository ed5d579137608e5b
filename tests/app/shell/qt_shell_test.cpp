/*
 * Drives a real QtShell with a small page in the web engine and checks what the page and the
 * native side see of each other: commands, built-in operations, events, drags, deep links and
 * permission requests. The fixture builds a new shell per test, opens windows on kPage and waits
 * until its script has set the title to 'ready'. From there tests read the page through its title
 * or through run_js and call_in_page, which turn asynchronous answers into return values by
 * spinning the event loop in wait_until. The remaining tests call helpers that need no shell, such
 * as the hand-over between two starts, the tray menu and the desktop handler lookup.
 */
#include "app/shell/qt_shell.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QWebEnginePage>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "app/shell/asset_scheme.h"
#include "app/shell/single_instance.h"
#include "app/shell/tray.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <thread>
#include "app/shell/web_window.h"

namespace {

using qf::app::CommandCall;
using qf::app::CommandReply;
using namespace qf::app::shell;

// Spins the event loop until `done` holds or the time runs out.
template <class F>
bool wait_until(F done, int timeout_ms = 20000) {
  // The condition is tested before the clock, so one that already holds succeeds without an event
  // loop turn. It runs again on each pass and may itself spin the loop, as in call_in_page; the
  // limit is checked between passes, so a slow condition can overrun it.
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeout_ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// A page whose script reports through the document title what the native
// side answered.
constexpr const char* kPage = R"(<!doctype html><html><head><title>start</title></head><body><script>
window.results = [];
async function run(name, args) {
  try { return 'ok:' + JSON.stringify(await window.__qf.invoke(name, args)); }
  catch (e) { return 'err:' + JSON.stringify(e); }
}
async function builtin(op) {
  try { return 'ok:' + JSON.stringify(await window.__qf.builtin(op)); }
  catch (e) { return 'err:' + JSON.stringify(e); }
}
window.__qf.listen('ping', (e) => { document.title = 'event:' + e.event + ':' + JSON.stringify(e.payload); });
document.title = 'ready';
</script></body></html>)";

// The handler keeps the pointer to `calls` and appends to it from the event loop, so the vector
// must outlive the shell built from this config.
ShellConfig test_config(std::vector<CommandCall>* calls) {
  ShellConfig config;
  config.version = "0.14.3";
  config.assets = [](std::string_view path) -> std::optional<ServedAsset> {
    // The page's script is inline, so the policy has to allow 'unsafe-inline'. Without it the
    // title would stay 'start' and open() would wait until its time runs out.
    if (path == "/index.html") return ServedAsset{kPage, "text/html", "default-src 'self' 'unsafe-inline'"};
    return std::nullopt;
  };
  // The return value tells the shell whether the command is known. False, as for 'Get_State',
  // leaves the answer to the shell, which rejects the page's promise with "Command Get_State not
  // found".
  config.commands = [calls](CommandCall call, CommandReply reply) {
    // An upload arrives still encoded; keep its bytes as the command would.
    call.body = call.take_body();
    call.decode_body = nullptr;
    // Recorded before the name is looked at, so calls to unknown commands land in the list too.
    calls->push_back(call);
    if (call.name == "echo") {
      reply(true, call.args_json);
      return true;
    }
    if (call.name == "fail") {
      // Replies are JSON text, hence the quotes inside the string. The second reply is sent on
      // purpose: the page's promise must settle with the first one, so the test expects the error
      // and not the success.
      reply(false, "\"группа не найдена\"");
      reply(true, "\"second answer must be dropped\"");
      return true;
    }
    if (call.name == "raw") {
      reply(true, std::to_string(call.body.size()));
      return true;
    }
    return false;
  };
  // The operation's name is ignored here; the decision rests on the window's label and on the page
  // being local. That makes a window labelled "other" the one to use for refusals.
  config.allow_builtin = [](std::string_view, std::string_view label, bool local) {
    return local && (label == "main" || label == "pet" || label == "petfloor");
  };
  return config;
}

// Runs a script and returns its result as text. The engine hands the result to a callback in a
// later turn of the event loop, so the wait is what makes this look synchronous. A promise is not
// awaited here; call_in_page is for those.
std::string run_js(WebWindow* w, const QString& script) {
  std::string result;
  bool done = false;
  w->page()->runJavaScript(script, [&](const QVariant& v) {
    result = v.toString().toStdString();
    done = true;
  });
  EXPECT_TRUE(wait_until([&] { return done; }));
  return result;
}

// Starts an async call in the page and waits for its answer in window.last.
std::string call_in_page(WebWindow* w, const QString& expr) {
  // Clearing window.last first keeps the answer of an earlier call from being taken for this one.
  // The expression must give a promise that resolves to a non-empty string: a rejection leaves
  // window.last at null, and the result is then an empty string after the full wait. That is why
  // the page's run() and builtin() catch errors and return 'err:' text. The closing 0 gives the
  // script a plain result.
  run_js(w, QStringLiteral("window.last = null; (%1).then(r => { window.last = r; }); 0").arg(expr));
  std::string value;
  wait_until([&] {
    value = run_js(w, QStringLiteral("window.last === null ? '' : window.last"));
    return !value.empty();
  });
  return value;
}

// Gives each test its own shell and its own list of recorded calls, so windows, deep links and
// calls do not carry over from one test to the next.
class QtShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = std::make_unique<QtShell>(test_config(&calls_), nullptr);
  }
  // Returns once the page's script has run to its last line, so window.__qf and the 'ping'
  // listener call are behind it. The check is an EXPECT because an ASSERT cannot be used in a
  // function that returns a value.
  WebWindow* open(const std::string& label) {
    WindowSpec spec;
    spec.label = label;
    spec.width = 300;
    spec.height = 200;
    WebWindow* w = shell_->create_window(spec);
    EXPECT_TRUE(wait_until([&] { return w->title() == "ready"; })) << w->title().toStdString();
    return w;
  }
  // Declared before shell_ so that it is destroyed after it: the shell's command handler holds a
  // pointer to this vector.
  std::vector<CommandCall> calls_;
  std::unique_ptr<QtShell> shell_;
};

// Sends commands from the page and compares the settled promise, then looks at what the handler
// received. The row order matters, since front() below is the echo call and back() is the raw
// upload.
TEST_F(QtShellTest, CommandsReachTheHandlerAndSettleOnce) {
  WebWindow* w = open("main");
  struct Case {
    QString expr;
    std::string expected;
  };
  const Case cases[] = {
      {"run('echo', {groupId: 'g1', n: 5})", R"(ok:{"groupId":"g1","n":5})"},
      {"run('fail', {})", R"(err:"группа не найдена")"},
      {"run('Get_State', {})", R"(err:"Command Get_State not found")"},
      {"run('raw', {body: new Uint8Array([1,2,3,4,5]), headers: {'X-Group-Id': 'g'}})", "ok:5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr.toStdString());
    EXPECT_EQ(call_in_page(w, c.expr), c.expected);
  }
  ASSERT_FALSE(calls_.empty());
  EXPECT_EQ(calls_.front().window_label, "main");
  EXPECT_TRUE(calls_.front().local_page);
  const CommandCall& raw = calls_.back();
  // A Uint8Array body travels as bytes and not as JSON, which sets the raw flag. Header names
  // arrive in lower case, so 'X-Group-Id' is looked up as "x-group-id".
  EXPECT_TRUE(raw.raw);
  EXPECT_EQ(raw.body, std::string("\x01\x02\x03\x04\x05", 5));
  ASSERT_EQ(raw.headers.size(), 1u);
  EXPECT_EQ(raw.headers[0].first, "x-group-id");
}

// Two checks stand between a page and a built-in operation. The config's allow_builtin turns down
// the window labelled "other", while 'window.center' is refused even in "main", which that
// callback would let through. Both refusals read the same to the page.
TEST_F(QtShellTest, BuiltinOperationsFollowThePermissionCheck) {
  WebWindow* main = open("main");
  WebWindow* other = open("other");
  EXPECT_EQ(call_in_page(main, "builtin('app.version')"), R"(ok:"0.14.3")");
  EXPECT_EQ(call_in_page(other, "builtin('window.minimize')"),
            R"(err:"Command window.minimize not allowed by ACL")");
  // Operations the table does not name are refused in every window.
  EXPECT_EQ(call_in_page(main, "builtin('window.center')"), R"(err:"Command window.center not allowed by ACL")");
}

// Both windows load the same page and make the same listen call, yet "other" must keep its title.
// They differ in their label, which is what allow_builtin goes by.
TEST_F(QtShellTest, EventsReachListeningWindowsOnly) {
  WebWindow* main = open("main");
  WebWindow* other = open("other");
  shell_->emit("ping", R"({"n":1})");
  EXPECT_TRUE(wait_until([&] { return main->title() == R"(event:ping:{"n":1})"; })) << main->title().toStdString();
  shell_->emit_to("main", "ping", "null");
  EXPECT_TRUE(wait_until([&] { return main->title() == "event:ping:null"; }));
  // A payload that would break out of script text arrives as plain data.
  const std::string hostile = R"(["\"); document.title = 'pwned'; (\"","</script>\u2028"])";
  shell_->emit_to("main", "ping", hostile);
  // The prefix with the opening bracket and quote differs from the previous title,
  // "event:ping:null", so a leftover title cannot satisfy the wait. Had the payload run as script,
  // the title would be 'pwned' instead.
  EXPECT_TRUE(wait_until([&] { return main->title().startsWith("event:ping:[\""); })) << main->title().toStdString();
  // Both sides go through JSON.stringify in the page, one from the title and one from the payload
  // written as a literal. Differences in how a character such as U+2028 is escaped therefore do
  // not count, just the data.
  EXPECT_EQ(run_js(main, "JSON.stringify(JSON.parse(document.title.slice('event:ping:'.length)))"),
            run_js(main, QStringLiteral("JSON.stringify(%1)").arg(QString::fromStdString(hostile))));
  // Lets an event sent to the wrong window take effect before its title is checked.
  QApplication::processEvents(QEventLoop::AllEvents, 200);
  EXPECT_EQ(other->title(), "ready");
}

// A script in the page tries to leave for an http address, and the window must still show the page
// it had.
TEST_F(QtShellTest, PagesStayOnTheirOwnScheme) {
  WebWindow* main = open("main");
  run_js(main, "location.href = 'http://127.0.0.1:9/'; 0");
  QApplication::processEvents(QEventLoop::AllEvents, 200);
  // The condition is constantly false, so this is a plain delay of 800 ms with the event loop
  // running. A navigation starts asynchronously, and checking the address at once would prove
  // nothing.
  wait_until([] { return false; }, 800);
  EXPECT_EQ(main->url().scheme().toStdString(), "qfapp");
  EXPECT_EQ(main->title(), "ready");
}

// Closing the main window hides it and keeps the object, so the `main` pointer stays usable and
// show_window can bring the same window back. For a label without a window show_window returns
// false.
TEST_F(QtShellTest, ClosingMainHidesItAndOthersClose) {
  WebWindow* main = open("main");
  main->close();
  EXPECT_FALSE(main->isVisible());
  EXPECT_TRUE(shell_->has_window("main"));
  EXPECT_TRUE(shell_->show_window("main"));
  // The main window shows once its page has finished loading, which may
  // come a moment after the page's script has run.
  EXPECT_TRUE(wait_until([&] { return main->isVisible(); }));
  EXPECT_FALSE(shell_->show_window("nope"));
}

// A policy in a meta tag does not cover content that comes before it, so it must directly follow
// the opening head tag, or start the text when there is none. The tag's name has to match in full:
// `<header>` is not a head. Double quotes in the policy become &quot; because the attribute is
// quoted with them, while single quotes can stay.
TEST(PolicyMeta, GoesFirstInTheHead) {
  struct Case {
    std::string html;
    std::string expected;
  };
  const std::string meta = R"(<meta http-equiv="Content-Security-Policy" content="script-src 'self' &quot;x&quot;">)";
  const Case cases[] = {
      {"<html><head><title>t</title></head></html>", "<html><head>" + meta + "<title>t</title></head></html>"},
      {"<html><head lang=\"en\"></head></html>", "<html><head lang=\"en\">" + meta + "</head></html>"},
      {"<header></header><head></head>", "<header></header><head>" + meta + "</head>"},
      {"<p>no head</p>", meta + "<p>no head</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(with_policy_meta(c.html, "script-src 'self' \"x\""), c.expected);
  }
}

// What encode writes, decode must give back unchanged, including non-ASCII arguments and the
// working directory. Input that is too short or too long is refused as a whole.
TEST(SingleInstance, HandOverRoundTripsAndRefusesMalformedInput) {
  QStringList args{"/usr/bin/quillfern", "quillfern:link/abc", "ünï"};
  QByteArray wire = SingleInstance::encode(args, "/home/u");
  QStringList got;
  QString dir;
  ASSERT_TRUE(SingleInstance::decode(wire, got, dir));
  EXPECT_EQ(got, args);
  EXPECT_EQ(dir, "/home/u");
  // The byte arrays are given explicit lengths because a zero byte would end a plain C string
  // early. Counts and lengths in the input have to be checked against the bytes that are there
  // before they are used.
  const QByteArray bad[] = {
      wire.left(wire.size() - 1),                     // cut short
      wire + "x",                                     // trailing bytes
      QByteArray("\xff\xff\xff\xff", 4),              // absurd count
      QByteArray("\x00\x00\x00\x01\x7f\xff\xff\xff", 8),  // length beyond the input
      QByteArray(),
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.toHex().toStdString());
    EXPECT_FALSE(SingleInstance::decode(b, got, dir));
  }
}

// Both instances use the same folder, which is how the second finds the first. claim() returns
// true for the one that becomes the running instance, and false for the one that has passed its
// arguments on.
TEST(SingleInstance, SecondStartHandsItsArgumentsToTheFirst) {
  QTemporaryDir tmp;
  SingleInstance first(tmp.path() + "/rt");
  QStringList received;
  ASSERT_TRUE(first.claim({"prog"}, "/", [&](const QStringList& args, const QString&) { received = args; }));
  // The second start runs on the same thread here, so it must not block on
  // the first one's answer: give the hand-over its own event loop turn.
  SingleInstance second(tmp.path() + "/rt");
  bool claimed = true;
  // `claimed` starts as true, so the false expected below can only come from claim(). It is
  // written on the other thread and read after join(). The callback is left empty because this
  // instance hands over and does not receive.
  std::thread t([&] { claimed = second.claim({"prog", "quillfern:link/x"}, "/tmp", {}); });
  EXPECT_TRUE(wait_until([&] { return !received.isEmpty(); }, 10000));
  t.join();
  EXPECT_FALSE(claimed);
  EXPECT_EQ(received, (QStringList{"prog", "quillfern:link/x"}));
}

}  // namespace

namespace {

// Counts handler calls to show which actions lead to which handler. The separator counts as an
// action, so "Выход" has index 3.
TEST(Tray, MenuEntriesInOrderAndHandlers) {
  int shown = 0, toggled = 0, quit = 0;
  qf::app::shell::Tray tray(QIcon(), true, {[&] { ++shown; }, [&] { ++toggled; }, [&] { ++quit; }});
  auto actions = tray.menu()->actions();
  ASSERT_EQ(actions.size(), 4);
  EXPECT_EQ(actions[0]->text(), QString::fromUtf8("Открыть Quillfern"));
  EXPECT_EQ(actions[1]->text(), QString::fromUtf8("Синхронизация"));
  EXPECT_TRUE(actions[1]->isChecked());
  EXPECT_TRUE(actions[2]->isSeparator());
  EXPECT_EQ(actions[3]->text(), QString::fromUtf8("Выход"));
  actions[1]->trigger();
  tray.set_sync_checked(false);
  EXPECT_FALSE(actions[1]->isChecked());
  tray.menu_event("unknown");
  tray.icon_clicked_left();
  actions[0]->trigger();
  actions[3]->trigger();
  // One call comes from the left click on the icon and one from the first menu entry; the unknown
  // menu event adds none.
  EXPECT_EQ(shown, 2);
  EXPECT_EQ(toggled, 1);  // setting the mark does not toggle again
  EXPECT_EQ(quit, 1);
}

}  // namespace

namespace {

// A link is taken when it is the single argument after the program name and has our scheme,
// compared without regard to case. Whatever the arguments are, a second start brings the main
// window to view.
TEST_F(QtShellTest, SecondStartHandsOverOnlyOneLinkOfOurScheme) {
  WebWindow* main = open("main");
  run_js(main, "window.__qf.deepLink.onOpen((links) => { document.title = 'link:' + JSON.stringify(links); }); 0");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> links_after;
  };
  const Case cases[] = {
      {{"prog"}, {}},
      {{"prog", "https://example.invalid/x"}, {}},
      {{"prog", "not a url"}, {}},
      {{"prog", "quillfern:link/abc", "extra"}, {}},
      {{"prog", "quillfern:link/abc"}, {"quillfern:link/abc"}},
      {{"prog", "QUILLFERN:link/def"}, {"QUILLFERN:link/def"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "no argument");
    // Hidden again for each row, so the visibility checked below is the work of this call and not
    // left over from the row before.
    main->hide();
    shell_->on_second_instance(c.args);
    EXPECT_TRUE(wait_until([&] { return main->isVisible(); }));
    if (!c.links_after.empty()) {
      EXPECT_EQ(shell_->current_deep_links(), c.links_after);
    }
  }
  // The rows share one shell, and two of them bring a link. The title ends with the later one
  // alone, in its original spelling: a new link replaces the earlier list and is not appended to
  // it.
  EXPECT_TRUE(wait_until([&] { return main->title() == R"(link:["QUILLFERN:link/def"])"; }))
      << main->title().toStdString();
  // A page that asks later gets the same list that the listener was told about.
  EXPECT_EQ(call_in_page(main, "window.__qf.deepLink.current().then(v => 'ok:' + JSON.stringify(v))"),
            R"(ok:["QUILLFERN:link/def"])");
}

// Before a link has come in, current() resolves to null and not to an empty list. For the monitor
// the types of the values are compared, since the numbers depend on the display the test runs on.
TEST_F(QtShellTest, BuiltinReplyShapes) {
  WebWindow* main = open("main");
  EXPECT_EQ(call_in_page(main, "window.__qf.deepLink.current().then(v => 'ok:' + JSON.stringify(v))"), "ok:null");
  std::string monitor = call_in_page(main, "window.__qf.window.primaryMonitor().then(m => 'ok:' + "
                                           "[typeof m.scaleFactor, typeof m.size.width, typeof m.workArea.position.x]"
                                           ".join(','))");
  EXPECT_EQ(monitor, "ok:number,number,number");
  EXPECT_EQ(call_in_page(main, "window.__qf.app.version().then(v => 'ok:' + v)"), "ok:0.14.3");
}

}  // namespace

#include "app/shell/run_app.h"

namespace {

// The rows follow min(w, max(520 × scale, w / 4)) for the width, and the monitor's full height.
// For 2560 at scale 1.5, 520 × 1.5 = 780 beats 2560 / 4 = 640, and 780 fits the monitor, so the
// limit is 780.
TEST(MainWindowMaxSize, FollowsTheMonitor) {
  struct Case {
    unsigned w, h;
    double scale;
    unsigned max_w, max_h;
  };
  const Case cases[] = {
      {1920, 1080, 1.0, 520, 1080},   // 520 beats a quarter (480)
      {3840, 2160, 1.0, 960, 2160},   // a quarter beats 520
      {2560, 1440, 1.5, 780, 1440},   // 520 × 1.5
      {400, 800, 1.0, 400, 800},      // never wider than the monitor
      {1920, 1080, -1.0, 480, 1080},  // a nonsense scale counts as 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "@" + std::to_string(c.scale));
    auto m = qf::app::shell::main_window_max_size(c.w, c.h, c.scale);
    EXPECT_EQ(m.width, c.max_w);
    EXPECT_EQ(m.height, c.max_h);
  }
}

}  // namespace

namespace {

// The two pet windows are made the first time the switch goes on. After that, turning it off and
// on hides and shows the same objects.
TEST_F(QtShellTest, PetWindowsFollowTheSwitch) {
  shell_->show_pet_windows(false);
  EXPECT_FALSE(shell_->has_window("pet"));  // nothing is made while off
  shell_->show_pet_windows(true);
  WebWindow* pet = shell_->window("pet");
  WebWindow* floor = shell_->window("petfloor");
  // Stops the test here if a window is missing, because the lines below use both pointers.
  ASSERT_TRUE(pet && floor);
  EXPECT_TRUE(pet->isVisible());
  // Mouse events pass through the pet, which stays on top and would otherwise take clicks meant
  // for what lies under it.
  EXPECT_TRUE(pet->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_TRUE(pet->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(pet->size(), QSize(260, 250));
  EXPECT_EQ(floor->size(), QSize(400, 90));
  shell_->show_pet_windows(false);
  EXPECT_FALSE(pet->isVisible());
  EXPECT_FALSE(floor->isVisible());
  EXPECT_EQ(shell_->window("pet"), pet);  // hidden, never closed
  shell_->show_pet_windows(true);
  EXPECT_TRUE(pet->isVisible());
}

}  // namespace

#include <QDragEnterEvent>
#include <QMimeData>

#include "app/shell/file_drop.h"

namespace {

// Paths come back decoded, with a real space and Cyrillic letters and not percent codes, and in
// the order they were dragged. Web links among them are left out, and do not spoil the files
// beside them.
TEST(FileDrop, OnlyLocalFilesCount) {
  using qf::app::shell::dropped_paths;
  struct Case {
    const char* name;
    QList<QUrl> urls;
    QString text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"text only", {}, "hello", {}},
      {"web link only", {QUrl("https://example.org/a.txt")}, "", {}},
      {"files among links, in order",
       {QUrl::fromLocalFile("/tmp/b c.txt"), QUrl("https://example.org/x"), QUrl::fromLocalFile("/tmp/Привет.png")},
       "",
       {"/tmp/b c.txt", "/tmp/Привет.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QMimeData mime;
    // Set only when there is something to set, so the text row carries no URL list at all, not
    // even an empty one.
    if (!c.urls.isEmpty()) mime.setUrls(c.urls);
    if (!c.text.isEmpty()) mime.setText(c.text);
    EXPECT_EQ(dropped_paths(&mime), c.expected);
  }
  EXPECT_TRUE(dropped_paths(nullptr).empty());
}

// Sends drag events straight to the widget that would get them and reads back what the page's
// onDragDrop listener collected. Two drags are played, one that ends in a drop and one that
// leaves, followed by a drop of plain text.
TEST_F(QtShellTest, FileDragsReachThePageAsPaths) {
  WebWindow* main = open("main");
  run_js(main, "window.drops = []; window.__qf.window.onDragDrop((e) => window.drops.push(e)); 0");
  // Drags land on the widget the engine put inside the view.
  QWidget* target = main->focusProxy() ? main->focusProxy() : main;
  // The events below keep a pointer to this data and do not copy it, so it must live as long as
  // they do. The web link is there to show that the page gets the file's path alone.
  QMimeData files;
  files.setUrls({QUrl::fromLocalFile("/tmp/a \"b\".txt"), QUrl("https://example.org/x")});
  QMimeData text;
  text.setText("just text");

  QDragEnterEvent enter(QPoint(10, 20), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  // An enter event that is not accepted would keep a real drag from going on to a drop on this
  // widget.
  EXPECT_TRUE(enter.isAccepted());
  QDragMoveEvent move(QPoint(15, 25), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &move);
  QDropEvent drop(QPointF(16, 26), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  // A second drag that leaves without dropping.
  QDragEnterEvent again(QPoint(1, 2), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &again);
  QDragLeaveEvent leave;
  QApplication::sendEvent(target, &leave);
  // Moves and drops outside a drag of files are not announced.
  QDropEvent stray(QPointF(3, 3), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &stray);

  // Paths are listed on enter and drop, while "over" has just the position and "leave" has
  // neither. The text drop at (3, 3) has no record.
  const std::string expected =
      R"([{"type":"enter","paths":["/tmp/a \"b\".txt"],"position":{"x":10,"y":20}},)"
      R"({"type":"over","position":{"x":15,"y":25}},)"
      R"({"type":"drop","paths":["/tmp/a \"b\".txt"],"position":{"x":16,"y":26}},)"
      R"({"type":"enter","paths":["/tmp/a \"b\".txt"],"position":{"x":1,"y":2}},)"
      R"({"type":"leave"}])";
  // Kept outside the lambda so that a failure prints the last list read. The page receives the
  // records asynchronously, hence the polling.
  std::string seen;
  EXPECT_TRUE(wait_until([&] {
    seen = run_js(main, "JSON.stringify(window.drops)");
    return seen == expected;
  }, 5000)) << seen;
}

}  // namespace

#include "app/shell/page_permissions.h"

namespace {

// Being our own page is a condition for everything: a foreign one is denied even the microphone.
// For our pages microphone and camera are granted, capturing the screen is put to the user, and
// the other features listed are denied.
TEST(PagePermissions, OnlyCallsOfOurOwnPagesGetDevices) {
  using qf::app::shell::PermissionAnswer;
  using qf::app::shell::permission_answer;
  struct Case {
    QWebEnginePage::Feature feature;
    bool ours;
    PermissionAnswer expected;
  };
  const Case cases[] = {
      {QWebEnginePage::MediaAudioCapture, true, PermissionAnswer::kGrant},
      {QWebEnginePage::MediaVideoCapture, true, PermissionAnswer::kGrant},
      {QWebEnginePage::MediaAudioVideoCapture, true, PermissionAnswer::kGrant},
      {QWebEnginePage::DesktopVideoCapture, true, PermissionAnswer::kAskUser},
      {QWebEnginePage::DesktopAudioVideoCapture, true, PermissionAnswer::kAskUser},
      {QWebEnginePage::Geolocation, true, PermissionAnswer::kDeny},
      {QWebEnginePage::Notifications, true, PermissionAnswer::kDeny},
      {QWebEnginePage::MediaAudioVideoCapture, false, PermissionAnswer::kDeny},
      {QWebEnginePage::DesktopVideoCapture, false, PermissionAnswer::kDeny},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.feature << (c.ours ? " ours" : " foreign"));
    EXPECT_EQ(permission_answer(c.feature, c.ours), c.expected);
  }
}

// An unanswered request would leave the page's promise pending, and call_in_page would return an
// empty string after its full wait. Getting "denied" shows that the refusal was passed on.
TEST_F(QtShellTest, RefusedPermissionsAreAnsweredNotLeftWaiting) {
  WebWindow* main = open("main");
  EXPECT_EQ(call_in_page(main, "Notification.requestPermission()"), "denied");
}

}  // namespace

// The desktop's MIME table is asked through a stand-in for xdg-mime that
// answers from a case table and writes down every type it was asked about.
TEST(DesktopHandler, FoundOnlyWhenTheTableNamesAnApplication) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const std::string dir = tmp.path().toStdString();
  const std::string log = dir + "/asked";
  const std::string text_file = dir + "/notes.txt";
  const std::string c_file = dir + "/main.c";
  // Both files have the same content, so the different types expected for them come from their
  // names.
  for (const auto& p : {text_file, c_file}) {
    QFile f(QString::fromStdString(p));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("int main() { return 0; }\n");
  }
  struct Case {
    const char* why;
    std::string file;
    std::string answers;  // the stand-in's `case "$3" in … esac` body
    bool expected;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"an application for the file's own type", text_file, "text/plain) echo vim.desktop ;;", true, {"text/plain"}},
      {"none for the type, one for the type it derives from", c_file, "text/plain) echo gedit.desktop ;;", true,
       {"text/x-csrc", "text/plain"}},
      {"none for the type nor any it derives from", c_file, "*) ;;", false,
       {"text/x-csrc", "text/plain"}},
      {"a table that cannot be read leaves the choice to the opener", text_file, "*) exit 3 ;;", true,
       {"text/plain"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::remove(log.c_str());
    const std::string program = dir + "/xdg-mime";
    {
      QFile f(QString::fromStdString(program));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      // The script accepts just `query default <type>`, logs the type and then runs the row's
      // answers. No output with exit code 0 means no application for that type, while a failing
      // exit code means the table could not be read. In the main.c row, text/x-csrc prints
      // nothing, so text/plain is asked next and gedit.desktop ends the search.
      f.write(("#!/bin/sh\n[ \"$1 $2\" = \"query default\" ] || exit 9\necho \"$3\" >> '" + log + "'\ncase \"$3\" in " +
               c.answers + " esac\n")
                  .c_str());
      f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    EXPECT_EQ(desktop_has_handler(c.file, program), c.expected);
    std::vector<std::string> asked;
    QFile f(QString::fromStdString(log));
    if (f.open(QIODevice::ReadOnly)) {
      for (const auto& line : QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts)) asked.push_back(line.toStdString());
    }
    // Types past the first that names an application are not asked.
    ASSERT_GE(asked.size(), 1u);
    // When no application is found, further parent types may be asked, depending on the MIME
    // database. The listed types are therefore compared as a prefix, and the exact number is
    // checked for rows that end with true.
    EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + std::min(asked.size(), c.asked.size())), c.asked);
    if (c.expected) {
      EXPECT_EQ(asked.size(), c.asked.size());
    }
  }

  // Without the table's program, or with one that does not answer in time,
  // the opener still gets its chance; the wait is bounded.
  EXPECT_TRUE(desktop_has_handler(text_file, dir + "/no-such-program"));
  const std::string stuck = dir + "/stuck";
  {
    QFile f(QString::fromStdString(stuck));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // exec turns the shell into the sleep itself, so stopping the started process leaves no child
    // behind.
    f.write("#!/bin/sh\nexec sleep 600\n");
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  QElapsedTimer t;
  t.start();
  EXPECT_TRUE(desktop_has_handler(text_file, stuck, std::chrono::milliseconds(300)));
  // Far above the 300 ms allowed, to tolerate a slow machine, yet far below the 600 s the program
  // sleeps, so waiting for its end would still fail.
  EXPECT_LT(t.elapsed(), 60'000) << "waited for the stuck program";
}
